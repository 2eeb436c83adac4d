/*
 * The start-up of fixtures that play the whole application with a main of
 * their own: interrupts off, stack filling, the kernel's interrupt table, the
 * heap, single-vector mode, the kernel tick on Timer 1 (1.8016 ms, told to
 * the kernel as 2 ms) and the kernel with the fixture's ConfigTable.
 */
#ifndef TESTS_IMAGES_FIXTURE_START_H
#define TESTS_IMAGES_FIXTURE_START_H

#include <pic32_periph.h>
#include <pic32mx340_sfr.h>
#include <sys.h>
#include <time.h>

#include "System/malloc.h"

/* A kernel tick handler that also counts the ticks. */
extern "C" volatile unsigned fx_kernel_ticks;
inline void fixture_kernel_tick(uint_32 *) {
    ++fx_kernel_ticks;
    timer_tick(0);
    IFS0CLR = 0x10;
}

/* Never returns. Without a tick handler Timer 1 stays off and kernel time
   stands still. */
inline void fixture_start(isr_handler tick_handler) {
    INTDisableInterrupts();
    pthreadStackFill = 1;
    _isrStackFill = 1;
    _isr_init();
    malloc_init();
    INTEnableSystemSingleVectoredInt();
    INTDisableInterrupts();
    if (tick_handler != nullptr) {
        i_set_interrupt(4, tick_handler, 0);
        T1CON = 0x0020;
        TMR1 = 0;
        PR1 = 1125;
        T1CONSET = 0x8000;
        IFS0CLR = 0x10;
        IPC1SET = 0x04;
        IEC0SET = 0x10;
    }
    struct timespec tick = {0, 2000000};
    clock_init(0, &tick);
    Nano_Start();
}

#endif
