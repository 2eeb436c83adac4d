/*
 * Serial fixture: the board's start-up module (main, hw_init) and both port
 * drivers, under a small application that the tests drive.
 *
 * The test writes a command into fx_cmd and rings the doorbell: it raises the
 * core-timer interrupt flag, which no model on this board raises, and the
 * doorbell handler wakes the command thread at once, at an exact board time.
 * The fixture plays the service tick itself (Timer 2 set up as the firmware
 * does, UART1_int then UART2_int on every tick) so that these tests see the
 * drivers only.
 *
 * Threads: root (4) sets up, then spins for kSpin; commands (3) writes, masks
 * interrupts or spins, samples kernel time; the port-2 reader (2) loops on serHitU2
 * once started; the port-1 poller (1) polls serHitU1 while fx_read1 is set.
 */
#include <pic32mx340_sfr.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys.h>
#include <time.h>

#include "System/uart1.h"
#include "System/uart2.h"

/* The drivers' transmit counts, read to spot a writer that is about to block. */
extern volatile unsigned char charsTXU1;
extern volatile unsigned char charsTXU2;
extern volatile unsigned char charsRXU2;

extern "C" {
volatile int fx_cmd;                  /* the command the next doorbell runs */
volatile char fx_out[128];            /* bytes to write */
volatile int fx_out_len;
volatile int fx_out_done;             /* write calls returned */
volatile int fx_blocked_call;         /* 1-based: the first call that began with the ring full */
volatile int fx_hold_after;           /* after writing, keep interrupts masked until fx_unmask */
volatile int fx_unmask;
volatile int fx_masked;               /* 1 while the command thread has interrupts masked */
volatile int fx_busy;                 /* 1 while the command thread spins with interrupts on */
volatile int fx_cmd_count;            /* commands finished */
volatile int fx_read1;                /* the port-1 poller takes bytes while set */
volatile signed char fx_in1[64];
volatile int fx_in1_count;
volatile int fx_hit2[64];             /* serHitU2 results in order ... */
volatile unsigned fx_hit2_tick[64];   /* ... the service tick count when each returned ... */
volatile signed char fx_in2[64];      /* ... and the byte charInU2 gave after a 1 */
volatile int fx_hit2_count;
volatile int fx_take2;                /* bytes the reader takes after a 1, at most (0: one) */
volatile int fx_taken2[64];           /* ... and how many it took */
volatile unsigned fx_ticks;           /* service ticks so far */
volatile int fx_fresh[4];             /* before any traffic: serHitU1, charInU1, charInU2, RF1 */
volatile int fx_kernel_ms;
volatile int fx_spin_ticks;           /* kSpin: the root keeps the CPU for this many service ticks */
}

