#include "chip/serial_line.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace tesmar::sim {

void SerialSignal::set(bool level, Cycles when) {
    if (level == level_) return;
    level_ = level;
    ++changes_;
    listeners_.notify(level, when);
}

const char *FrameFormat::name() const {
    static const char *names[2][3][2] = {{{"8N1", "8N2"}, {"8E1", "8E2"}, {"8O1", "8O2"}},
                                         {{"9N1", "9N2"}, {"9E1", "9E2"}, {"9O1", "9O2"}}};
    return names[data_bits == 9][parity][stop_bits == 2];
}

namespace {
bool parity_bit(uint16_t value, int data_bits, FrameFormat::Parity parity) {
    int ones = 0;
    for (int i = 0; i < data_bits; ++i) ones += (value >> i) & 1;
    // Even parity makes the count of ones, parity bit included, even.
    return parity == FrameFormat::kEven ? (ones & 1) : !(ones & 1);
}
}  // namespace

// ---------------------------------------------------------------- transmitter

Cycles FrameTransmitter::edge(int k) const { return start_ + static_cast<Cycles>(std::llround(k * bit_)); }

void FrameTransmitter::start(uint16_t value, const FrameFormat &f, double bit_cycles, Cycles when, bool good_stop) {
    levels_ = 0;   // bit 0, the start bit, is 0
    int k = 1;
    for (int i = 0; i < f.data_bits; ++i, ++k) levels_ |= static_cast<uint32_t>((value >> i) & 1u) << k;
    if (f.parity != FrameFormat::kNone) levels_ |= static_cast<uint32_t>(parity_bit(value, f.data_bits, f.parity)) << k++;
    for (int i = 0; i < f.stop_bits; ++i, ++k) levels_ |= static_cast<uint32_t>(good_stop) << k;
    bits_ = k;
    bit_ = bit_cycles;
    start_ = when;
    index_ = 0;
    busy_ = true;
    next_ = edge(1);
    out_.set(false, when);
}

Cycles FrameTransmitter::advance(Cycles now) {
    while (busy_ && next_ <= now) {
        Cycles at = next_;
        if (++index_ == bits_) {
            busy_ = false;
            out_.set(true, at);
            return at;
        }
        out_.set((levels_ >> index_) & 1u, at);
        next_ = edge(index_ + 1);
    }
    return kNever;
}

void FrameTransmitter::abort(Cycles when) {
    busy_ = false;
    out_.set(true, when);
}

// ---------------------------------------------------------------- receiver

Cycles FrameReceiver::sample_time(int k) const {
    return start_ + static_cast<Cycles>(std::llround((k + 0.5) * frame_bit_));
}

void FrameReceiver::set_enabled(bool on) {
    enabled_ = on;
    if (!on) busy_ = false;
}

void FrameReceiver::input(bool level, Cycles when) {
    bool fell = level_ && !level;
    level_ = level;
    if (!fell || busy_ || !enabled_) return;
    busy_ = true;
    frame_format_ = format_;
    frame_bit_ = bit_;
    start_ = when;
    index_ = 0;
    sampled_ = 0;
    next_ = sample_time(0);
}

bool FrameReceiver::advance(Cycles now, Frame *out) {
    // Samples up to the first stop bit; a second stop bit is not checked.
    const int last = 1 + frame_format_.data_bits + (frame_format_.parity != FrameFormat::kNone ? 1 : 0);
    while (busy_ && next_ <= now) {
        Cycles at = next_;
        if (index_ == 0 && level_) {   // the line is back at 1: a glitch, not a start bit
            busy_ = false;
            return false;
        }
        sampled_ |= static_cast<uint32_t>(level_) << index_;
        if (index_ == last) {
            busy_ = false;
            Frame f;
            f.value = static_cast<uint16_t>((sampled_ >> 1) & ((1u << frame_format_.data_bits) - 1));
            if (frame_format_.parity != FrameFormat::kNone)
                f.parity_error = ((sampled_ >> (1 + frame_format_.data_bits)) & 1u) !=
                                 static_cast<uint32_t>(parity_bit(f.value, frame_format_.data_bits, frame_format_.parity));
            f.framing_error = !level_;
            f.start = start_;
            f.end = at;
            *out = f;
            return true;
        }
        next_ = sample_time(++index_);
    }
    return false;
}

std::string describe_byte(uint16_t value) {
    char buf[24];
    if (value >= 0x20 && value < 0x7F)
        std::snprintf(buf, sizeof buf, "0x%02X '%c'", value, static_cast<char>(value));
    else
        std::snprintf(buf, sizeof buf, "0x%02X", value);
    return buf;
}

}  // namespace tesmar::sim
