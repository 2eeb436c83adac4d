/*
 * Peripheral library operations used by the firmware (our own implementation).
 */
#ifndef TESMAR_PIC32_PERIPH_H
#define TESMAR_PIC32_PERIPH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Single-vector interrupt mode (INTCON.MVEC = 0) and interrupts on at the CPU. */
void INTEnableSystemSingleVectoredInt(void);
/* Interrupts off at the CPU; returns the previous CPU status. */
unsigned int INTDisableInterrupts(void);

/*
 * I2C1: returns once none of SEN, RSEN, PEN, RCEN, ACKEN is set and TRSTAT is
 * clear. It waits as long as that takes: for ever while a device holds SCL
 * low.
 */
void IdleI2C1(void);
/* Load I2C1TRN and wait, as IdleI2C1, until the byte and its acknowledge bit
   are clocked. 0; -1 on a write collision; -2 without an acknowledge. */
int MasterWriteI2C1(uint8_t data);

#ifdef __cplusplus
}
#endif

#endif
