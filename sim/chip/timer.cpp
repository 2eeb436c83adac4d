#include "chip/timer.h"

namespace tesmar::sim {

Timer::Timer(std::string name, Type type, uint32_t base, int irq_flag, InterruptController &intc)
    : Model(std::move(name)), type_(type), base_(base), irq_(irq_flag), intc_(intc) {}

void Timer::attach(Engine &engine) {
    engine.add_model(this);
    engine.map_register(base_, this, kWithSetClrInv);
    engine.map_register(base_ + 0x10, this, kWithSetClrInv | kReadHasEffect);   // TMR follows time
    engine.map_register(base_ + 0x20, this, kWithSetClrInv);
}

void Timer::reset() {
    con_ = 0;
    pr_ = 0xFFFF;
    tmr0_ = 0;
    sync_ = engine().now();
    matches_ = 0;
    cancel();
}

uint32_t Timer::prescale() const {
    static const uint32_t a[4] = {1, 8, 64, 256};
    static const uint32_t b[8] = {1, 2, 4, 8, 16, 32, 64, 256};
    return type_ == kTypeA ? a[(con_ >> 4) & 3u] : b[(con_ >> 4) & 7u];
}

uint64_t Timer::tick_cycles() const { return uint64_t{prescale()} * engine().pb_divisor(); }
uint64_t Timer::period_cycles() const { return (uint64_t{pr_} + 1) * tick_cycles(); }

uint32_t Timer::count() const {
    if (!on()) return tmr0_;
    uint64_t ticks = (engine().now() - sync_) / tick_cycles();
    uint64_t c = tmr0_ + ticks;
    if (tmr0_ <= pr_) return static_cast<uint32_t>(c <= pr_ ? c : (c - pr_ - 1) % (uint64_t{pr_} + 1));
    // Above PR the count runs to 0xFFFF and wraps without a match.
    if (c <= 0xFFFF) return static_cast<uint32_t>(c);
    c -= 0x10000;
    return static_cast<uint32_t>(c <= pr_ ? c : (c - pr_ - 1) % (uint64_t{pr_} + 1));
}

void Timer::resync() {
    tmr0_ = count();
    sync_ = engine().now();
    if (!on()) {
        cancel();
        return;
    }
    uint64_t to_match = tmr0_ <= pr_ ? uint64_t{pr_} - tmr0_ + 1 : (0x10000 - uint64_t{tmr0_}) + pr_ + 1;
    schedule(sync_ + to_match * tick_cycles());
}

void Timer::on_event(Cycles now) {
    ++matches_;
    intc_.raise(irq_);
    tmr0_ = 0;
    sync_ = now;
    schedule(now + period_cycles());
}

uint32_t Timer::read(uint32_t a, bool) {
    if (a == base_) return con_;
    if (a == base_ + 0x10) return count();
    return pr_;
}

void Timer::write(uint32_t a, uint32_t v) {
    tmr0_ = count();
    sync_ = engine().now();
    if (a == base_) {
        uint32_t mask = type_ == kTypeA ? 0xA0B6u : 0xA0FAu;
        con_ = v & mask;
        if (con_ & 0x2u) engine().log().add(engine().now(), name(), "external clock source selected: not modelled");
        if (type_ == kTypeB && (con_ & 0x8u)) engine().log().add(engine().now(), name(), "32-bit mode selected: not modelled");
    } else if (a == base_ + 0x10) {
        tmr0_ = v & 0xFFFFu;
    } else {
        pr_ = v & 0xFFFFu;
    }
    resync();
}

}  // namespace tesmar::sim
