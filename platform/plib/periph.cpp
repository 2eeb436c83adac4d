/*
 * Our peripheral library: the operations the firmware calls by the names
 * engineers know from the vendor's library, written from the data sheet.
 *
 * The I2C waits last as long as the bus needs, as the vendor's do: a device
 * that holds the clock line low keeps the caller here for ever. Bounding a
 * bus wait is the caller's business.
 */
#include <pic32_periph.h>
#include <pic32mx340_sfr.h>

#include "kernel/port.h"

namespace {

constexpr uint32_t kMvec = 1u << 12;
constexpr uint32_t kI2cBusyCon = 0x1Fu;     /* SEN RSEN PEN RCEN ACKEN */
constexpr uint32_t kTrstat = 1u << 14;
constexpr uint32_t kIwcol = 1u << 7;
constexpr uint32_t kAckstat = 1u << 15;
constexpr uint32_t kTbf = 1u << 0;

bool i2c_busy(void) { return (I2C1CON & kI2cBusyCon) != 0 || (I2C1STAT & kTrstat) != 0; }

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

void IdleI2C1(void) {
    while (i2c_busy()) {
    }
}

/* TRSTAT rises only once the module starts the byte, some time after the
   write; TBF is set by the write itself and stays until the 8th clock, by
   which time TRSTAT is set. */
int MasterWriteI2C1(uint8_t data) {
    I2C1TRN = data;
    if (I2C1STAT & kIwcol) return -1;
    while (I2C1STAT & kTbf) {
    }
    IdleI2C1();
    return (I2C1STAT & kAckstat) ? -2 : 0;
}
