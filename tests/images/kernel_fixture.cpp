/*
 * Kernel test fixture: a small application that exercises one kernel rule at
 * a time. The test picks the scenario in fx_scenario after power-on and reads
 * what happened from fx_trace (codes in the order they occurred) and the
 * other fx_ variables.
 */
#include <errno.h>
#include <pic32_periph.h>
#include <pic32mx340_sfr.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdlib.h>
#include <sys.h>
#include <time.h>

#include "System/malloc.h"
#include "fixture_start.h"

TESMAR_CONFIG_WORDS(0xFFF8FFD9u, 0xFF6DDEFBu)

extern "C" {
volatile int fx_scenario;
volatile unsigned fx_trace[64];
volatile int fx_trace_count;
volatile int fx_flag;
volatile unsigned fx_value;
volatile int fx_result[8];
volatile int fx_power_on_value = 7;   /* a static with an initial value */
volatile int fx_root_priority = 4;
volatile int fx_stop_clearing_watchdog;
}

namespace {

void trace(unsigned code) {
    Status s = i_disable();
    if (fx_trace_count < 64) fx_trace[fx_trace_count++] = code;
    i_restore(s);
}

sem_t sem;
pthread_mutex_t mutex;
int t2_posts;
volatile int nest_waiting, t2_nested, nest_done, lower_done;

/* Loops wait through a function call: every firmware loop has a hook point
   (a call or a register access) where virtual time advances. */
__attribute__((noinline)) int is_set(volatile int *v) { return *v; }

void tick_handler(uint_32 *) {
    if (fx_scenario == 3 && lower_done && !nest_done) {
        /* Level 1: the level-3 timer 2 interrupt nests inside this handler. */
        trace(0x300);
        nest_waiting = 1;
        while (!is_set(&t2_nested)) {
        }
        trace(0x301);
        nest_done = 1;
    }
    timer_tick(0);
    IFS0CLR = 0x10;
}

/* Timer 2, posting the semaphore or showing how levels nest. */
void t2_handler(uint_32 *) {
    trace(0x200);
    if (fx_scenario == 3) {
        if (nest_waiting && !nest_done) {
            t2_nested = 1;
        } else if (!lower_done) {
            /* Level 3 busy: the level-1 tick falls due but must wait. */
            while (!(IFS0 & 0x10)) {
            }
            trace(0x2FF);
            lower_done = 1;
        }
    }
    if (fx_scenario == 2 || fx_scenario == 4) {
        ++t2_posts;
        sem_post(&sem);
        trace(0x2EE);                  /* still in the handler after the post */
    }
    IFS0CLR = 0x100;
    if (fx_scenario == 2 && t2_posts >= 1) IEC0CLR = 0x100;
    if (fx_scenario == 4 && t2_posts >= 5) IEC0CLR = 0x100;
}

void start_timer2(unsigned period, unsigned level, isr_handler handler) {
    i_set_interrupt(8, handler, 0);
    T2CON = 0x0060;
    TMR2 = 0;
    PR2 = period;
    IFS0CLR = 0x100;
    IPC2CLR = 0x1F;
    IPC2SET = level << 2;
    IEC0SET = 0x100;
    T2CONSET = 0x8000;
}

THREAD high_waiter(void) {
    trace(0x100);
    sem_wait(&sem);
    trace(0x101);
    for (;;) sem_wait(&sem);
    return nullptr;
}

THREAD counter(void) {
    for (;;) {
        sem_wait(&sem);
        ++fx_result[0];
    }
    return nullptr;
}

/* Mutex hand-over: threads of priority P queue for a held mutex and trace 0x400 + P. */
template <unsigned Priority>
THREAD mutex_user(void) {
    pthread_mutex_lock(&mutex);
    trace(0x400 + Priority);
    return nullptr;
}

THREAD equal_a(void) {
    trace(0xA1);
    pthread_setprio(pthread_self(), 3);   /* same priority: goes behind equal_b */
    trace(0xA2);
    for (;;) nanosleep(nullptr, nullptr);
    return nullptr;
}

THREAD equal_b(void) {
    trace(0xB1);
    for (;;) {
        struct timespec t = {1, 0};
        nanosleep(&t, nullptr);
    }
    return nullptr;
}

THREAD sleeper(void) {
    static const int requested_ms[] = {1, 2, 3, 50, 999};
    for (int i = 0; i < 5; ++i) {
        struct timespec before, after;
        /* Start right after a tick so the rounding is visible. */
        clock_gettime(0, &before);
        do clock_gettime(0, &after); while (after.tv_nsec == before.tv_nsec && after.tv_sec == before.tv_sec);
        struct timespec t = {0, requested_ms[i] * 1000000};
        nanosleep(&t, nullptr);
        struct timespec woke;
        clock_gettime(0, &woke);
        fx_result[i] = static_cast<int>((woke.tv_sec - after.tv_sec) * 1000 + (woke.tv_nsec - after.tv_nsec) / 1000000);
    }
    struct timespec bad = {0, 1000000000};
    fx_result[5] = nanosleep(&bad, nullptr);
    fx_result[6] = errno;
    fx_flag = 1;
    /* A zero interval disarms the timer: this thread never wakes again. */
    fx_result[7] = 5;
    struct timespec zero = {0, 0};
    nanosleep(&zero, nullptr);
    fx_result[7] = 6;
    for (;;) sem_wait(&sem);
    return nullptr;
}

THREAD poller(void) {
    /* Polls RAM only: no kernel call, no register access. */
    while (!is_set(&fx_flag)) {
    }
    fx_result[0] = 1;
    for (;;) is_set(&fx_flag);
    return nullptr;
}

void t2_flag_handler(uint_32 *) {
    fx_flag = 1;
    IFS0CLR = 0x100;
    IEC0CLR = 0x100;
}

/* The largest block malloc gives now, in bytes (8-byte steps). */
int largest_block(void) {
    int low = 0, high = 16384;   /* low succeeds (or is 0), high fails */
    while (high - low > 1) {
        int mid = (low + high) / 2;
        void *p = malloc(static_cast<size_t>(mid));
        if (p != nullptr) {
            free(p);
            low = mid;
        } else {
            high = mid;
        }
    }
    return low;
}

void heap_scenario(void) {
    fx_result[0] = malloc(0) == nullptr;
    /* Larger than the free part, smaller than the whole heap. */
    const int largest = largest_block();
    fx_result[6] = largest;
    fx_result[1] = malloc(static_cast<size_t>(largest) + 1) == nullptr;
    free(nullptr);   /* changes nothing */
    fx_result[7] = largest_block();
    void *a = malloc(100);
    void *b = malloc(100);
    free(a);
    void *c = malloc(100);
    fx_result[2] = (a != nullptr) && (c == a);   /* the freed block is reused */
    free(b);
    free(c);
    unsigned blocks = 0;
    while (malloc(512) != nullptr) ++blocks;      /* exhaust the pool */
    fx_result[3] = static_cast<int>(blocks);
    fx_result[4] = malloc(512) == nullptr;
    free(nullptr);
    fx_result[5] = pthread_create(nullptr, nullptr, counter, nullptr);   /* no room: an error number */
}

THREAD root(void) {
    switch (fx_scenario) {
    case 1: {   /* equal priorities: create queues behind, setprio sends behind equals */
        pthread_t a, b;
        pthread_setprio(pthread_self(), 3);
        pthread_create(&a, nullptr, equal_a, nullptr);
        pthread_create(&b, nullptr, equal_b, nullptr);
        trace(0x01);   /* the creator keeps running */
        break;
    }
    case 2:     /* preemption at the outermost interrupt return */
    case 4: {   /* posts from a handler are counted */
        sem_init(&sem, 0, 0);
        pthread_t t;
        pthread_attr_t attr = {0, 6};
        pthread_create(&t, &attr, fx_scenario == 2 ? high_waiter : counter, nullptr);
        start_timer2(2000, 3, t2_handler);
        break;
    }
    case 3:     /* nesting by level */
        start_timer2(500, 3, t2_handler);
        break;
    case 5: {   /* mutex hand-over by priority, release by another thread */
        pthread_mutex_init(&mutex, nullptr);
        pthread_mutex_lock(&mutex);
        pthread_attr_t low = {0, 5}, high = {0, 7}, mid = {0, 6};
        pthread_t t;
        pthread_create(&t, &low, mutex_user<5>, nullptr);
        pthread_create(&t, &high, mutex_user<7>, nullptr);
        pthread_create(&t, &mid, mutex_user<6>, nullptr);
        trace(0x40);
        pthread_mutex_unlock(&mutex);   /* to the priority-7 waiter, which never releases */
        trace(0x41);
        pthread_mutex_unlock(&mutex);   /* a non-holder releases: to priority 6 */
        trace(0x42);
        pthread_mutex_unlock(&mutex);   /* to priority 5 */
        pthread_mutex_unlock(&mutex);   /* free now */
        pthread_mutex_unlock(&mutex);   /* releasing a free mutex changes nothing */
        pthread_mutex_lock(&mutex);     /* so this takes it at once */
        trace(0x43);
        fx_result[0] = 1;
        break;
    }
    case 6: {   /* sleeps in ticks */
        pthread_t t;
        pthread_create(&t, nullptr, sleeper, nullptr);
        break;
    }
    case 7: {   /* a poller that never calls the kernel still sees the interrupt */
        pthread_attr_t low = {0, 1};
        pthread_t t;
        pthread_create(&t, &low, poller, nullptr);
        struct timespec t10 = {0, 10000000};
        nanosleep(&t10, nullptr);   /* the poller runs meanwhile */
        fx_result[1] = 1;
        start_timer2(1250, 1, t2_flag_handler);
        break;
    }
    case 8:
        heap_scenario();
        break;
    case 11: {  /* an enabled source with no handler, at level 2 */
        static const struct {
            unsigned ifs, bits, ipc, ip;   /* IFS/IEC register 0 or 1, its bits; IPC register and IP shift */
        } sources[] = {{0, 1u << 8, 2, 2}, {0, 7u << 26, 6, 2}, {1, 7u << 8, 8, 2}};
        const auto &src = sources[fx_value];
        if (src.ipc == 2) IPC2SET = 2u << src.ip;
        else if (src.ipc == 6) IPC6SET = 2u << src.ip;
        else IPC8SET = 2u << src.ip;
        if (src.ifs == 0) {
            IFS0SET = src.bits;
            IEC0SET = src.bits;
        } else {
            IFS1SET = src.bits;
            IEC1SET = src.bits;
        }
        for (;;) {   /* the root goes on running: the board is not stuck in the handler */
            struct timespec t = {0, 10000000};
            nanosleep(&t, nullptr);
            ++fx_result[0];
        }
    }
    case 10: {  /* benchmark: a lowest-priority thread polls for ever */
        pthread_attr_t low = {0, 1};
        pthread_t t;
        pthread_create(&t, &low, poller, nullptr);
        break;
    }
    case 9:     /* watchdog: clear it for a while, then stop */
        fx_power_on_value = 99;
        WDTCONSET = 0x8000;
        for (;;) {
            if (!fx_stop_clearing_watchdog) WDTCONSET = 0x1;
            struct timespec t = {0, 100000000};
            nanosleep(&t, nullptr);
        }
    default:
        break;
    }
    for (;;) {
        struct timespec t = {0, 250000000};
        nanosleep(&t, nullptr);
    }
    return nullptr;
}

}  // namespace

ConfigTableStruct ConfigTable = {root, 900, 4};

int main() {
    ConfigTable.rootPriority = fx_root_priority;
    fixture_start(tick_handler);
    return 0;
}
