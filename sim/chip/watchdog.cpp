#include "chip/watchdog.h"

#include "chip/sfr_map.h"

namespace tesmar::sim {

namespace {
constexpr uint32_t kWdtcon = sfr::WDTCON;
constexpr uint32_t kDdpcon = sfr::DDPCON;
constexpr uint32_t kRcon = sfr::RCON;
}  // namespace

void Watchdog::attach(Engine &engine) {
    engine.add_model(this);
    engine.map_register(kWdtcon, this, kWithSetClrInv);
}

Cycles Watchdog::timeout_cycles() const { return engine().from_ns(uint64_t{clocks_.wdt_postscaler} * 1000000u); }

void Watchdog::reset() {
    on_ = false;
    clears_ = 0;
    restart();
}

void Watchdog::restart() {
    last_clear_ = engine().now();
    if (running()) schedule(last_clear_ + timeout_cycles());
    else cancel();
}

void Watchdog::on_event(Cycles) {
    sys_.watchdog_reset();
    engine().log().add(engine().now(), name(), "time-out: chip reset");
    engine().request_reset("watchdog time-out");
}

uint32_t Watchdog::read(uint32_t, bool) {
    uint32_t wdtps = 0;
    for (uint32_t p = clocks_.wdt_postscaler; p > 1; p >>= 1) ++wdtps;
    return (on_ ? 0x8000u : 0u) | (wdtps << 2);
}

void Watchdog::write(uint32_t, uint32_t v) {
    bool was_running = running();
    on_ = (v & 0x8000u) != 0;
    if (v & 1u) {
        ++clears_;
        restart();   // WDTCLR reads back 0
    } else if (running() != was_running) {
        restart();
    }
}

void SystemRegisters::attach(Engine &engine) {
    engine.add_model(this);
    engine.map_register(kDdpcon, this, kWithSetClrInv);
    engine.map_register(kRcon, this, kWithSetClrInv);
}

uint32_t SystemRegisters::read(uint32_t a, bool) { return a == kDdpcon ? ddpcon_ : rcon_; }

void SystemRegisters::write(uint32_t a, uint32_t v) {
    if (a == kDdpcon) ddpcon_ = v & 0x0Cu;
    else rcon_ = v & 0x03DFu;
}

}  // namespace tesmar::sim
