/*
 * The PIC32MX3xx/4xx interrupt controller's numbering, from the data sheet's
 * interrupt table: which sources (IFS/IEC bit numbers, register * 32 + bit)
 * share a vector, and the INTSTAT fields. Plain C, no registers: the
 * kernel's port and the simulated chip's interrupt controller share it.
 */
#ifndef PIC32MX340_INTERRUPTS_H
#define PIC32MX340_INTERRUPTS_H

#include <stdint.h>

/* Vectors 0..43; sources 0..63 (IFS0, IFS1). */
#define PIC32_INTERRUPT_VECTORS 44
#define PIC32_INTERRUPT_SOURCES 64
/* Priority levels 1..7 (0: the source is off). */
#define PIC32_INTERRUPT_LEVEL_BITS 3u
/* INTSTAT: the vector being taken (VEC, bits 5..0) and its level (SRIPL,
   bits 10..8). */
#define PIC32_INTSTAT_VEC_MASK 0x3Fu
#define PIC32_INTSTAT_SRIPL_SHIFT 8u

/* The sources of a vector: 0-22 have a vector each; SPI1, UART1, I2C1, SPI2,
   UART2 and I2C2 have three sources on one vector. */
static inline void pic32_vector_sources(uint32_t vector, uint32_t *first, uint32_t *count) {
    *count = 1;
    if (vector <= 22) *first = vector;
    else if (vector <= 25) *first = 23 + 3 * (vector - 23), *count = 3;
    else if (vector <= 30) *first = vector + 6;
    else if (vector <= 33) *first = 37 + 3 * (vector - 31), *count = 3;
    else *first = vector + 12;
}

#endif
