/*
 * Console fixture: the output front-ends over the real port drivers, started
 * by the board's own start-up (System/setup's main). The fixture plays the
 * application: its root thread starts the service tick, prints first on
 * port 2, then lets two writer threads print long messages at the same time
 * through the function that fx_writer_kind names. The test listens on the
 * lines.
 */
#include <pthread.h>
#include <semaphore.h>
#include <sys.h>

#include "System/timer.h"
#include "System/volcadoU1.h"
#include "System/volcadoU2.h"

enum { kByVolcadoU1 = 0, kByVolcadoU2 = 1 };

extern "C" {
volatile int fx_writer_kind;
volatile int fx_done;
}

namespace {

sem_t never;

/* Longer than the 32-byte transmit ring, and with no character in common,
   so the test can tell whose byte it hears. */
const char kTextA[] = "MENSAJEA0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
const char kTextB[] = "mensajeb.abcdefghijklmnopqrstuvwxyz.abcdefghij";

void write(const char *text) {
    if (fx_writer_kind == kByVolcadoU1) volcadoU1("%s\n\r", text);
    else volcadoU2("%s\n\r", text);
}

const char *const kTexts[2] = {kTextA, kTextB};

template <int N>
THREAD writer(void) {
    write(kTexts[N]);
    ++fx_done;
    for (;;) sem_wait(&never);
    return nullptr;
}

THREAD root(void) {
    sem_init(&never, 0, 0);
    inicializaTimer();
    /* The first volcadoU2 call comes before any other thread exists. */
    volcadoU2("inicio\n\r");
    pthread_attr_t level = {0, 3};
    pthread_t t;
    pthread_create(&t, &level, writer<0>, nullptr);
    pthread_create(&t, &level, writer<1>, nullptr);
    for (;;) sem_wait(&never);
    return nullptr;
}

}  // namespace

ConfigTableStruct ConfigTable = {root, 900, 4};
