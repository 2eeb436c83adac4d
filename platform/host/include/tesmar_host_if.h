/*
 * The boundary between a firmware image and the simulated chip that runs it.
 *
 * A firmware image for the host is a shared object holding the firmware, our
 * kernel and our peripheral library. It touches the chip only through this
 * table of operations, which the simulator hands over when it loads the image:
 * register reads and writes, the CPU's status word, execution contexts, and
 * the accounting hooks that charge virtual time. Nothing else crosses: the
 * chip image, run instruction by instruction, meets the same models through
 * the engine's register bus instead.
 *
 * Plain C types only: both sides include this header, each with its own view.
 */
#ifndef TESMAR_HOST_IF_H
#define TESMAR_HOST_IF_H

#include <stdint.h>

/* By its path from here: the simulator does not put platform/include, whose C
   library headers would hide the host's, on its include path. */
#include "../../include/mips32_cp0.h"

#ifdef __cplusplus
extern "C" {
#endif

/* CP0 Status as this CPU model keeps it: the core's own bits. */
#define TESMAR_STATUS_IE        CP0_STATUS_IE
#define TESMAR_STATUS_EXL       CP0_STATUS_EXL
#define TESMAR_STATUS_IPL_SHIFT CP0_STATUS_IPL_SHIFT
#define TESMAR_STATUS_IPL_MASK  CP0_STATUS_IPL_MASK

/* Kinds of kernel entry, for cycle accounting and the event log. */
enum tesmar_kcall {
    TESMAR_KCALL_PURE = 0,     /* reads kernel state only (clock_gettime, pthread_self) */
    TESMAR_KCALL_THREAD = 1,   /* create, priority change */
    TESMAR_KCALL_SYNC = 2,     /* mutex and semaphore operations */
    TESMAR_KCALL_TIME = 3,     /* sleeps and the tick */
    TESMAR_KCALL_MEMORY = 4,   /* pools */
    TESMAR_KCALL_INTERRUPT = 5 /* interrupt table, masking */
};

/* Things the kernel reports to the board (event log, summary). */
enum tesmar_kevent {
    TESMAR_KEVENT_THREAD_CREATED = 1, /* a: thread index, b: priority, text: entry symbol or 0 */
    TESMAR_KEVENT_THREAD_PRIORITY = 2,/* a: thread index, b: new priority */
    TESMAR_KEVENT_HALT = 3,           /* text: why the kernel stopped the system */
    TESMAR_KEVENT_UNHANDLED_IRQ = 4,  /* a: vector */
    TESMAR_KEVENT_CLOCK_INIT = 5,     /* a: clock id, b: tick length in ns */
    TESMAR_KEVENT_KERNEL_START = 6,
    TESMAR_KEVENT_WARNING = 7         /* a: thread index, text: what went wrong */
};

struct tesmar_host_if {
    /* Handed back as the first argument of every call: which simulated chip
       runs this image, so that several boards can share one process. */
    void *context;

    /* Registers. */
    uint32_t (*reg_read)(void *context, uint32_t address);
    void (*reg_write)(void *context, uint32_t address, uint32_t value);

    /* Firmware function entry and exit (compiler instrumentation). */
    void (*fn_enter)(void *context, void *function, void *call_site);
    void (*fn_exit)(void *context, void *function, void *call_site);

    /* CPU status word and the wait-for-interrupt instruction. */
    uint32_t (*cpu_status)(void *context);
    void (*cpu_set_status)(void *context, uint32_t status);
    void (*cpu_wait)(void *context);

    /* Execution contexts (thread stacks). ctx_create returns a context id;
       the new context starts with interrupts enabled at level 0 and calls
       entry(arg). ctx_switch saves the running context, including its CPU
       status, and resumes `to`. */
    int (*ctx_create)(void *context, void (*entry)(void *), void *arg, const void *entry_symbol);
    void (*ctx_switch)(void *context, int to);

    /* Accounting and reporting. */
    void (*kernel_call)(void *context, int kind);
    void (*kernel_event)(void *context, int kind, uint32_t a, uint32_t b, const char *text);
};

/* Thread record as the kernel reports it to the board (for the summary). */
struct tesmar_thread_info {
    const void *entry;        /* entry function */
    uint32_t priority;
    uint32_t stack_size;      /* bytes, as asked for */
    uint32_t stack_used;      /* high-water mark of the kernel's stack block, bytes */
    int context;              /* context id of the thread */
    int state;                /* 0 ready/running, 1 blocked, 2 sleeping */
};

/* Entry points every host image exports. */
typedef void (*tesmar_image_attach_fn)(const struct tesmar_host_if *);
typedef void (*tesmar_image_void_fn)(void);
typedef int (*tesmar_image_thread_info_fn)(int index, struct tesmar_thread_info *out);

#ifdef __cplusplus
}
#endif

#endif
