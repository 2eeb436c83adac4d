// Watchdog timer: WDTCON ON (bit 15), WDTPS<6:2> (read-only copy of the
// configuration word's postscaler), WDTCLR (bit 0, write 1 to restart the
// count). Time-out = postscaler x 1 ms of the LPRC clock; expiry resets the
// chip, and RCON.WDTO records why.
#pragma once

#include "chip/clocks.h"
#include "engine/engine.h"

namespace tesmar::sim {

class SystemRegisters;

class Watchdog : public Model {
public:
    explicit Watchdog(SystemRegisters &sys) : Model("watchdog"), sys_(sys) {}
    void attach(Engine &engine);
    void configure(const ClockConfig &clocks) { clocks_ = clocks; }

    bool running() const { return on_ || clocks_.wdt_enabled_by_config; }
    Cycles timeout_cycles() const;
    uint32_t clears() const { return clears_; }
    Cycles last_clear() const { return last_clear_; }

    void reset() override;
    void on_event(Cycles now) override;
    uint32_t read(uint32_t address, bool peek) override;
    void write(uint32_t address, uint32_t value) override;

private:
    void restart();
    SystemRegisters &sys_;
    ClockConfig clocks_;
    bool on_ = false;
    Cycles last_clear_ = 0;
    uint32_t clears_ = 0;
};

// DDPCON (JTAG and trace pins) and RCON (reset cause): plain registers.
class SystemRegisters : public Model {
public:
    SystemRegisters() : Model("system") {}
    void attach(Engine &engine);
    void power_on() { rcon_ = 0x3; }          // POR and BOR
    void watchdog_reset() { rcon_ |= 0x10; }  // WDTO
    uint32_t ddpcon() const { return ddpcon_; }
    uint32_t rcon() const { return rcon_; }

    void reset() override { ddpcon_ = 0x8; }  // JTAGEN set at reset
    uint32_t read(uint32_t address, bool peek) override;
    void write(uint32_t address, uint32_t value) override;

private:
    uint32_t ddpcon_ = 0x8;
    uint32_t rcon_ = 0x3;
};

}  // namespace tesmar::sim
