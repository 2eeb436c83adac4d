/*
 * The PIC32MX interrupt controller's part of the kernel's port, the same for
 * the chip and for the simulated chip (its registers are the chip header's
 * names on both builds): the vectors and their sources, INTSTAT, the enable
 * registers. In single-vector mode every interrupt comes to one entry, which
 * learns the vector and the level from INTSTAT. Inline: the kernel's code
 * around these is the same as if it read the registers itself.
 */
#ifndef TESMAR_PORT_PIC32_INTERRUPTS_H
#define TESMAR_PORT_PIC32_INTERRUPTS_H

#include <stdint.h>

#include <mips32_cp0.h>
#include <pic32mx340_sfr.h>

/* Vectors 0..43 of the PIC32MX3xx/4xx. */
#define PORT_INTERRUPT_VECTORS 44
/* Levels 1..7 (0: the source is off), which the entry writes to Status.IPL;
   the mask clears no more of the field than a level can set, so the chip's
   code loads it in one instruction. */
#define PORT_INTERRUPT_LEVEL_BITS 3u
#define PORT_STATUS_IPL_MASK (((1u << PORT_INTERRUPT_LEVEL_BITS) - 1u) << CP0_STATUS_IPL_SHIFT)

#ifdef __cplusplus
extern "C" {
#endif

/* The vector being taken (INTSTAT.VEC, bits 5..0) and its level
   (INTSTAT.SRIPL, bits 10..8). Cause.RIPL is not used. Inlined: the entry
   runs at every interrupt. */
__attribute__((always_inline)) static inline uint32_t port_interrupt_taken(uint32_t *level) {
    uint32_t stat = INTSTAT;
    *level = (stat >> 8) & ((1u << PORT_INTERRUPT_LEVEL_BITS) - 1u);
    return stat & 0x3Fu;
}

/* The interrupt sources (IFS/IEC bit numbers) of a vector of the PIC32MX3xx/4xx:
   sources 0-22 have a vector each; SPI1, UART1, I2C1, SPI2, UART2 and I2C2
   have three sources on one vector. */
static inline void port_interrupt_sources(uint32_t vector, uint32_t *first, uint32_t *count) {
    *count = 1;
    if (vector <= 22) *first = vector;
    else if (vector <= 25) *first = 23 + 3 * (vector - 23), *count = 3;
    else if (vector <= 30) *first = vector + 6;
    else if (vector <= 33) *first = 37 + 3 * (vector - 31), *count = 3;
    else *first = vector + 12;
}

/* Clears the enable bits (IEC) of every source of `vector`, so that an
   interrupt no handler claims cannot be taken again and again (the flags
   stay: handlers clear their own); returns the vector's first source.
   Inlined into the kernel's default handler: no frame of its own on the
   interrupt stack. */
static inline uint32_t port_interrupt_switch_off(uint32_t vector) {
    uint32_t first, count;
    port_interrupt_sources(vector, &first, &count);
    uint32_t off[2] = {0, 0};
    for (uint32_t irq = first; irq < first + count && irq < 64; ++irq) off[irq / 32] |= 1u << (irq % 32);
    if (off[0]) IEC0CLR = off[0];
    if (off[1]) IEC1CLR = off[1];
    return first;
}

#ifdef __cplusplus
}
#endif

#endif
