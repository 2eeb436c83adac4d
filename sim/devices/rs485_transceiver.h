// The RS-485 transceiver on port 1 and the bus behind it (a half-duplex
// transceiver of the 75176 class). While DE is high the board's driver owns
// the bus: the stations hear what DI (UART1's TX) sends and whatever they
// send themselves is lost. While DE is low the bus carries the stations. The
// receiver is never switched off (/RE tied low), so RO (UART1's RX) returns
// the bus, the board's own bytes included while it drives.
//
// Logged under "rs485": every change of DE, and the echo fault.
#pragma once

#include <string>
#include <vector>

#include "chip/io_port.h"
#include "chip/uart.h"
#include "devices/serial_endpoint.h"
#include "engine/engine.h"
#include "engine/observers.h"

namespace tesmar::sim {

class Rs485Bus {
public:
    struct DeChange {
        Cycles when;
        bool level;
    };
    // DI is the UART's TX, RO its RX; DE is pin `de_pin` of `port`.
    Rs485Bus(Engine &engine, Uart &uart, IoPort &port, int de_pin);
    void attach(SerialEndpoint &station);

    bool driving() const { return de_; }
    bool level() const { return bus_; }
    // Driver-enable changes, kept while keep_history is on (the default).
    const std::vector<DeChange> &de_changes() const { return de_changes_; }
    void set_keep_history(bool keep) {
        keep_history_ = keep;
        if (!keep) de_changes_ = {};
    }

    // Fault: the transceiver's receiver does not return the board's own
    // transmission (RO stays idle while DE is high).
    void set_echo_missing(bool missing);
    // Fault: line noise holds the bus low while on.
    void set_noise(bool on, Cycles when);

private:
    void update(Cycles when);
    Engine &engine_;
    Uart &uart_;
    const std::string de_name_;   // the pin, as the board's schematic names it ("RF1")
    std::vector<SerialEndpoint *> stations_;
    Subscription uart_tx_, de_pin_;
    std::vector<Subscription> station_tx_;
    bool de_ = false, di_ = true, bus_ = true, ro_ = true;
    bool echo_missing_ = false, noise_ = false;
    bool keep_history_ = true;
    std::vector<DeChange> de_changes_;
};

}  // namespace tesmar::sim
