/* Kernel entry points that the port and the interrupt glue call. */
#ifndef TESMAR_KERNEL_INTERNAL_H
#define TESMAR_KERNEL_INTERNAL_H

#include <sys.h>

#include "thread_record.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Thread records in creation order (0 = the idle thread), how many there are,
   and the interrupt stack. Named so that a debugger reads them from RAM. */
extern struct kernel_thread *kernel_threads[KERNEL_MAX_THREADS];
extern int kernel_thread_count;
extern uint8_t kernel_isr_stack[KERNEL_ISR_STACK_BYTES];

/* The CPU's interrupt entry in single-vector mode: reads INTSTAT, raises the
   level to the source's, lets higher levels nest, calls the recorded handler. */
void kernel_interrupt_entry(void);
/* Called when the outermost handler has returned: runs the most urgent ready
   thread if an interrupt made one ready. */
void kernel_interrupt_exit(void);

/* A thread whose entry function returned: it ends, the next thread runs. */
void kernel_thread_exit(void *record);

struct kernel_thread_report {
    const void *entry;
    uint32_t priority;
    uint32_t stack_size;
    uint32_t stack_used;
    int context;
    int state;
};
/* Thread i in creation order (0 = idle); 0 when there is no thread i. */
int kernel_thread_report(int index, struct kernel_thread_report *out);

#ifdef __cplusplus
}
#endif

#endif
