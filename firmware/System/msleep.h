/*
 * Millisecond sleep for threads, on the kernel's nanosleep. Kernel time
 * advances 2 ms per kernel tick, so msleep(ms) ends on the ceil(ms / 2)-th
 * kernel tick after the call's last tick: msleep(1) and msleep(2) end at the
 * first tick after the call.
 *
 * ms from 1 to 999. Anything else returns at once without sleeping:
 *   - 1000 to 4294 and -3294 to -1: ms x 1,000,000 as a 32-bit number is above
 *     999,999,999 and the kernel refuses the interval (errno EINVAL).
 *   - 0, above 4294 and below -3294: the 32-bit product is 0 or wraps back to
 *     999,999,999 or less. The kernel would take a wrapped product as a short,
 *     wrong sleep and a zero interval as an order to disarm the thread's
 *     timer, so msleep does not call the kernel at all.
 * Not for interrupt handlers.
 */
#ifndef SYSTEM_MSLEEP_H
#define SYSTEM_MSLEEP_H

void msleep(int ms);

#endif
