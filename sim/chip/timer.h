// Timer 1 (type A: prescaler 1, 8, 64, 256 in TCKPS<5:4>) and Timer 2
// (type B: 1, 2, 4, 8, 16, 32, 64, 256 in TCKPS<6:4>), counting PBCLK.
// TMR counts from 0 to PR; the count after PR is 0 and sets the flag, so the
// flag comes every (PR + 1) x prescale bus cycles.
#pragma once

#include "chip/interrupt_controller.h"

namespace tesmar::sim {

class Timer : public Model {
public:
    enum Type { kTypeA, kTypeB };
    Timer(std::string name, Type type, uint32_t base, int irq_flag, InterruptController &intc);
    void attach(Engine &engine);

    uint32_t count() const;
    uint32_t prescale() const;
    bool on() const { return (con_ & 0x8000u) != 0; }
    uint64_t period_cycles() const;   // flag period in CPU cycles
    uint32_t matches() const { return matches_; }

    void reset() override;
    void on_event(Cycles now) override;
    uint32_t read(uint32_t address, bool peek) override;
    void write(uint32_t address, uint32_t value) override;

private:
    uint64_t tick_cycles() const;
    void resync();
    Type type_;
    uint32_t base_;
    int irq_;
    InterruptController &intc_;
    uint32_t con_ = 0, pr_ = 0xFFFF, tmr0_ = 0;
    Cycles sync_ = 0;
    uint32_t matches_ = 0;
};

}  // namespace tesmar::sim
