#include "chip/chip.h"

#include "chip/sfr_map.h"

namespace tesmar::sim {

Chip::Chip(Engine &e)
    : engine(e),
      timer1("timer1", Timer::kTypeA, sfr::T1CON, kIrqT1, intc),
      timer2("timer2", Timer::kTypeB, sfr::T2CON, kIrqT2, intc),
      portb('B', sfr::TRISB, 0xFFFFu),
      portf('F', sfr::TRISF, 0x007Fu),
      portg('G', sfr::TRISG, 0x03CCu),
      watchdog(system),
      uart1("uart1", sfr::U1MODE, kIrqU1E, intc),
      uart2("uart2", sfr::U2MODE, kIrqU2E, intc),
      i2c1(sfr::I2C1CON, intc, portg) {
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
