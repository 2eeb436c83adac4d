// UART1 / UART2 of the PIC32MX340F512H, from the data sheet's UART chapter.
//
// Registers (base + offset): UxMODE 0x00, UxSTA 0x10 (both with CLR/SET/INV),
// UxTXREG 0x20, UxRXREG 0x30, UxBRG 0x40 (with CLR/SET/INV).
//
// - Bit length: (BRG + 1) x 16 PBCLK cycles (x 4 with BRGH), so the baud rate
//   follows the peripheral bus clock that the configuration words give.
// - Transmit: a 4-deep buffer in front of the shift register. A character
//   moves to the shift register as soon as it is free; UTXBF is set while the
//   buffer holds 4, TRMT while both are empty. UxTXIF is raised by events,
//   not by a level: UTXISEL 00 on every move into the shift register (one
//   flag per character leaving the buffer), 10 on the move that empties the
//   buffer, 01 when the last character has been shifted out. Setting UTXEN
//   (with ON) raises UxTXIF once, the buffer being empty.
// - Receive: a 4-deep FIFO. A character is there at the middle of its stop
//   bit, half a bit before the sender's stop bit ends. URXISEL 0x raises
//   UxRXIF for every character, 10 when the FIFO reaches 3, 11 when it
//   reaches 4. A character that finds the FIFO full sets OERR and raises
//   UxEIF; reception stops until software clears OERR, and clearing it
//   empties the FIFO. A character whose stop bit reads 0 (framing error) or
//   whose parity is wrong is stored with its FERR/PERR and raises UxEIF;
//   FERR and PERR show the character at the top of the FIFO.
// - Clearing ON stops both directions and empties both buffers; clearing
//   UTXEN aborts the character being sent and empties the transmit buffer.
//
// Not modelled, logged when firmware sets them: IrDA, loopback, auto-baud,
// wake-up, flow-control pins (UEN), inverted polarity, break, address mode.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "chip/interrupt_controller.h"
#include "chip/serial_line.h"

namespace tesmar::sim {

class Uart : public Model {
public:
    static constexpr int kFifoDepth = 4;

    // irq_error: the UxE flag; UxRX and UxTX follow it (flag + 1, flag + 2).
    Uart(std::string name, uint32_t base, int irq_error, InterruptController &intc);
    void attach(Engine &engine);

    // Pins. UxTX idles high; UxRX is driven from outside the chip through
    // rx_input, and rx() repeats its level for whoever watches the wire.
    SerialSignal &tx() { return tx_; }
    SerialSignal &rx() { return rx_; }
    void rx_input(bool level, Cycles when);

    // State as the data sheet names it.
    bool on() const { return (mode_ & kOn) != 0; }
    uint32_t mode() const { return mode_; }
    uint32_t status() const;
    uint32_t brg() const { return brg_; }
    // Bit length in CPU cycles and the baud rate, from BRG, BRGH and PBCLK.
    Cycles bit_cycles() const;
    double baud() const;
    FrameFormat format() const;

    // Counters for tests and the run summary.
    uint64_t bytes_sent() const { return sent_; }
    uint64_t bytes_received() const { return received_; }
    uint64_t overruns() const { return overruns_; }
    uint64_t framing_errors() const { return framing_errors_; }

    void reset() override;
    void on_event(Cycles now) override;
    uint32_t read(uint32_t address, bool peek) override;
    void write(uint32_t address, uint32_t value) override;

    // UxMODE / UxSTA bits.
    static constexpr uint32_t kOn = 1u << 15, kBrgh = 1u << 3;
    static constexpr uint32_t kUtxisel = 3u << 14, kUrxen = 1u << 12, kUtxen = 1u << 10, kUtxbf = 1u << 9,
                              kTrmt = 1u << 8, kUrxisel = 3u << 6, kRidle = 1u << 4, kPerr = 1u << 3,
                              kFerr = 1u << 2, kOerr = 1u << 1, kUrxda = 1u << 0;

private:
    struct RxChar {
        uint16_t value;
        bool ferr, perr;
    };
    bool tx_enabled() const { return on() && (sta_ & kUtxen); }
    bool rx_enabled() const { return on() && (sta_ & kUrxen); }
    void write_mode(uint32_t value);
    void write_status(uint32_t value);
    void write_txreg(uint32_t value);
    uint32_t read_rxreg(bool peek);
    void settings_changed(bool tx_was);
    void load_shift_register(Cycles when);
    void character_received(const FrameReceiver::Frame &f);
    void reschedule();
    void raise_tx() { intc_.raise(irq_error_ + 2); }
    void raise_rx() { intc_.raise(irq_error_ + 1); }
    void raise_error() { intc_.raise(irq_error_); }
    void note(const std::string &text);
    void report_unmodelled(uint32_t before, uint32_t after, uint32_t bits, const char *what);
    std::string describe() const;

    uint32_t base_;
    int irq_error_;
    InterruptController &intc_;

    uint32_t mode_ = 0, sta_ = 0, brg_ = 0;   // sta_: the writable bits only
    std::deque<uint16_t> tx_fifo_;
    std::deque<RxChar> rx_fifo_;
    bool oerr_ = false;
    uint16_t last_read_ = 0;
    SerialSignal tx_, rx_;
    FrameTransmitter transmitter_{tx_};
    FrameReceiver receiver_;
    std::string described_;
    uint64_t sent_ = 0, received_ = 0, overruns_ = 0, framing_errors_ = 0;
};

}  // namespace tesmar::sim
