/*
 * The kernel's port: the few operations that differ per CPU and chip. The
 * scheduler, objects and pools are portable and call only these. The host
 * port forwards them to the simulated chip (platform/host); the MIPS32r2 port
 * (port_mips32.cpp, port_mips32.S) saves registers and uses CP0 Status. Both
 * run on the PIC32MX's interrupt controller, whose part of the port is
 * port_pic32_interrupts.h.
 */
#ifndef TESMAR_KERNEL_PORT_H
#define TESMAR_KERNEL_PORT_H

#include <stdint.h>

#include <mips32_cp0.h>

/* The status word is CP0 Status on both ports. */
#define PORT_STATUS_IE CP0_STATUS_IE
#define PORT_STATUS_EXL CP0_STATUS_EXL
#define PORT_STATUS_IPL_SHIFT CP0_STATUS_IPL_SHIFT

/* Kinds of kernel entry (cycle accounting on the host). */
enum port_kcall { PORT_KCALL_PURE, PORT_KCALL_THREAD, PORT_KCALL_SYNC, PORT_KCALL_TIME,
                  PORT_KCALL_MEMORY, PORT_KCALL_INTERRUPT };
/* Things worth telling the board about. */
enum port_event { PORT_EVENT_THREAD_CREATED = 1, PORT_EVENT_THREAD_PRIORITY = 2, PORT_EVENT_HALT = 3,
                  PORT_EVENT_UNHANDLED_IRQ = 4, PORT_EVENT_CLOCK_INIT = 5, PORT_EVENT_KERNEL_START = 6,
                  PORT_EVENT_WARNING = 7 };

#ifdef __cplusplus
extern "C" {
#endif

#if defined(TESMAR_HOST)
uint32_t port_status(void);
void port_set_status(uint32_t status);
#else
/* On the chip the status word is CP0 Status (register 12), read and
   written in place, no call. */
static inline uint32_t port_status(void) {
    uint32_t status;
    __asm__ volatile("mfc0 %0, $12" : "=r"(status));
    return status;
}
static inline void port_set_status(uint32_t status) {
    __asm__ volatile("mtc0 %0, $12\n\tehb" : : "r"(status) : "memory");
}
#endif
/* Sleep until an interrupt is pending (the idle thread, a halted system). */
void port_wait(void);
/* A new context that starts entry(arg) with interrupts enabled at level 0,
   on the given stack (the chip) or one of the simulator's (the host).
   entry(arg) calls the thread's entry function entry_symbol and, should it
   return, kernel_thread_exit(arg); a port may do the same itself and start
   entry_symbol directly, sparing the thread's stack entry's frame. */
int port_context_create(void (*entry)(void *), void *arg, const void *entry_symbol,
                        void *stack, uint32_t stack_size);
/* Save the running context (with its CPU status) and resume `to`. */
void port_context_switch(int to);
#if defined(TESMAR_HOST)
void port_kernel_call(int kind);
#else
/* Cycle accounting exists only on the simulated chip. */
static inline void port_kernel_call(int) {}
#endif
void port_event(int kind, uint32_t a, uint32_t b, const char *text);

#ifdef __cplusplus
}
#endif

#include "port_pic32_interrupts.h"

#endif
