/*
 * Our RTOS kernel: priority-preemptive threads without time slicing, mutexes,
 * counting semaphores, tick-based sleeping and the interrupt table (memory
 * pools: pools.cpp). Portable: everything CPU- or chip-specific goes through
 * port.h.
 *
 * Scheduling rules
 *   - Priorities 1..16 (larger is more urgent); the idle thread alone has 0.
 *   - The running thread is the head of the ready queue of its priority; a
 *     thread that becomes ready goes to the back of its queue. Equal
 *     priorities therefore run in the order they became ready, and a thread
 *     keeps the CPU until it blocks, lowers itself or a more urgent thread
 *     becomes ready.
 *   - A thread made ready from an interrupt handler runs when the outermost
 *     handler returns (kernel_interrupt_exit).
 *   - Wait queues are ordered by priority, first come first within one.
 *
 * Every entry point masks interrupts around its list work; the kernel's own
 * data is touched nowhere else.
 */
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdlib.h>
#include <string.h>
#include <sys.h>
#include <time.h>

#include "kernel_internal.h"
#include "kernel_masking.h"
#include "port.h"

int errno;
int pthreadStackFill;
int _isrStackFill;
/* The idle thread's stack, by name for the chip build's stack report. */
extern "C" __attribute__((used)) const uint32_t kernel_idle_stack_bytes = 512;

namespace {

constexpr int kLevels = PTHREAD_PRIO_MAX + 1; /* 0 = idle .. 16 */
constexpr int kVectors = PORT_INTERRUPT_VECTORS;
constexpr int kMaxThreads = KERNEL_MAX_THREADS;
constexpr uint8_t kStackFillByte = KERNEL_STACK_FILL;

enum ThreadState {
    kReady = THREAD_STATE_READY,
    kBlocked = THREAD_STATE_BLOCKED,
    kSleeping = THREAD_STATE_SLEEPING,
    kEnded = THREAD_STATE_ENDED
};

} // namespace

/* A pointer in an 8-byte slot: thread records, which the kernel takes from
   the heap, then have the same size and layout on the 32-bit chip and the
   64-bit host, so the heap figures of the board are the chip's. */
#define KERNEL_POINTER(declaration, name) \
    union {                               \
        declaration;                      \
        uint64_t name##_slot;             \
    }

struct kernel_thread {
    KERNEL_POINTER(kernel_thread *next, next);             /* ready queue or wait queue */
    KERNEL_POINTER(kernel_thread *sleep_next, sleep_next); /* sleep list */
    KERNEL_POINTER(THREAD (*entry)(void), entry);
    KERNEL_POINTER(uint8_t *stack, stack);                 /* the thread's stack block from the heap */
    uint32_t stack_size;
    uint32_t wake_tick;
    int priority;
    int state;
    int context;
    int index;
};
/* The layout a debugger (and the board) reads from chip RAM. */
static_assert(sizeof(kernel_thread) == THREAD_RECORD_BYTES, "thread records take 56 bytes of the heap on every build");
static_assert(offsetof(kernel_thread, next) == THREAD_RECORD_NEXT, "thread record: next");
static_assert(offsetof(kernel_thread, sleep_next) == THREAD_RECORD_SLEEP_NEXT, "thread record: sleep_next");
static_assert(offsetof(kernel_thread, entry) == THREAD_RECORD_ENTRY, "thread record: entry");
static_assert(offsetof(kernel_thread, stack) == THREAD_RECORD_STACK, "thread record: stack");
static_assert(offsetof(kernel_thread, stack_size) == THREAD_RECORD_STACK_SIZE, "thread record: stack_size");
static_assert(offsetof(kernel_thread, wake_tick) == THREAD_RECORD_WAKE_TICK, "thread record: wake_tick");
static_assert(offsetof(kernel_thread, priority) == THREAD_RECORD_PRIORITY, "thread record: priority");
static_assert(offsetof(kernel_thread, state) == THREAD_RECORD_STATE, "thread record: state");
static_assert(offsetof(kernel_thread, context) == THREAD_RECORD_CONTEXT, "thread record: context");
static_assert(offsetof(kernel_thread, index) == THREAD_RECORD_INDEX, "thread record: index");

