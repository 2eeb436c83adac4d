/*
 * Our peripheral library: the operations the firmware calls by the names
 * engineers know from the vendor's library, written from the data sheet.
 *
 * Bus waits are bounded: a device holding the clock line low must not keep a
 * thread spinning for ever. The bound is measured in kernel time, so it
 * holds whatever else the CPU does meanwhile.
 */
#include <pic32_periph.h>
#include <pic32mx340_sfr.h>
#include <time.h>

#include "kernel/port.h"

namespace {

constexpr uint32_t kMvec = 1u << 12;
constexpr uint32_t kI2cBusyCon = 0x1Fu;     /* SEN RSEN PEN RCEN ACKEN */
constexpr uint32_t kTrstat = 1u << 14;
constexpr uint32_t kIwcol = 1u << 7;
constexpr uint32_t kAckstat = 1u << 15;

uint32_t kernel_ms(void) {
    struct timespec now;
    clock_gettime(0, &now);
    return static_cast<uint32_t>(now.tv_sec) * 1000u + static_cast<uint32_t>(now.tv_nsec) / 1000000u;
}

bool i2c_busy(void) { return (I2C1CON & kI2cBusyCon) != 0 || (I2C1STAT & kTrstat) != 0; }

/* Wait while busy, at most I2C_IDLE_LIMIT_TICKS kernel ticks of 2 ms. */
void wait_i2c_idle(void) {
    uint32_t start = kernel_ms();
    while (i2c_busy()) {
        if (kernel_ms() - start > 2u * I2C_IDLE_LIMIT_TICKS) return;
    }
}

} // namespace

void INTEnableSystemSingleVectoredInt(void) {
    INTCONCLR = kMvec;
    port_set_status(port_status() | PORT_STATUS_IE);
}

unsigned int INTDisableInterrupts(void) {
    uint32_t previous = port_status();
    port_set_status(previous & ~PORT_STATUS_IE);
    return previous;
}

void IdleI2C1(void) { wait_i2c_idle(); }

int MasterWriteI2C1(uint8_t data) {
    I2C1TRN = data;
    if (I2C1STAT & kIwcol) return -1;
    wait_i2c_idle();
    return (I2C1STAT & kAckstat) ? -2 : 0;
}