namespace {

enum Command { kWrite1 = 1, kWrite2 = 2, kMask = 3, kRaiseRf1 = 4, kStartReader2 = 5, kKernelTime = 6, kBusy = 7,
               kSpin = 8 };

constexpr uint32_t kRf1 = 1u << 1;
constexpr uint32_t kCoreTimerFlag = 1u << 0;   /* IFS0 / IEC0: the doorbell */
constexpr uint32_t kCoreTimerIP = 0x1C;        /* IPC0<4:2> */
constexpr uint32_t kCoreTimerLevel2 = 0x08;
constexpr uint32_t kT2IF = 1u << 8;
constexpr int kRingPlaces = 32;
constexpr int kRecords = 64;

sem_t doorbell;
sem_t reader2_go;
sem_t spin_go;

/* Loops wait through a function call: every firmware loop needs a hook point. */
__attribute__((noinline)) int is_set(volatile int *v) { return *v; }

void service_tick(uint_32 *) {
    UART1_int();
    UART2_int();
    ++fx_ticks;
    IFS0CLR = kT2IF;
}

__attribute__((noinline)) unsigned service_ticks(void) { return fx_ticks; }

/* kSpin is served by the root, more urgent than every other thread: it can
   cut into whatever the command thread is doing at the moment it is rung. */
void ring_doorbell(uint_32 *) {
    IFS0CLR = kCoreTimerFlag;
    if (fx_cmd == kSpin) {
        fx_cmd = 0;
        sem_post(&spin_go);
    } else {
        sem_post(&doorbell);
    }
}

void start_service_tick(void) {
    i_set_interrupt(8, service_tick, 0);
    T2CON = 0x0060;
    TMR2 = 0;
    PR2 = 1250;
    T2CONSET = 0x8000;
    IFS0CLR = kT2IF;
    IPC2CLR = 0x1F;
    IPC2SET = 0x04;
    IEC0SET = kT2IF;
}

void hold_interrupts_off(void) {
    Status s = i_disable();
    fx_masked = 1;
    while (!is_set(&fx_unmask)) {
    }
    fx_unmask = 0;
    fx_masked = 0;
    i_restore(s);
}

void write_port(int port) {
    for (int i = fx_out_done; i < fx_out_len; ++i) {
        int waiting = port == 1 ? charsTXU1 : charsTXU2;
        if (waiting == kRingPlaces && fx_blocked_call == 0) fx_blocked_call = i + 1;
        if (port == 1) charOutU1(fx_out[i]);
        else charOutU2(fx_out[i]);
        fx_out_done = i + 1;
    }
    if (fx_hold_after) hold_interrupts_off();
}

THREAD commands(void) {
    for (;;) {
        sem_wait(&doorbell);
        switch (fx_cmd) {
        case kWrite1: write_port(1); break;
        case kWrite2: write_port(2); break;
        case kMask: hold_interrupts_off(); break;
        case kRaiseRf1: LATFSET = kRf1; break;
        case kStartReader2: sem_post(&reader2_go); break;
        case kBusy:
            /* Keeps the CPU from the less urgent threads; interrupts still come. */
            fx_busy = 1;
            while (!is_set(&fx_unmask)) {
            }
            fx_unmask = 0;
            fx_busy = 0;
            break;
        case kKernelTime: {
            struct timespec now;
            clock_gettime(0, &now);
            fx_kernel_ms = now.tv_sec * 1000 + now.tv_nsec / 1000000;
            break;
        }
        default: break;
        }
        ++fx_cmd_count;
    }
    return nullptr;
}

THREAD reader2(void) {
    sem_wait(&reader2_go);
    for (;;) {
        char hit = serHitU2();
        char c = hit ? charInU2() : 0;
        int taken = hit ? 1 : 0;
        while (hit && taken < fx_take2 && charsRXU2 > 0) {
            (void)charInU2();
            ++taken;
        }
        int i = fx_hit2_count;
        if (i < kRecords) {
            fx_taken2[i] = taken;
            fx_hit2[i] = hit;
            fx_hit2_tick[i] = fx_ticks;
            fx_in2[i] = static_cast<signed char>(c);
            fx_hit2_count = i + 1;
        }
    }
    return nullptr;
}

THREAD poller1(void) {
    for (;;) {
        if (is_set(&fx_read1) && serHitU1()) {
            char c = charInU1();
            if (fx_in1_count < kRecords) fx_in1[fx_in1_count++] = static_cast<signed char>(c);
        }
    }
    return nullptr;
}

THREAD root(void) {
    fx_fresh[0] = serHitU1();
    fx_fresh[1] = charInU1();
    fx_fresh[2] = charInU2();
    fx_fresh[3] = (LATF & kRf1) != 0;

    sem_init(&doorbell, 0, 0);
    sem_init(&reader2_go, 0, 0);
    sem_init(&spin_go, 0, 0);
    start_service_tick();
    i_set_interrupt(0, ring_doorbell, 0);
    IFS0CLR = kCoreTimerFlag;
    IPC0CLR = kCoreTimerIP;
    IPC0SET = kCoreTimerLevel2;
    IEC0SET = kCoreTimerFlag;

    pthread_t t;
    pthread_attr_t at3 = {0, 3}, at2 = {0, 2}, at1 = {0, 1};
    pthread_create(&t, &at3, commands, nullptr);
    pthread_create(&t, &at2, reader2, nullptr);
    pthread_create(&t, &at1, poller1, nullptr);
    for (;;) {
        sem_wait(&spin_go);
        const unsigned until = service_ticks() + static_cast<unsigned>(fx_spin_ticks);
        while (service_ticks() < until) {
        }
    }
    return nullptr;
}

}  // namespace

ConfigTableStruct ConfigTable = {root, 900, 4};