/* Thread records in creation order (0 = idle) and the interrupt stack, by
   name so that a debugger or the board reads them from RAM. */
kernel_thread *kernel_threads[KERNEL_MAX_THREADS];
int kernel_thread_count;
uint8_t kernel_isr_stack[KERNEL_ISR_STACK_BYTES];

namespace {

struct ReadyQueue {
    kernel_thread *head;
    kernel_thread *tail;
};

struct IsrEntry {
    isr_handler handler;
    uint_32 arg;
};

ReadyQueue ready[kLevels];
kernel_thread *current;
kernel_thread *sleepers;          /* ordered by wake tick, first come within one */
uint32_t ticks;
uint32_t tick_ns = 10000000;      /* until clock_init: 10 ms */
uint32_t ticks_per_second = 100;  /* 1e9 / tick_ns, kept with it */
int isr_nesting;
int resched_pending;
uint32_t default_stack = PTHREAD_DEFAULT_STACK;
IsrEntry isr_table[kVectors];

/* ---- queues ---- */

void ready_append(kernel_thread *t) {
    ReadyQueue &q = ready[t->priority];
    t->next = nullptr;
    if (q.tail) q.tail->next = t; else q.head = t;
    q.tail = t;
    t->state = kReady;
}

void ready_remove(kernel_thread *t) {
    ReadyQueue &q = ready[t->priority];
    kernel_thread *prev = nullptr;
    for (kernel_thread *p = q.head; p; prev = p, p = p->next) {
        if (p != t) continue;
        if (prev) prev->next = p->next; else q.head = p->next;
        if (q.tail == p) q.tail = prev;
        p->next = nullptr;
        return;
    }
}

kernel_thread *most_urgent_ready(void) {
    for (int level = PTHREAD_PRIO_MAX; level >= 0; --level)
        if (ready[level].head) return ready[level].head;
    return nullptr;
}

void wait_insert(kernel_wait_queue *q, kernel_thread *t) {
    kernel_thread **link = &q->head;
    while (*link && (*link)->priority >= t->priority) link = &(*link)->next;
    t->next = *link;
    *link = t;
}

kernel_thread *wait_pop(kernel_wait_queue *q) {
    kernel_thread *t = q->head;
    if (t) {
        q->head = t->next;
        t->next = nullptr;
    }
    return t;
}

/* ---- switching ---- */

/* Run the most urgent ready thread if it is not the running one. Interrupts
   masked. The switching helpers are inlined: each frame they would add sits
   under every blocked thread's stack. */
__attribute__((always_inline)) inline void schedule(void) {
    kernel_thread *next = most_urgent_ready();
    if (next == nullptr || next == current) return;
    current = next;
    port_context_switch(next->context);
}

/* A thread became ready: switch now from a thread, or at the outermost
   interrupt return from a handler. Interrupts masked. */
__attribute__((always_inline)) inline void make_ready(kernel_thread *t) {
    ready_append(t);
    if (current && t->priority > current->priority) {
        if (isr_nesting > 0) resched_pending = 1;
        else schedule();
    }
}

/* The running thread leaves the ready queues (for a wait queue, if given)
   and the next one runs. Interrupts masked. */
__attribute__((always_inline)) inline void block_current(int state, kernel_wait_queue *queue = nullptr) {
    kernel_thread *self = current;
    ready_remove(self);
    self->state = state;
    if (queue) wait_insert(queue, self);
    schedule();
}

void thread_start(void *record) {
    static_cast<kernel_thread *>(record)->entry();
    kernel_thread_exit(record);
}

void halt(const char *why) {
    port_event(PORT_EVENT_HALT, 0, 0, why);
    port_set_status(port_status() & ~PORT_STATUS_IE);
    for (;;) port_wait();
}

kernel_thread *new_thread(THREAD (*entry)(void), uint32_t stack_size, int priority) {
    if (kernel_thread_count >= kMaxThreads) return nullptr;
    kernel_thread *t = static_cast<kernel_thread *>(malloc(sizeof(kernel_thread)));
    if (t == nullptr) return nullptr;
    uint8_t *stack = static_cast<uint8_t *>(malloc(stack_size));
    if (stack == nullptr) {
        free(t);
        return nullptr;
    }
    memset(t, 0, sizeof *t);
    if (pthreadStackFill) memset(stack, kStackFillByte, stack_size);
    t->entry = entry;
    t->stack = stack;
    t->stack_size = stack_size;
    t->priority = priority;
    t->index = kernel_thread_count;
    t->context = port_context_create(thread_start, t, reinterpret_cast<const void *>(entry), stack, stack_size);
    kernel_threads[kernel_thread_count++] = t;
    port_event(PORT_EVENT_THREAD_CREATED, static_cast<uint32_t>(t->index), static_cast<uint32_t>(priority), nullptr);
    return t;
}

} // namespace

