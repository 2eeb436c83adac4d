/*
 * The service tick: Timer 2 interrupts every (1250 + 1) x 64 peripheral-bus
 * cycles, 2.0016 ms at 40 MHz, on vector 8 at priority level 1, and each
 * tick drives the time-outs of both serial drivers.
 */
#ifndef SYSTEM_TIMER_H
#define SYSTEM_TIMER_H

#include <sys/types.h>

/* Service ticks since inicializaTimer, modulo 50 (one cycle is about 100 ms).
   Written only by timer_int; a thread reads the single byte without a lock. */
extern volatile unsigned char divisorTimer;

/* Records timer_int for vector 8, starts Timer 2 and enables its interrupt.
   Called once, from the root thread; the first tick follows 2.0016 ms later. */
void inicializaTimer(void);
/* The service tick handler; isr_arg (the recorded 0) is ignored. */
void timer_int(uint_32 *isr_arg);

#endif
