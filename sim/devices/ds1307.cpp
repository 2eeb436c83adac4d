#include "devices/ds1307.h"

#include <algorithm>
#include <iterator>

namespace tesmar::sim {

namespace {
unsigned from_bcd(uint8_t v) { return (v >> 4) * 10u + (v & 0x0Fu); }
uint8_t to_bcd(unsigned v) { return static_cast<uint8_t>(((v / 10u) << 4) | (v % 10u)); }
}  // namespace

RealTimeClock::RealTimeClock(Engine &engine, I2cBus &bus, uint8_t address) : I2cDevice(bus, address), engine_(engine) {
    const uint8_t power_on[8] = {0x80, 0x00, 0x00, 0x01, 0x01, 0x01, 0x00, 0x03};
    std::copy(std::begin(power_on), std::end(power_on), regs_.begin());
}

// Bring the registers up to board time, one second at a time.
void RealTimeClock::advance(Cycles now) {
    if (halted()) {
        divider_start_ = now;
        return;
    }
    while (now - divider_start_ >= second()) {
        divider_start_ += second();
        tick();
    }
}

void RealTimeClock::tick() {
    uint8_t *r = regs_.data();
    unsigned s = from_bcd(r[0] & 0x7Fu) + 1;
    r[0] = static_cast<uint8_t>((r[0] & 0x80u) | to_bcd(s < 60 ? s : 0));
    if (s < 60) return;
    unsigned m = from_bcd(r[1] & 0x7Fu) + 1;
    r[1] = to_bcd(m < 60 ? m : 0);
    if (m < 60) return;
    bool next_day;
    if (r[2] & 0x40u) {   // 12-hour mode: 12, 1 .. 11, AM then PM
        unsigned h = from_bcd(r[2] & 0x1Fu);
        bool pm = (r[2] & 0x20u) != 0;
        next_day = pm && h == 11;
        if (h == 11) pm = !pm;
        h = h >= 12 ? 1 : h + 1;
        r[2] = static_cast<uint8_t>(0x40u | (pm ? 0x20u : 0u) | to_bcd(h));
    } else {
        unsigned h = from_bcd(r[2] & 0x3Fu) + 1;
        next_day = h >= 24;
        r[2] = to_bcd(next_day ? 0 : h);
    }
    if (!next_day) return;
    unsigned dow = r[3] & 0x07u;
    r[3] = static_cast<uint8_t>(dow >= 7 ? 1 : dow + 1);
    unsigned month = from_bcd(r[5] & 0x1Fu), year = from_bcd(r[6]);
    unsigned length = month == 2 ? (year % 4 == 0 ? 29 : 28) : (month == 4 || month == 6 || month == 9 || month == 11) ? 30 : 31;
    unsigned date = from_bcd(r[4] & 0x3Fu) + 1;
    r[4] = to_bcd(date > length ? 1 : date);
    if (date <= length) return;
    month += 1;
    r[5] = to_bcd(month > 12 ? 1 : month);
    if (month <= 12) return;
    r[6] = to_bcd((year + 1) % 100);
}

uint8_t RealTimeClock::reg(unsigned n) {
    advance(engine_.now());
    return regs_[n % regs_.size()];
}

void RealTimeClock::set_reg(unsigned n, uint8_t value) {
    advance(engine_.now());
    regs_[n % regs_.size()] = value;
    if (n % regs_.size() == 0) divider_start_ = engine_.now();
}

bool RealTimeClock::on_select(bool read) {
    expect_pointer_ = !read;
    return true;
}

bool RealTimeClock::on_receive(uint8_t byte) {
    if (expect_pointer_) {
        pointer_ = byte & 0x3Fu;
        expect_pointer_ = false;
        return true;
    }
    // Bits the register map fixes at 0 read back as 0.
    static const uint8_t writable[8] = {0xFF, 0x7F, 0x7F, 0x07, 0x3F, 0x1F, 0xFF, 0x93};
    advance(bus_time());
    regs_[pointer_] = pointer_ < 8 ? static_cast<uint8_t>(byte & writable[pointer_]) : byte;
    if (pointer_ == 0) divider_start_ = bus_time();
    pointer_ = (pointer_ + 1) % regs_.size();
    return true;
}

uint8_t RealTimeClock::on_send() {
    uint8_t v = pointer_ < buffer_.size() ? buffer_[pointer_] : regs_[pointer_];
    pointer_ = (pointer_ + 1) % regs_.size();
    return v;
}

void RealTimeClock::on_start() {
    advance(bus_time());
    std::copy_n(regs_.begin(), buffer_.size(), buffer_.begin());
}

}  // namespace tesmar::sim
