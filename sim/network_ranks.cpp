#include "network_ranks.h"

#include <algorithm>
#include <stdexcept>

namespace tesmar::sim {

namespace {

// Little-endian fixed-width integers, byte strings with a 32-bit length.
class Writer {
public:
    void u8(uint8_t v) { out_.push_back(v); }
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    void u64(uint64_t v) {
        for (int i = 0; i < 8; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    void i32(int v) { u32(static_cast<uint32_t>(v)); }
    void bytes(const Bytes &b) {
        u32(static_cast<uint32_t>(b.size()));
        out_.insert(out_.end(), b.begin(), b.end());
    }
    void text(const std::string &s) {
        u32(static_cast<uint32_t>(s.size()));
        out_.insert(out_.end(), s.begin(), s.end());
    }
    Bytes take() { return std::move(out_); }

private:
    Bytes out_;
};

class Reader {
public:
    explicit Reader(const Bytes &in) : in_(in) {}
    uint8_t u8() { return need(1), in_[at_++]; }
    uint32_t u32() {
        need(4);
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(in_[at_++]) << (8 * i);
        return v;
    }
    uint64_t u64() {
        need(8);
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(in_[at_++]) << (8 * i);
        return v;
    }
    int i32() { return static_cast<int>(u32()); }
    Bytes bytes() {
        const uint32_t n = u32();
        need(n);
        Bytes b(in_.begin() + static_cast<long>(at_), in_.begin() + static_cast<long>(at_ + n));
        at_ += n;
        return b;
    }
    std::string text() {
        const uint32_t n = u32();
        need(n);
        std::string s(in_.begin() + static_cast<long>(at_), in_.begin() + static_cast<long>(at_ + n));
        at_ += n;
        return s;
    }
    // A count of items, each at least `least` bytes: bounded by what is left.
    uint32_t count(size_t least) {
        const uint32_t n = u32();
        if (n > (in_.size() - at_) / least) throw std::runtime_error("network message: a count beyond its bytes");
        return n;
    }
    void end() const {
        if (at_ != in_.size()) throw std::runtime_error("network message: bytes after its end");
    }

private:
    void need(size_t n) const {
        if (in_.size() - at_ < n) throw std::runtime_error("network message: cut short");
    }
    const Bytes &in_;
    size_t at_ = 0;
};

constexpr uint8_t kWindowMessage = 0x57;     // 'W'
constexpr uint8_t kDeliveryMessage = 0x44;   // 'D'

}  // namespace

Bytes encode(const RankWindow &w) {
    Writer out;
    out.u8(kWindowMessage);
    out.u32(static_cast<uint32_t>(w.transmits.size()));
    for (const auto &t : w.transmits) {
        out.u64(t.at_ns);
        out.i32(t.from);
        out.i32(t.to);
        out.u64(t.tag);
        out.bytes(t.payload);
    }
    out.u32(static_cast<uint32_t>(w.logs.size()));
    for (const auto &l : w.logs) {
        out.u64(l.at_ns);
        out.text(l.who);
        out.text(l.source);
        out.text(l.text);
    }
    return out.take();
}

RankWindow decode_window(const Bytes &bytes) {
    Reader in(bytes);
    if (in.u8() != kWindowMessage) throw std::runtime_error("network message: not a window's frames and log");
    RankWindow w;
    for (uint32_t n = in.count(28); n > 0; --n) {
        PlcMedium::Transmit t;
        t.at_ns = in.u64();
        t.from = in.i32();
        t.to = in.i32();
        t.tag = in.u64();
        t.payload = in.bytes();
        w.transmits.push_back(std::move(t));
    }
    for (uint32_t n = in.count(20); n > 0; --n) {
        LogRecord l;
        l.at_ns = in.u64();
        l.who = in.text();
        l.source = in.text();
        l.text = in.text();
        w.logs.push_back(std::move(l));
    }
    in.end();
    return w;
}

Bytes encode(const std::vector<PlcMedium::Delivery> &deliveries) {
    Writer out;
    out.u8(kDeliveryMessage);
    out.u32(static_cast<uint32_t>(deliveries.size()));
    for (const auto &d : deliveries) {
        out.u8(static_cast<uint8_t>(d.kind));
        out.u64(d.at_ns);
        out.i32(d.node);
        out.i32(d.peer);
        out.u8(static_cast<uint8_t>(d.outcome));
        out.u64(d.tag);
        out.bytes(d.payload);
    }
    return out.take();
}

std::vector<PlcMedium::Delivery> decode_deliveries(const Bytes &bytes) {
    Reader in(bytes);
    if (in.u8() != kDeliveryMessage) throw std::runtime_error("network message: not a window's deliveries");
    std::vector<PlcMedium::Delivery> out;
    for (uint32_t n = in.count(30); n > 0; --n) {
        PlcMedium::Delivery d{};
        const uint8_t kind = in.u8();
        if (kind > PlcMedium::Delivery::kOutcome) throw std::runtime_error("network message: a delivery of no kind");
        d.kind = static_cast<PlcMedium::Delivery::Kind>(kind);
        d.at_ns = in.u64();
        d.node = in.i32();
        d.peer = in.i32();
        const uint8_t outcome = in.u8();
        if (outcome > static_cast<uint8_t>(PlcMedium::Outcome::kLost))
            throw std::runtime_error("network message: an outcome of no kind");
        d.outcome = static_cast<PlcMedium::Outcome>(outcome);
        d.tag = in.u64();
        d.payload = in.bytes();
        out.push_back(std::move(d));
    }
    in.end();
    return out;
}

void order_transmits(std::vector<PlcMedium::Transmit> &frames) {
    std::stable_sort(frames.begin(), frames.end(), [](const PlcMedium::Transmit &a, const PlcMedium::Transmit &b) {
        return a.at_ns != b.at_ns ? a.at_ns < b.at_ns : a.from < b.from;
    });
}

}  // namespace tesmar::sim
