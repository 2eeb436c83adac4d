/* Kernel counting semaphores. */
#ifndef TESMAR_SEMAPHORE_H
#define TESMAR_SEMAPHORE_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* [thread] Set the count; waiters, if any, stay queued. 0, or -1 for a negative value. */
int sem_init(sem_t *sem, int pshared, unsigned int value);
/* [thread] Take one; blocks while the count is 0. */
int sem_wait(sem_t *sem);
/* [any] Wake the most urgent waiter or add one. From an interrupt handler the
   woken thread runs when the outermost handler returns. */
int sem_post(sem_t *sem);

#ifdef __cplusplus
}
#endif

#endif
