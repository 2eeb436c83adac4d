// A device at the far end of a serial line (a terminal, another station on
// a bus, a modem's UART): sends and receives whole characters at its own baud
// rate, and keeps what it heard with board times. A far end at another rate
// than the board's UART hears garbled bytes and framing errors, as a real one
// does; each character heard with an error is logged under the endpoint's
// name.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "chip/serial_line.h"
#include "engine/engine.h"
#include "engine/observers.h"

namespace tesmar::sim {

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
    // run turns it off and reads the characters through observe_chars.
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
    // Every character heard, for as long as the Subscription is kept.
    using CharObserver = ObserverList<const Heard &>::Listener;
    [[nodiscard]] Subscription observe_chars(CharObserver fn) { return chars_.subscribe(std::move(fn)); }
    // The same for a listener that lives as long as this endpoint (the
    // endpoint's own owner, such as the modem on its UART).
    void on_char(CharObserver fn) { owner_listeners_.push_back(observe_chars(std::move(fn))); }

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
    ObserverList<const Heard &> chars_;
    std::vector<Subscription> owner_listeners_;
    bool half_duplex_ = false;
    bool keep_history_ = true;
    uint64_t sent_count_ = 0, heard_count_ = 0;
};

}  // namespace tesmar::sim
