/*
 * Timing fixture: the service tick (System/timer) and millisecond sleep
 * (System/msleep) under a small application. The test picks the scenario in
 * fx_scenario after power-on and reads what happened from the fx_ variables.
 *
 * The port drivers' count-down steps UART1_int and UART2_int are stand-ins
 * here that record, on every call, who ran, whether T2IF was still set and
 * the divider's value. Calls of the kernel's nanosleep made by msleep are
 * observed through the linker's --wrap (tests/images/CMakeLists.txt).
 */
#include <errno.h>
#include <pic32mx340_sfr.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys.h>
#include <time.h>

#include "System/msleep.h"
#include "System/timer.h"
#include "System/uart1.h"
#include "System/uart2.h"
#include "fixture_start.h"

TESMAR_CONFIG_WORDS(0xFFF8FFD9u, 0xFF6DDEFBu)

enum {
    kScenarioServiceTick = 1,   /* service tick alone: no kernel tick */
    kScenarioSleeps = 2,        /* msleep cases, one after another */
    kScenarioTwoSleepers = 3,   /* two threads msleep(50) in one tick interval */
};

/* A service-tick record: who (1 = UART1_int, 2 = UART2_int) << 12,
   T2IF as read on entry << 8, divisorTimer on entry. */
#define FX_RECORD(who, t2if, divisor) (((who) << 12) | ((t2if) << 8) | (divisor))

extern "C" {
volatile int fx_scenario;
volatile unsigned fx_trace[512];
volatile int fx_trace_count;
volatile int fx_timer_started;
volatile unsigned fx_kernel_ticks;

/* Sleep cases: ms, and whether the call is made late in the tick interval. */
volatile int fx_case_ms[20] = {1,    2, 1, 2, 3, 50, 999, 999, 1000, 4294, -1, -3294,
                               0, 4295, -3295, 5000, -2147483647 - 1};
volatile int fx_case_late[20] = {0, 0, 1, 1, 0, 0, 0, 1};
volatile int fx_case_count = 17;
volatile int fx_case_ticks[20];      /* kernel ticks from the call to the return */
volatile int fx_case_errno[20];
volatile unsigned fx_case_tmr1[20];  /* TMR1 at the call: how far into the tick interval */
volatile int fx_case_kernel[20];     /* nanosleep calls made */
volatile int fx_case_nsec[20];       /* interval of the last one */
volatile int fx_cases_done;

volatile unsigned fx_a_call, fx_a_wake, fx_b_call, fx_b_wake;
volatile int fx_sleepers_done;
}

namespace {

volatile int nanosleep_calls;
volatile int nanosleep_nsec;
sem_t never;

void record(unsigned who) {
    const unsigned t2if = (IFS0 & 0x100u) ? 1u : 0u;
    if (fx_trace_count < 512) fx_trace[fx_trace_count++] = FX_RECORD(who, t2if, divisorTimer);
}

/* Loops wait through a function call: a hook point where time advances. */
__attribute__((noinline)) unsigned kernel_ticks() { return fx_kernel_ticks; }

void wait_for_tick_edge() {
    const unsigned t = kernel_ticks();
    while (kernel_ticks() == t) {
    }
}

/* Late in the interval: Timer 1 runs 0..1125 between kernel ticks. */
void wait_until_late() {
    while (TMR1 < 1000u) {
    }
}

void run_sleep_cases() {
    for (int i = 0; i < fx_case_count && i < 20; ++i) {
        wait_for_tick_edge();
        if (fx_case_late[i]) wait_until_late();
        const int calls_before = nanosleep_calls;
        nanosleep_nsec = -1;
        errno = 0;
        fx_case_tmr1[i] = TMR1;
        const unsigned before = kernel_ticks();
        msleep(fx_case_ms[i]);
        fx_case_ticks[i] = static_cast<int>(kernel_ticks() - before);
        fx_case_errno[i] = errno;
        fx_case_kernel[i] = nanosleep_calls - calls_before;
        fx_case_nsec[i] = nanosleep_nsec;
        fx_cases_done = i + 1;
    }
}

/* Sleeper N records the kernel tick of its call and of its wake-up. */
volatile unsigned *const sleeper_call[2] = {&fx_a_call, &fx_b_call};
volatile unsigned *const sleeper_wake[2] = {&fx_a_wake, &fx_b_wake};

template <int N>
THREAD sleeper(void) {
    *sleeper_call[N] = kernel_ticks();
    msleep(50);
    *sleeper_wake[N] = kernel_ticks();
    ++fx_sleepers_done;
    for (;;) sem_wait(&never);
    return nullptr;
}

THREAD root(void) {
    sem_init(&never, 0, 0);
    switch (fx_scenario) {
    case kScenarioServiceTick:
        inicializaTimer();
        fx_timer_started = 1;
        break;
    case kScenarioSleeps:
        run_sleep_cases();
        break;
    case kScenarioTwoSleepers: {
        pthread_attr_t higher = {0, 5};
        pthread_t t;
        wait_for_tick_edge();
        pthread_create(&t, &higher, sleeper<0>, nullptr);   /* runs at once, sleeps */
        wait_until_late();
        pthread_create(&t, &higher, sleeper<1>, nullptr);
        break;
    }
    default:
        break;
    }
    for (;;) sem_wait(&never);
    return nullptr;
}

}  // namespace

/* Stand-ins for the port drivers' service-tick steps. */
void UART1_int(void) { record(1); }
void UART2_int(void) { record(2); }

/* The kernel's nanosleep, as the linker hands msleep's calls to it. */
extern "C" int real_nanosleep(const struct timespec *, struct timespec *) __asm__(
    "__real_tesmar_fw_nanosleep");
extern "C" int wrap_nanosleep(const struct timespec *, struct timespec *) __asm__(
    "__wrap_tesmar_fw_nanosleep");
extern "C" int wrap_nanosleep(const struct timespec *interval, struct timespec *remaining) {
    ++nanosleep_calls;
    nanosleep_nsec = interval ? interval->tv_nsec : -1;
    return real_nanosleep(interval, remaining);
}

ConfigTableStruct ConfigTable = {root, 900, 4};

int main() {
    /* Scenario 1 leaves the kernel tick off: only the service tick interrupts. */
    fixture_start(fx_scenario == kScenarioServiceTick ? nullptr : fixture_kernel_tick);
    return 0;
}
