/*
 * The host port's interrupt entry and exit: where the simulated CPU takes an
 * interrupt, as port_mips32.S's vector does on the chip. The kernel learns
 * the vector and level from the simulated INTSTAT (port_pic32_interrupts.h),
 * as on the chip.
 */
#include "kernel/kernel_internal.h"
#include "tesmar_host_if.h"

#define NO_INSTRUMENT __attribute__((no_instrument_function))

extern "C" {

NO_INSTRUMENT void tesmar_image_interrupt(void) { kernel_interrupt_entry(); }

NO_INSTRUMENT void tesmar_image_interrupt_exit(void) { kernel_interrupt_exit(); }

} // extern "C"
