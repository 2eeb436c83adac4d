// Asynchronous serial lines at the level of the wire: a line is a logic level
// that changes at exact board times; a transmitter turns a character into
// those changes (start bit, data bits LSB first, optional parity, stop bits)
// and a receiver samples a line in the middle of each bit at its own bit
// length. Both the chip's UARTs and the devices at the far ends use them, so
// two ends at different baud rates garble each other as real ones do.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/observers.h"

namespace tesmar::sim {

// One line level (1 = mark, the idle state) with listeners that hear every
// change together with the board time at which it happened, for as long as
// their Subscription is kept.
class SerialSignal {
public:
    using Listener = ObserverList<bool, Cycles>::Listener;   // (level, when)
    explicit SerialSignal(bool level = true) : level_(level) {}
    bool level() const { return level_; }
    void set(bool level, Cycles when);
    [[nodiscard]] Subscription listen(Listener fn) { return listeners_.subscribe(std::move(fn)); }
    uint64_t changes() const { return changes_; }

private:
    bool level_;
    uint64_t changes_ = 0;
    ObserverList<bool, Cycles> listeners_;
};

struct FrameFormat {
    enum Parity : uint8_t { kNone, kEven, kOdd };
    uint8_t data_bits = 8;   // 8 or 9
    Parity parity = kNone;
    uint8_t stop_bits = 1;   // 1 or 2
    // Bits on the wire, start bit included.
    int bits() const { return 1 + data_bits + (parity != kNone ? 1 : 0) + stop_bits; }
    // "8N1", "8E2", "9N1"
    const char *name() const;
};

// Drives a SerialSignal with one frame at a time. The owner (a Model) asks
// next_time() for its schedule and calls advance() when that time comes.
class FrameTransmitter {
public:
    explicit FrameTransmitter(SerialSignal &out) : out_(out) {}
    // Start a frame at `when`. bit_cycles may be fractional (a far end's
    // clock); edge k falls at when + round(k * bit_cycles), so no error adds
    // up. good_stop = false sends 0 in the stop bits: a framing error.
    void start(uint16_t value, const FrameFormat &format, double bit_cycles, Cycles when, bool good_stop = true);
    bool busy() const { return busy_; }
    Cycles next_time() const { return busy_ ? next_ : kNever; }
    // Emit every bit edge due by `now`; returns the frame's end time when the
    // frame ended (the line is idle from then on), else kNever.
    Cycles advance(Cycles now);
    // Stop at once; the line returns to idle.
    void abort(Cycles when);
    Cycles frame_start() const { return start_; }

private:
    Cycles edge(int k) const;
    SerialSignal &out_;
    bool busy_ = false;
    uint32_t levels_ = 0;   // bit k of the frame at bit k
    int bits_ = 0;
    int index_ = 0;
    double bit_ = 0;
    Cycles start_ = 0, next_ = kNever;
};

// Samples a line in the middle of each bit, from the falling edge that
// starts a frame; a start bit that reads 1 in its middle was a glitch. The
// frame is complete at the middle of the (first) stop bit, half a bit before
// the sender's stop bit ends.
class FrameReceiver {
public:
    struct Frame {
        uint16_t value = 0;
        bool framing_error = false;   // stop bit read as 0
        bool parity_error = false;
        Cycles start = 0;             // falling edge of the start bit
        Cycles end = 0;               // stop-bit sample: when the character is there
    };
    // Line change; a falling edge while idle and enabled starts a frame with
    // the format and bit length in force at that moment.
    void input(bool level, Cycles when);
    void configure(const FrameFormat &format, double bit_cycles) {
        format_ = format;
        bit_ = bit_cycles;
    }
    void set_enabled(bool on);
    bool enabled() const { return enabled_; }
    bool busy() const { return busy_; }
    bool level() const { return level_; }
    Cycles next_time() const { return busy_ ? next_ : kNever; }
    // Take the samples due by `now`; true when a frame completed (*out).
    bool advance(Cycles now, Frame *out);
    void abort() { busy_ = false; }

private:
    Cycles sample_time(int k) const;
    FrameFormat format_, frame_format_;
    double bit_ = 1, frame_bit_ = 1;
    bool enabled_ = true, level_ = true, busy_ = false;
    int index_ = 0;
    uint32_t sampled_ = 0;
    Cycles start_ = 0, next_ = kNever;
};

// Printable form of a byte for the event log: 0x41 'A'.
std::string describe_byte(uint16_t value);

}  // namespace tesmar::sim
