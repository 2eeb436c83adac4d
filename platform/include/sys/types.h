/* Kernel base types. */
#ifndef TESMAR_SYS_TYPES_H
#define TESMAR_SYS_TYPES_H

#include <stddef.h>
#include <stdint.h>

typedef uint32_t uint_32;          /* the kernel's unsigned 32-bit integer */
typedef uint32_t Status;           /* saved interrupt state, from i_disable */
typedef void *THREAD;              /* result type of a thread entry */
typedef int clockid_t;

struct kernel_thread;
typedef struct kernel_thread *pthread_t;

typedef struct pthread_attr {
    uint32_t stacksize;            /* 0: the kernel's default */
    int priority;                  /* 0: the creator's */
} pthread_attr_t;

typedef struct pthread_mutexattr {
    int unused;
} pthread_mutexattr_t;

/* Kernel wait queue: threads in priority order, first come first within a
   priority. All-zero is an empty queue. */
struct kernel_wait_queue {
    struct kernel_thread *head;
};

/* All-zero is "not yet a mutex"; pthread_mutex_init makes it a free mutex. */
typedef struct {
    struct kernel_thread *owner;
    uint32_t locked;
    struct kernel_wait_queue waiters;
} pthread_mutex_t;

typedef struct {
    int32_t count;
    struct kernel_wait_queue waiters;
} sem_t;

#endif
