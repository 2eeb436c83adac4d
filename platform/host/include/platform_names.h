/*
 * Host build only, forced into every translation unit that runs on the
 * simulated chip (firmware, kernel, peripheral library).
 *
 * The firmware defines or uses names that the host's C library and program
 * also own: main, malloc, free, the pthread and semaphore calls, nanosleep,
 * timespec, errno. Renaming them here keeps the two apart: inside the image
 * they are the firmware's and our kernel's; the simulator and the tests keep
 * the host's real allocator and threads.
 */
#ifndef TESMAR_PLATFORM_NAMES_H
#define TESMAR_PLATFORM_NAMES_H

#define main tesmar_fw_main
#define malloc tesmar_fw_malloc
#define free tesmar_fw_free
#define errno tesmar_fw_errno
#define timespec tesmar_fw_timespec
#define nanosleep tesmar_fw_nanosleep
#define clock_gettime tesmar_fw_clock_gettime
#define clockid_t tesmar_fw_clockid_t
#define pthread_t tesmar_fw_pthread_t
#define pthread_attr_t tesmar_fw_pthread_attr_t
#define pthread_mutex_t tesmar_fw_pthread_mutex_t
#define pthread_mutexattr_t tesmar_fw_pthread_mutexattr_t
#define pthread_create tesmar_fw_pthread_create
#define pthread_self tesmar_fw_pthread_self
#define pthread_setprio tesmar_fw_pthread_setprio
#define pthread_mutex_init tesmar_fw_pthread_mutex_init
#define pthread_mutex_lock tesmar_fw_pthread_mutex_lock
#define pthread_mutex_unlock tesmar_fw_pthread_mutex_unlock
#define sem_t tesmar_fw_sem_t
#define sem_init tesmar_fw_sem_init
#define sem_wait tesmar_fw_sem_wait
#define sem_post tesmar_fw_sem_post

#endif
