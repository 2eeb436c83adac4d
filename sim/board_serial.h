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

#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "chip/chip.h"
#include "chip/serial_line.h"

namespace tesmar::sim {

// The rates the firmware sets up (BRG 85 and 42 at the 40 MHz bus): the far
// ends on this board are configured to them.
constexpr double kPort1Baud = 40e6 / 1376;   // about 29,070 baud
constexpr double kPort2Baud = 40e6 / 688;    // about 58,140 baud

// A device at the far end of a line: sends and receives whole characters at
// its own baud rate, and keeps what it heard with board times.
class SerialEndpoint : public Model {
public:
    struct Heard {
        uint16_t value;
        bool framing_error;
        bool parity_error;
        Cycles start, end;   // start-bit edge; stop-bit sample
    };

    SerialEndpoint(Engine &engine, std::string name, double baud, FrameFormat format = {});

    // ---- transmit: characters go out back to back at the endpoint's pace,
    // the first at board time `at` (0: now) or when those queued before are out.
    void send(std::string_view bytes, Cycles at = 0);
    // One character; good_stop = false sends its stop bit as 0 (a framing error).
    void send_char(uint16_t value, bool good_stop = true, Cycles at = 0);
    bool sending() const { return transmitter_.busy() || !queue_.empty(); }
    // Start of each character sent, in order (kept while keep_history is on).
    const std::vector<Cycles> &sent_starts() const { return sent_starts_; }
    // Characters sent, and characters waiting to go out.
    uint64_t sent_count() const { return sent_count_; }
    size_t queued() const { return queue_.size(); }
    SerialSignal &tx() { return tx_; }

    // ---- receive
    void input(bool level, Cycles when);
    // A half-duplex station does not hear itself while it sends (it listens
    // again from the middle of its last stop bit, as a UART receiver does).
    void set_half_duplex(bool on) { half_duplex_ = on; }
    // What was heard, kept while keep_history is on (the default); a long
    // run turns it off and reads the characters through on_char.
    const std::vector<Heard> &heard() const { return heard_; }
    uint64_t heard_count() const { return heard_count_; }
    void set_keep_history(bool keep) {
        keep_history_ = keep;
        if (!keep) {
            heard_ = {};
            sent_starts_ = {};
        }
    }
    // The characters heard without errors, as bytes.
    std::string text() const;
    void clear_heard() { heard_.clear(); }
    void on_char(std::function<void(const Heard &)> fn) { on_char_.push_back(std::move(fn)); }

    double baud() const { return baud_; }
    void set_baud(double baud) { baud_ = baud; }
    void set_format(const FrameFormat &format) { format_ = format; }
    // One bit in CPU cycles at the board's current clock.
    double bit_cycles() const;

    void on_event(Cycles now) override;

private:
    struct Pending {
        uint16_t value;
        bool good_stop;
        Cycles not_before;
    };
    Cycles queue_time() const;
    void start_next(Cycles when);
    void reschedule();

    double baud_;
    FrameFormat format_;
    SerialSignal tx_;
    FrameTransmitter transmitter_{tx_};
    FrameReceiver receiver_;
    std::deque<Pending> queue_;
    std::vector<Cycles> sent_starts_;
    std::vector<Heard> heard_;
    std::vector<std::function<void(const Heard &)>> on_char_;
    bool half_duplex_ = false;
    bool keep_history_ = true;
    uint64_t sent_count_ = 0, heard_count_ = 0;
};

// The port-1 transceiver and the bus behind it. While DE is high the board's
// driver owns the bus: the stations hear what UART1 sends and whatever they
// send themselves is lost. While DE is low the bus carries the stations.
class Rs485Bus {
public:
    struct DeChange {
        Cycles when;
        bool level;
    };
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
    std::vector<SerialEndpoint *> stations_;
    bool de_ = false, di_ = true, bus_ = true, ro_ = true;
    bool echo_missing_ = false, noise_ = false;
    bool keep_history_ = true;
    std::vector<DeChange> de_changes_;
};

// Port 2: UART2 point to point with whatever is connected (all of them hear
// the board; the board hears the AND of their lines, idle high).
class SerialLink {
public:
    explicit SerialLink(Uart &uart);
    void connect(SerialEndpoint &end);
    void disconnect(SerialEndpoint &end);
    // Fault: line noise holds the line to the board low while on.
    void set_noise(bool on, Cycles when);

private:
    void update(Cycles when);
    Uart &uart_;
    std::vector<SerialEndpoint *> ends_;
    bool to_board_ = true, noise_ = false;
};

class SerialParts {
public:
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
