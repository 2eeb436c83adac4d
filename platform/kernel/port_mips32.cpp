/*
 * The kernel's port to the MIPS32r2 core of the PIC32MX (M4K): thread
 * contexts, waiting, and what the kernel tells the board. The register-level
 * work (interrupt entry and exit, switching) is in port_mips32.S; the layout
 * of a saved context is described there and in port_mips32.h.
 */
#include <string.h>

#include "kernel_internal.h"
#include "port.h"
#include "port_mips32.h"

extern "C" {

/* Saved stack pointer of each context; 0 is the start-up context that runs
   main until the first thread starts (never resumed). */
uint32_t port_saved_sp[PORT_CONTEXTS];
/* The context whose registers are in the CPU (or on the interrupt stack's
   caller, during an interrupt). */
int port_current;
/* Depth of interrupt nesting as the port sees it: 1 in the outermost handler. */
int port_interrupt_nesting;
/* Set while the kernel chooses the thread to resume at the outermost
   interrupt return: a switch then only changes port_current. */
int port_switch_at_exit;

/* Why the system stopped: the kernel's halt text, or null. */
const char *kernel_halt_reason;
/* Interrupts that arrived for a vector with no handler: how many, and the
   last vector. */
uint32_t kernel_unhandled_count;
uint32_t kernel_unhandled_vector;

extern char _gp[];
void port_thread_returned(void);
/* The start-up's stop: interrupts off, wait for ever. */
[[noreturn]] void _fault_stop(void);

} // extern "C"

static_assert(PORT_ISR_STACK_BYTES == KERNEL_ISR_STACK_BYTES, "the interrupt entry's stack size");

namespace {
int contexts = 1;
}

/* The thread's entry function starts directly on its stack (no kernel frame
   under it); s0 keeps the thread record for port_thread_returned, which
   hands it to kernel_thread_exit should the entry return. */
int port_context_create(void (*)(void *), void *arg, const void *entry_symbol, void *stack, uint32_t stack_size) {
    if (contexts >= PORT_CONTEXTS || stack == nullptr || stack_size < PORT_FRAME_BYTES + PORT_ARG_AREA + 8)
        return -1;
    /* The first frame sits at the top of the stack, below the argument area
       that the o32 calling convention gives every function's callee. */
    uintptr_t top = (reinterpret_cast<uintptr_t>(stack) + stack_size) & ~static_cast<uintptr_t>(7);
    uint32_t *frame = reinterpret_cast<uint32_t *>(top - PORT_ARG_AREA - PORT_FRAME_BYTES);
    memset(frame, 0, PORT_FRAME_BYTES);
    frame[PORT_FRAME_S0 / 4] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
    frame[PORT_FRAME_GP / 4] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(_gp));
    frame[PORT_FRAME_RA / 4] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(port_thread_returned));
    frame[PORT_FRAME_EPC / 4] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(entry_symbol));
    /* Kernel mode, normal exception vectors, level 0, interrupts on. */
    frame[PORT_FRAME_STATUS / 4] =
        (port_status() & ~(PORT_STATUS_IPL_MASK | PORT_STATUS_EXL | CP0_STATUS_ERL | CP0_STATUS_BEV)) |
        PORT_STATUS_IE;
    int id = contexts++;
    port_saved_sp[id] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(frame));
    return id;
}

void port_wait(void) { __asm__ volatile("wait" ::: "memory"); }

void port_event(int kind, uint32_t a, uint32_t, const char *text) {
    if (kind == PORT_EVENT_HALT) {
        /* The kernel stops for good: where a debugger or the board looks. */
        kernel_halt_reason = text;
        _fault_stop();
    } else if (kind == PORT_EVENT_UNHANDLED_IRQ) {
        ++kernel_unhandled_count;
        kernel_unhandled_vector = a;
    }
}
