// The board's serial side: what is wired to the chip's two UARTs.
//
// Port 1: UART1 drives an RS-485 transceiver whose driver enable (DE) is pin
// RF1 and whose receiver is always on, so while the board drives the bus it
// hears its own bytes back. Other stations sit on the bus.
// Port 2: UART2 wired point to point to what is plugged in: a terminal (the
// console) by default, or a modem.
//
// Far ends keep their own baud rate, so a board whose clock or BRG is wrong
// shows up as garbled bytes and framing errors at the far end. Everything
// here is outside the chip and survives a chip reset.
#pragma once

#include "chip/chip.h"
#include "devices/rs485_transceiver.h"
#include "devices/serial_endpoint.h"
#include "devices/serial_link.h"

namespace tesmar::sim {

// The rates the firmware sets up (BRG 85 and 42 at the 40 MHz bus): the far
// ends on this board are configured to them.
constexpr double kPort1Baud = 40e6 / 1376;   // about 29,070 baud
constexpr double kPort2Baud = 40e6 / 688;    // about 58,140 baud

class SerialParts {
public:
    static constexpr int kRs485DePin = 1;   // RF1

    SerialParts(Engine &engine, Chip &chip);

    Rs485Bus rs485;            // port 1 (DE on RF1)
    SerialEndpoint station;    // another station on the RS-485 bus
    SerialLink port2;
    SerialEndpoint console;    // a terminal on port 2, connected at start

    // The far end of port 1 or 2 (station or console); throws for another number.
    SerialEndpoint &far_end(int port);
    // Whether the chip's UART on port 1 or 2 receives now (ON and URXEN).
    // Bytes from a host wait for it: on a UART that is off, or one switched
    // on in the middle of a character, they would only be framing errors.
    bool board_receives(int port) const;
    // Line noise on port 1 or 2: the line is held low from `at` for `duration`.
    void noise(int port, Cycles at, Cycles duration);

private:
    Engine &engine_;
    const Uart &uart1_, &uart2_;
};

}  // namespace tesmar::sim
