/*
 * Board start-up: from main to the running kernel. Everything here runs once,
 * before any thread exists and with interrupts off, except the kernel tick
 * handler.
 */
#ifndef SYSTEM_SETUP_H
#define SYSTEM_SETUP_H

#include <sys/types.h>

/* Interrupt mode, Timer 1 as the kernel tick, control pins, both UARTs, and
   last the tick length for the kernel. */
void hw_init(void);
/* RB3, RB4 (LEDs) and RF1 (RS-485 driver enable), RF0 (EEPROM control) as
   outputs; RF1 and RF0 driven low. */
void initPorts(void);
/* Port 1, then port 2. */
void UARTInit(void);
/* The kernel tick: vector 4, every (1125 + 1) x 64 bus cycles (1.8016 ms). */
void T1InterruptBody(uint_32 *isr_arg);

#endif