/* Thread entries never return; one that does simply ends. */
void kernel_thread_exit(void *record) {
    kernel_thread *self = static_cast<kernel_thread *>(record);
    Status s = mask();
    ready_remove(self);
    self->state = kEnded;
    schedule();
    unmask(s);
    for (;;) port_wait();
}

/* The idle thread (named, so that reports show it). */
THREAD kernel_idle(void) {
    for (;;) port_wait();
    return nullptr;
}

namespace {

void default_handler(uint_32 *) {
    /* An interrupt nobody claimed: switch its sources off, so that it cannot
       be taken again and again, and tell the board. */
    uint32_t level;
    uint32_t vector = port_interrupt_taken(&level);
    uint32_t first_source = port_interrupt_switch_off(vector);
    port_event(PORT_EVENT_UNHANDLED_IRQ, vector, first_source, nullptr);
}

uint32_t stack_high_water(const uint8_t *stack, uint32_t size) {
    uint32_t untouched = 0;
    while (untouched < size && stack[untouched] == kStackFillByte) ++untouched;
    return size - untouched;
}

} // namespace

/* ================= interrupts ================= */

void _isr_init(void) {
    port_kernel_call(PORT_KCALL_INTERRUPT);
    if (_isrStackFill) memset(kernel_isr_stack, kStackFillByte, sizeof kernel_isr_stack);
    for (int v = 0; v < kVectors; ++v) isr_table[v] = {default_handler, 0};
}

int i_set_interrupt(int vector, isr_handler handler, uint_32 arg) {
    port_kernel_call(PORT_KCALL_INTERRUPT);
    if (vector < 0 || vector >= kVectors || handler == nullptr) return -1;
    Status s = mask();
    isr_table[vector] = {handler, arg};
    unmask(s);
    return 0;
}

Status i_disable(void) {
    port_kernel_call(PORT_KCALL_PURE);
    return mask();
}

void i_restore(Status previous) {
    port_kernel_call(PORT_KCALL_PURE);
    unmask(previous);
}

void kernel_interrupt_entry(void) {
    uint32_t level;
    uint32_t vector = port_interrupt_taken(&level);
    uint32_t entry_status = port_status();
    ++isr_nesting;
    /* Raise the level to the source's and leave exception level, so that only
       a more urgent level can interrupt this handler. */
    port_set_status((entry_status & ~(PORT_STATUS_IPL_MASK | PORT_STATUS_EXL)) |
                    (level << PORT_STATUS_IPL_SHIFT) | PORT_STATUS_IE);
    IsrEntry e = vector < static_cast<uint32_t>(kVectors) ? isr_table[vector] : IsrEntry{default_handler, 0};
    e.handler(reinterpret_cast<uint_32 *>(static_cast<uintptr_t>(e.arg)));
    port_set_status(entry_status);
    --isr_nesting;
}

void kernel_interrupt_exit(void) {
    if (!resched_pending) return;
    Status s = mask();
    resched_pending = 0;
    schedule();
    unmask(s);
}

/* ================= threads ================= */

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, THREAD (*entry)(void), void *) {
    port_kernel_call(PORT_KCALL_THREAD);
    if (entry == nullptr) return EINVAL;
    uint32_t stack = (attr && attr->stacksize) ? attr->stacksize : default_stack;
    int priority = (attr && attr->priority) ? attr->priority : (current ? current->priority : 1);
    if (priority < PTHREAD_PRIO_MIN || priority > PTHREAD_PRIO_MAX) return EINVAL;
    Status s = mask();
    kernel_thread *t = new_thread(entry, stack, priority);
    if (t == nullptr) {
        unmask(s);
        return ENOMEM;
    }
    if (thread) *thread = t;
    make_ready(t);
    unmask(s);
    return 0;
}

