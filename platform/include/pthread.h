/* Kernel threads and mutexes. Priorities 1..16, larger is more urgent; 0 is the idle thread's. */
#ifndef TESMAR_PTHREAD_H
#define TESMAR_PTHREAD_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PTHREAD_PRIO_MIN 1
#define PTHREAD_PRIO_MAX 16
#define PTHREAD_DEFAULT_STACK 512u

/* [thread] New thread running entry(arg). Without attributes: the default
   stack (512 bytes from the heap) and the creator's priority, queued behind
   the ready threads of that priority. 0, or an error number (ENOMEM). */
int pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                   THREAD (*entry)(void), void *arg);
/* [thread] The calling thread. */
pthread_t pthread_self(void);
/* [thread] New priority 1..16 (else EINVAL, nothing changes); the thread goes
   behind the ready threads of its new priority and the most urgent ready
   thread runs. */
int pthread_setprio(pthread_t thread, int priority);

/* [thread] A free mutex. */
int pthread_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attr);
/* [thread] Returns holding the mutex. A held mutex makes the caller wait, the
   holder included. */
int pthread_mutex_lock(pthread_mutex_t *mutex);
/* [any thread] Any thread may release. With waiters the mutex passes to the
   most urgent (first come within a priority); releasing a free mutex leaves
   it free. */
int pthread_mutex_unlock(pthread_mutex_t *mutex);

#ifdef __cplusplus
}
#endif

#endif
