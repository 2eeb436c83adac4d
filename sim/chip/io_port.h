// An I/O port (B, F or G): TRIS (1 = input), PORT (pin levels; writing it
// writes LAT), LAT (output latch), ODC (1 = open drain), each with
// SET/CLR/INV. An output drives its latch, both levels (push-pull), unless
// its ODC bit is set: then a latch 1 lets the pin go and it reads what drives
// it from outside. Pin observers hear every change of a pin's level, with
// the time it happened; write observers hear every register write; each for
// as long as its Subscription is kept.
#pragma once

#include <functional>
#include <vector>

#include "engine/engine.h"
#include "engine/observers.h"

namespace tesmar::sim {

class IoPort : public Model {
public:
    // `implemented`: the pins this port has on the 64-pin package.
    IoPort(char letter, uint32_t base, uint32_t implemented);
    void attach(Engine &engine);

    char letter() const { return letter_; }
    // Level of a pin: the latch when it is an output, else what drives it from outside.
    bool pin(int n) const;
    bool is_output(int n) const { return !((tris_ >> n) & 1u); }
    // The pin drives its line high: an output at latch 1 that is not open drain.
    bool drives_high(int n) const { return is_output(n) && ((lat_ & ~odc_) >> n & 1u); }
    // The pin pulls its line low: an output at latch 0.
    bool drives_low(int n) const { return is_output(n) && !((lat_ >> n) & 1u); }
    uint32_t lat() const { return lat_; }
    uint32_t odc() const { return odc_; }
    uint32_t tris() const { return tris_; }
    // An outside device drives an input pin.
    void set_input(int n, bool level);
    using Observer = ObserverList<int, bool, Cycles>::Listener;   // (pin, level, when)
    [[nodiscard]] Subscription observe(Observer fn) { return observers_.subscribe(std::move(fn)); }
    using WriteObserver = ObserverList<Cycles>::Listener;   // (when)
    [[nodiscard]] Subscription observe_writes(WriteObserver fn) { return write_observers_.subscribe(std::move(fn)); }
    uint32_t toggles(int n) const { return toggles_[n]; }

    void reset() override;
    uint32_t read(uint32_t address, bool peek) override;
    void write(uint32_t address, uint32_t value) override;

private:
    uint32_t levels() const;
    void publish(uint32_t before);
    char letter_;
    uint32_t base_, implemented_;
    uint32_t tris_ = 0, lat_ = 0, odc_ = 0, inputs_ = 0;
    ObserverList<int, bool, Cycles> observers_;
    ObserverList<Cycles> write_observers_;
    uint32_t toggles_[32]{};
};

}  // namespace tesmar::sim