pthread_t pthread_self(void) {
    port_kernel_call(PORT_KCALL_PURE);
    return current;
}

int pthread_setprio(pthread_t thread, int priority) {
    port_kernel_call(PORT_KCALL_THREAD);
    if (thread == nullptr || priority < PTHREAD_PRIO_MIN || priority > PTHREAD_PRIO_MAX) return EINVAL;
    Status s = mask();
    if (thread->state == kReady) {
        ready_remove(thread);
        thread->priority = priority;
        ready_append(thread);
    } else {
        /* A waiting thread keeps its place in its wait queue; only its level changes. */
        thread->priority = priority;
    }
    port_event(PORT_EVENT_THREAD_PRIORITY, static_cast<uint32_t>(thread->index), static_cast<uint32_t>(priority), nullptr);
    if (isr_nesting > 0) resched_pending = 1;
    else schedule();
    unmask(s);
    return 0;
}

int pthread_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *) {
    port_kernel_call(PORT_KCALL_SYNC);
    if (mutex == nullptr) return EINVAL;
    Status s = mask();
    mutex->owner = nullptr;
    mutex->locked = 0;
    mutex->waiters.head = nullptr;
    unmask(s);
    return 0;
}

int pthread_mutex_lock(pthread_mutex_t *mutex) {
    port_kernel_call(PORT_KCALL_SYNC);
    if (mutex == nullptr) return EINVAL;
    Status s = mask();
    if (!mutex->locked) {
        mutex->locked = 1;
        mutex->owner = current;
    } else {
        /* Held, even by the caller: wait until a release hands it over. */
        block_current(kBlocked, &mutex->waiters);
    }
    unmask(s);
    return 0;
}

int pthread_mutex_unlock(pthread_mutex_t *mutex) {
    port_kernel_call(PORT_KCALL_SYNC);
    if (mutex == nullptr) return EINVAL;
    Status s = mask();
    if (mutex->locked) {
        kernel_thread *next = wait_pop(&mutex->waiters);
        if (next) {
            mutex->owner = next;       /* handed over: stays locked */
            make_ready(next);
        } else {
            mutex->locked = 0;
            mutex->owner = nullptr;
        }
    }
    unmask(s);
    return 0;
}

int sem_init(sem_t *sem, int, unsigned int value) {
    port_kernel_call(PORT_KCALL_SYNC);
    if (sem == nullptr || value > 0x7FFFFFFFu) return -1;
    Status s = mask();
    sem->count = static_cast<int32_t>(value);
    unmask(s);
    return 0;
}

int sem_wait(sem_t *sem) {
    port_kernel_call(PORT_KCALL_SYNC);
    if (sem == nullptr) return -1;
    Status s = mask();
    if (sem->count > 0) {
        --sem->count;
    } else {
        block_current(kBlocked, &sem->waiters);
    }
    unmask(s);
    return 0;
}

int sem_post(sem_t *sem) {
    port_kernel_call(PORT_KCALL_SYNC);
    if (sem == nullptr) return -1;
    Status s = mask();
    kernel_thread *t = wait_pop(&sem->waiters);
    if (t) make_ready(t);
    else ++sem->count;
    unmask(s);
    return 0;
}

/* ================= time ================= */

int clock_init(clockid_t clock, const struct timespec *tick) {
    port_kernel_call(PORT_KCALL_TIME);
    if (clock != 0 || tick == nullptr || tick->tv_sec != 0 || tick->tv_nsec <= 0 ||
        tick->tv_nsec > 1000000000) {
        errno = EINVAL;
        return -1;
    }
    tick_ns = static_cast<uint32_t>(tick->tv_nsec);
    ticks_per_second = 1000000000u / tick_ns;
    port_event(PORT_EVENT_CLOCK_INIT, static_cast<uint32_t>(clock), tick_ns, nullptr);
    return 0;
}

