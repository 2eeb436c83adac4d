// Real-time clock of the DS1307 class: registers 0-6 hold seconds (bit 7 is
// CH, clock halt), minutes, hours (bit 6 set: 12-hour mode with bit 5 = PM),
// day of the week (1-7), date, month and year, in BCD; register 7 is the
// control register and 8-0x3F are RAM. The register pointer is set by the
// first byte written after the control byte and advances after every byte,
// wrapping from 0x3F to 0. On every START the time registers are copied to
// the buffer that reads come from, so a read is one consistent instant.
// Writing the seconds register restarts the one-second divider. While CH is
// 0 the clock counts board seconds (never the wall clock), with month lengths
// and leap years (years divisible by 4); illogical values roll over at the
// next second. Power-on: 01/01/00, day 1, 00:00:00, halted (CH = 1). Off the
// board's power it keeps time on its battery.
#pragma once

#include <array>
#include <cstdint>

#include "devices/i2c_bus.h"
#include "engine/engine.h"

namespace tesmar::sim {

class RealTimeClock : public I2cDevice {
public:
    RealTimeClock(Engine &engine, I2cBus &bus, uint8_t address);

    // Register n as the chip holds it now.
    uint8_t reg(unsigned n);
    // Stores a raw byte, bits the data sheet fixes at 0 included, to play a
    // part that answers with any value; restarts the divider for register 0.
    void set_reg(unsigned n, uint8_t value);
    bool halted() const { return (regs_[0] & 0x80u) != 0; }
    // Fault: the register pointer left where an earlier transfer ended.
    void set_pointer(unsigned n) { pointer_ = n % regs_.size(); }
    unsigned pointer() const { return pointer_; }

protected:
    bool on_select(bool read) override;
    bool on_receive(uint8_t byte) override;
    uint8_t on_send() override;
    void on_start() override;

private:
    void advance(Cycles now);
    void tick();
    Cycles second() const { return engine_.sysclk_hz(); }

    Engine &engine_;
    std::array<uint8_t, 64> regs_{};
    std::array<uint8_t, 7> buffer_{};
    unsigned pointer_ = 0;
    bool expect_pointer_ = false;
    Cycles divider_start_ = 0;
};

}  // namespace tesmar::sim
