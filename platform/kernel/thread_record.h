/*
 * What the kernel keeps in RAM for a debugger and the board to read by ELF
 * symbol (kernel_threads, kernel_thread_count, kernel_isr_stack): the layout
 * of a thread record, the stack fill byte and the capacities. Plain
 * definitions: the kernel checks its records against them at compile time,
 * the instruction-set back end reads chip RAM with them.
 *
 * A thread record is 56 bytes on every build: each pointer in an 8-byte slot
 * (the chip's 4-byte pointer in the slot's low word), so that the heap's
 * layout and figures are the same on the chip and the host.
 */
#ifndef TESMAR_THREAD_RECORD_H
#define TESMAR_THREAD_RECORD_H

/* The symbols a debugger, the profiler and the board read the kernel by. The
   file-local statics go by their mangled names (anonymous namespace). */
#define KERNEL_SYMBOL_THREADS "kernel_threads"
#define KERNEL_SYMBOL_THREAD_COUNT "kernel_thread_count"
#define KERNEL_SYMBOL_ISR_STACK "kernel_isr_stack"
#define KERNEL_SYMBOL_INTERRUPT_ENTRY "kernel_interrupt_entry" /* calls the handler of a vector */
#define KERNEL_SYMBOL_CURRENT "_ZN12_GLOBAL__N_17currentE"     /* the running thread's record */
#define KERNEL_SYMBOL_TICKS "_ZN12_GLOBAL__N_15ticksE"
#define KERNEL_SYMBOL_TICK_NS "_ZN12_GLOBAL__N_17tick_nsE"
#define KERNEL_SYMBOL_SLEEPERS "_ZN12_GLOBAL__N_18sleepersE"
#define KERNEL_SYMBOL_ISR_TABLE "_ZN12_GLOBAL__N_19isr_tableE"

#define THREAD_RECORD_BYTES 56
#define THREAD_RECORD_NEXT 0        /* ready queue or wait queue */
#define THREAD_RECORD_SLEEP_NEXT 8  /* sleep list */
#define THREAD_RECORD_ENTRY 16      /* address of the thread's entry function */
#define THREAD_RECORD_STACK 24      /* lowest address of its stack block */
#define THREAD_RECORD_STACK_SIZE 32 /* bytes */
#define THREAD_RECORD_WAKE_TICK 36
#define THREAD_RECORD_PRIORITY 40
#define THREAD_RECORD_STATE 44      /* one of THREAD_STATE_* */
#define THREAD_RECORD_CONTEXT 48
#define THREAD_RECORD_INDEX 52

#define THREAD_STATE_READY 0
#define THREAD_STATE_BLOCKED 1
#define THREAD_STATE_SLEEPING 2
#define THREAD_STATE_ENDED 3

/* Entries of kernel_threads (0 = the idle thread). */
#define KERNEL_MAX_THREADS 16
/* Bytes of kernel_isr_stack. */
#define KERNEL_ISR_STACK_BYTES 1024
/* Byte that fills thread stacks (pthreadStackFill) and the interrupt stack
   (_isrStackFill); the high-water mark is where the first other byte is. */
#define KERNEL_STACK_FILL 0xA5

#endif