int clock_gettime(clockid_t clock, struct timespec *now) {
    port_kernel_call(PORT_KCALL_PURE);
    if (clock != 0 || now == nullptr) {
        errno = EINVAL;
        return -1;
    }
    uint32_t t = ticks;   /* one aligned word: read at once, no masking needed */
    /* ticks * tick_ns without 64-bit arithmetic: split at whole seconds. */
    uint32_t sec = ticks_per_second ? t / ticks_per_second : t;
    uint32_t rest = ticks_per_second ? t % ticks_per_second : 0;
    now->tv_sec = static_cast<int32_t>(sec);
    now->tv_nsec = static_cast<int32_t>(rest * tick_ns);
    return 0;
}

int nanosleep(const struct timespec *interval, struct timespec *remaining) {
    port_kernel_call(PORT_KCALL_TIME);
    if (remaining) {
        remaining->tv_sec = 0;
        remaining->tv_nsec = 0;
    }
    if (interval == nullptr || static_cast<uint32_t>(interval->tv_nsec) > 999999999u || interval->tv_sec < 0) {
        errno = EINVAL;
        return -1;
    }
    /* Ticks to wait: ceil(interval / tick), in 32 bits. */
    uint32_t nsec = static_cast<uint32_t>(interval->tv_nsec);
    uint32_t wait = nsec / tick_ns + (nsec % tick_ns ? 1u : 0u);
    uint32_t sec = static_cast<uint32_t>(interval->tv_sec);
    if (sec) wait += (sec > 0xFFFFFFFFu / ticks_per_second / 2) ? 0x7FFFFFFFu : sec * ticks_per_second;
    Status s = mask();
    kernel_thread *self = current;
    if (wait == 0) {
        /* A zero interval disarms the thread's timer: nothing will ever wake
           it. A fault, so the board is told. */
        port_event(PORT_EVENT_WARNING, static_cast<uint32_t>(self->index), 0,
                   "nanosleep with a zero interval: timer disarmed, the thread never wakes");
        block_current(kSleeping);
        unmask(s);
        return 0;
    }
    self->wake_tick = ticks + wait;
    kernel_thread **link = &sleepers;
    while (*link && static_cast<int32_t>((*link)->wake_tick - self->wake_tick) <= 0) link = &(*link)->sleep_next;
    self->sleep_next = *link;
    *link = self;
    block_current(kSleeping);
    unmask(s);
    return 0;
}

void timer_tick(int) {
    port_kernel_call(PORT_KCALL_TIME);
    Status s = mask();
    ++ticks;
    while (sleepers && static_cast<int32_t>(ticks - sleepers->wake_tick) >= 0) {
        kernel_thread *t = sleepers;
        sleepers = t->sleep_next;
        t->sleep_next = nullptr;
        make_ready(t);
    }
    unmask(s);
}

/* ================= start ================= */

void Nano_Start(void) {
    port_kernel_call(PORT_KCALL_THREAD);
    mask();
    default_stack = PTHREAD_DEFAULT_STACK;
    kernel_thread *idle = new_thread(kernel_idle, kernel_idle_stack_bytes, 0);
    if (idle == nullptr) halt("no room in the heap for the idle thread");
    ready_append(idle);
    int priority = ConfigTable.rootPriority;
    if (priority < PTHREAD_PRIO_MIN || priority > PTHREAD_PRIO_MAX) halt("root thread priority outside 1..16");
    if (ConfigTable.rootStartRoutine == nullptr) halt("no root thread entry");
    kernel_thread *root = new_thread(ConfigTable.rootStartRoutine, ConfigTable.rootStackSize, priority);
    if (root == nullptr) halt("no room in the heap for the root thread");
    ready_append(root);
    port_event(PORT_EVENT_KERNEL_START, 0, 0, nullptr);
    current = root;
    port_context_switch(root->context);
    /* The start-up context is never resumed. */
    halt("start-up context resumed");
}

/* ================= reporting ================= */

int kernel_thread_report(int index, struct kernel_thread_report *out) {
    if (index < 0 || index >= kernel_thread_count || out == nullptr) return 0;
    const kernel_thread *t = kernel_threads[index];
    out->entry = reinterpret_cast<const void *>(t->entry);
    out->priority = static_cast<uint32_t>(t->priority);
    out->stack_size = t->stack_size;
    out->stack_used = pthreadStackFill ? stack_high_water(t->stack, t->stack_size) : 0;
    out->context = t->context;
    out->state = t->state;
    return 1;
}
