#include "chip/chip.h"

namespace tesmar::sim {

Chip::Chip(Engine &e)
    : engine(e),
      timer1("timer1", Timer::kTypeA, 0xBF800600u, kIrqT1, intc),
      timer2("timer2", Timer::kTypeB, 0xBF800800u, kIrqT2, intc),
      portb('B', 0xBF886040u, 0xFFFFu),
      portf('F', 0xBF886140u, 0x007Fu),
      portg('G', 0xBF886180u, 0x03CCu),
      watchdog(system),
      uart1("uart1", 0xBF806000u, kIrqU1E, intc),
      uart2("uart2", 0xBF806200u, kIrqU2E, intc),
      i2c1(0xBF805000u, intc, portg) {
    intc.attach(engine);
    timer1.attach(engine);
    timer2.attach(engine);
    portb.attach(engine);
    portf.attach(engine);
    portg.attach(engine);
    system.attach(engine);
    watchdog.attach(engine);
    uart1.attach(engine);
    uart2.attach(engine);
    i2c1.attach(engine);
    bmx.attach(engine);
}

void Chip::apply_configuration(uint32_t devcfg1, uint32_t devcfg2) {
    clocks_ = decode_clocks(devcfg1, devcfg2);
    engine.set_clocks(clocks_.sysclk_hz, clocks_.pb_divisor);
    watchdog.configure(clocks_);
}

}  // namespace tesmar::sim
