/*
 * The PIC32MX interrupt controller's part of the kernel's port, the same for
 * the chip and for the simulated chip (its registers are the chip header's
 * names on both builds): INTSTAT and the enable registers, with the
 * controller's numbering from pic32mx340_interrupts.h. In single-vector mode
 * every interrupt comes to one entry, which learns the vector and the level
 * from INTSTAT. Inline: the kernel's code around these is the same as if it
 * read the registers itself.
 */
#ifndef TESMAR_PORT_PIC32_INTERRUPTS_H
#define TESMAR_PORT_PIC32_INTERRUPTS_H

#include <stdint.h>

#include <mips32_cp0.h>
#include <pic32mx340_interrupts.h>
#include <pic32mx340_sfr.h>

#define PORT_INTERRUPT_VECTORS PIC32_INTERRUPT_VECTORS
/* The levels the entry writes to Status.IPL; the mask clears no more of the
   field than a level can set, so the chip's code loads it in one
   instruction. */
#define PORT_STATUS_IPL_MASK (((1u << PIC32_INTERRUPT_LEVEL_BITS) - 1u) << CP0_STATUS_IPL_SHIFT)

#ifdef __cplusplus
extern "C" {
#endif

/* The vector being taken and its level, from INTSTAT (Cause.RIPL is not
   used). Inlined: the entry runs at every interrupt. */
__attribute__((always_inline)) static inline uint32_t port_interrupt_taken(uint32_t *level) {
    uint32_t stat = INTSTAT;
    *level = (stat >> PIC32_INTSTAT_SRIPL_SHIFT) & ((1u << PIC32_INTERRUPT_LEVEL_BITS) - 1u);
    return stat & PIC32_INTSTAT_VEC_MASK;
}

/* Clears the enable bits (IEC) of every source of `vector`, so that an
   interrupt no handler claims cannot be taken again and again (the flags
   stay: handlers clear their own); returns the vector's first source.
   Inlined into the kernel's default handler: no frame of its own on the
   interrupt stack. */
static inline uint32_t port_interrupt_switch_off(uint32_t vector) {
    uint32_t first, count;
    pic32_vector_sources(vector, &first, &count);
    uint32_t off[2] = {0, 0};
    for (uint32_t irq = first; irq < first + count && irq < PIC32_INTERRUPT_SOURCES; ++irq)
        off[irq / 32] |= 1u << (irq % 32);
    if (off[0]) IEC0CLR = off[0];
    if (off[1]) IEC1CLR = off[1];
    return first;
}

#ifdef __cplusplus
}
#endif

#endif
