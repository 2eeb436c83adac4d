/* Kernel time. */
#ifndef TESMAR_TIME_H
#define TESMAR_TIME_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct timespec {
    int32_t tv_sec;
    int32_t tv_nsec;
};

#define CLOCK_REALTIME 0

/* [start-up] Tick length of clock 0: tv_sec 0 and tv_nsec at most 1e9. 0, else -1 and errno EINVAL. */
int clock_init(clockid_t clock, const struct timespec *tick);
/* [any] Kernel time: ticks so far times the tick length. 0, else -1 and errno EINVAL. */
int clock_gettime(clockid_t clock, struct timespec *now);
/* [thread] Sleep until the first tick at which kernel time has reached the time
   of the last tick before the call plus the interval. tv_nsec read as unsigned
   above 999,999,999: -1 with errno EINVAL at once. A zero interval returns at once. */
int nanosleep(const struct timespec *interval, struct timespec *remaining);

#ifdef __cplusplus
}
#endif

#endif
