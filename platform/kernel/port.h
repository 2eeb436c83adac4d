/*
 * The kernel's port: the few operations that differ per CPU. The scheduler,
 * objects and pools are portable and call only these. The host port forwards
 * them to the simulated chip (platform/host/image_glue.cpp); the MIPS32r2 port
 * (port_mips32.cpp, port_mips32.S) saves registers and uses CP0 Status.
 */
#ifndef TESMAR_KERNEL_PORT_H
#define TESMAR_KERNEL_PORT_H

#include <stdint.h>

#define PORT_STATUS_IE 0x00000001u
#define PORT_STATUS_EXL 0x00000002u
#define PORT_STATUS_IPL_SHIFT 10u
#define PORT_STATUS_IPL_MASK 0x00001C00u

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
/* On the chip the status word is CP0 Status (register 12): IE bit 0, EXL
   bit 1, IPL bits 12..10, as above. Read and written in place, no call. */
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

#endif
