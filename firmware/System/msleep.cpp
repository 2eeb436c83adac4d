/* Millisecond sleep: one nanosleep of ms x 1,000,000 ns, a 32-bit product. */
#include "msleep.h"

#include <stdint.h>
#include <time.h>

namespace {
constexpr uint32_t kNsPorMs = 1000000u;
constexpr uint32_t kMayorIntervalo = 999999999u;   /* the largest tv_nsec the kernel accepts */
}  // namespace

void msleep(int ms) {
    struct timespec time;
    const uint32_t producto = static_cast<uint32_t>(ms) * kNsPorMs;
    time.tv_sec = 0;
    time.tv_nsec = static_cast<int32_t>(producto);
    /* A product the kernel would accept although ms is not 1..999: zero, or
       a wrapped value. Such an interval must never reach the kernel. */
    if ((ms < 1 || ms > 999) && producto <= kMayorIntervalo) return;
    (void)nanosleep(&time, NULL);
}
