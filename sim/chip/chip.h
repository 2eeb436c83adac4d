// The simulated PIC32MX340F512H: every peripheral model the firmware reaches,
// wired to the engine's register bus and to the interrupt controller.
#pragma once

#include <memory>

#include "chip/bus_matrix.h"
#include "chip/clocks.h"
#include "chip/i2c_master.h"
#include "chip/interrupt_controller.h"
#include "chip/io_port.h"
#include "chip/timer.h"
#include "chip/uart.h"
#include "chip/watchdog.h"

namespace tesmar::sim {

class Chip {
public:
    explicit Chip(Engine &engine);

    // Read the configuration words at reset: clocks, watchdog.
    void apply_configuration(uint32_t devcfg1, uint32_t devcfg2);
    const ClockConfig &clocks() const { return clocks_; }

    Engine &engine;
    InterruptController intc;
    Timer timer1;
    Timer timer2;
    IoPort portb;
    IoPort portf;
    IoPort portg;
    SystemRegisters system;
    Watchdog watchdog;
    Uart uart1;
    Uart uart2;
    I2cMaster i2c1;
    BusMatrix bmx;

private:
    ClockConfig clocks_;
};

}  // namespace tesmar::sim
