/*
 * Output fixture: the port output front-ends (System/volcadoU1, volcadoU2)
 * and the formatter under a small application, with stand-ins for the port
 * drivers' charOutU1 / charOutU2 that record every byte. The test picks the
 * scenario in fx_scenario after power-on and reads fx_trace.
 *
 * fx_trace holds, in order: 0x100 | byte for a byte queued on port 1,
 * 0x200 | byte on port 2, and the kernel calls of the module under test on
 * mut_volcadoU2 (kInit, kLock, kUnlock; 0x10 added when the call was for
 * another mutex), observed through the linker's --wrap
 * (tests/images/CMakeLists.txt).
 */
#include <pthread.h>
#include <semaphore.h>
#include <sys.h>
#include <time.h>

#include "System/uart1.h"
#include "System/uart2.h"
#include "System/volcadoU1.h"
#include "System/volcadoU2.h"
#include "fixture_start.h"

TESMAR_CONFIG_WORDS(0xFFF8FFD9u, 0xFF6DDEFBu)

enum {
    kScenarioMutex = 1,        /* three volcadoU2 messages from one thread */
    kScenarioFrontEnds = 2,    /* the single-character and string functions */
    kScenarioTwoWriters = 3,   /* two threads write 40-byte messages at once */
};

constexpr unsigned kInit = 0x1000, kLock = 0x2000, kUnlock = 0x3000, kOtherMutex = 0x10;

/* How each of the two writers prints (kScenarioTwoWriters). */
enum { kByVolcadoU1 = 0, kByVolcadoU2 = 1, kByPutsU1 = 2, kByPutsU2 = 3 };

extern "C" {
volatile int fx_scenario;
volatile unsigned fx_trace[1024];
volatile int fx_trace_count;
volatile int fx_writer_kind[2];
/* Bytes a writer queues before the stand-in blocks it for a kernel tick, as
   a full transmit ring would. */
volatile int fx_block_every = 8;
volatile int fx_done;
volatile unsigned fx_kernel_ticks;
}

namespace {

sem_t never;
int queued[2];

void trace(unsigned code) {
    Status s = i_disable();
    if (fx_trace_count < 1024) fx_trace[fx_trace_count++] = code;
    i_restore(s);
}

void queue(int port, char c) {
    trace((port == 1 ? 0x100u : 0x200u) | static_cast<unsigned char>(c));
    if (fx_block_every > 0 && ++queued[port - 1] % fx_block_every == 0) {
        struct timespec one_tick = {0, 2000000};
        nanosleep(&one_tick, nullptr);
    }
}

const char kMessageA[] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";   /* 40 bytes */
const char kMessageB[] = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";

void write_message(int kind, const char *text) {
    switch (kind) {
    case kByVolcadoU1: volcadoU1("%s", text); break;
    case kByVolcadoU2: volcadoU2("%s", text); break;
    case kByPutsU1: putsU1(text); break;
    default: putsU2(text); break;
    }
}

const char *const kMessages[2] = {kMessageA, kMessageB};

template <int N>
THREAD writer(void) {
    write_message(fx_writer_kind[N], kMessages[N]);
    ++fx_done;
    for (;;) sem_wait(&never);
    return nullptr;
}

THREAD root(void) {
    sem_init(&never, 0, 0);
    switch (fx_scenario) {
    case kScenarioMutex:
        volcadoU2("uno %d|", 1);
        volcadoU2("dos|");
        volcadoU2("%s", "tres");
        break;
    case kScenarioFrontEnds:
        putsU1("");
        putsU1("ab");
        putcharU1('c');
        volcadoU1("%d|%s", 42, "x");
        putsU1(nullptr);
        putsU2("");
        putsU2("xy");
        putcharU2('\xFA');
        putsU2(nullptr);
        break;
    case kScenarioTwoWriters: {
        /* The first volcadoU2 call comes before any other thread exists. */
        volcadoU2("");
        pthread_attr_t level = {0, 3};
        pthread_t t;
        pthread_create(&t, &level, writer<0>, nullptr);
        pthread_create(&t, &level, writer<1>, nullptr);
        break;
    }
    default:
        break;
    }
    ++fx_done;
    for (;;) sem_wait(&never);
    return nullptr;
}

}  // namespace

/* Stand-ins for the port drivers. */
void charOutU1(char c) { queue(1, c); }
void charOutU2(char c) { queue(2, c); }

/* The kernel's mutex calls, as the linker hands the module's calls to them. */
extern "C" {
int real_mutex_init(pthread_mutex_t *, const pthread_mutexattr_t *) __asm__(
    "__real_tesmar_fw_pthread_mutex_init");
int real_mutex_lock(pthread_mutex_t *) __asm__("__real_tesmar_fw_pthread_mutex_lock");
int real_mutex_unlock(pthread_mutex_t *) __asm__(
    "__real_tesmar_fw_pthread_mutex_unlock");
int wrap_mutex_init(pthread_mutex_t *, const pthread_mutexattr_t *) __asm__(
    "__wrap_tesmar_fw_pthread_mutex_init");
int wrap_mutex_lock(pthread_mutex_t *) __asm__("__wrap_tesmar_fw_pthread_mutex_lock");
int wrap_mutex_unlock(pthread_mutex_t *) __asm__(
    "__wrap_tesmar_fw_pthread_mutex_unlock");

int wrap_mutex_init(pthread_mutex_t *m, const pthread_mutexattr_t *a) {
    trace(kInit | (m == &mut_volcadoU2 ? 0u : kOtherMutex) | (a == nullptr ? 0u : 1u));
    return real_mutex_init(m, a);
}
int wrap_mutex_lock(pthread_mutex_t *m) {
    trace(kLock | (m == &mut_volcadoU2 ? 0u : kOtherMutex));
    return real_mutex_lock(m);
}
int wrap_mutex_unlock(pthread_mutex_t *m) {
    trace(kUnlock | (m == &mut_volcadoU2 ? 0u : kOtherMutex));
    return real_mutex_unlock(m);
}
}

ConfigTableStruct ConfigTable = {root, 900, 4};

int main() {
    fixture_start(fixture_kernel_tick);
    return 0;
}
