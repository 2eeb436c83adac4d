/*
 * The root thread: finishes the set-up that needs a running kernel, counts
 * the start-up, restarts the clock, starts the workers, then feeds the
 * watchdog and blinks the heartbeat LED for ever.
 */
#include "main.h"

#include <pic32mx340_sfr.h>
#include <pthread.h>

#include "escuchaU2.h"
#include "hardware/i2c.h"
#include "maniobra.h"
#include "puertoSerie1.h"
#include "System/msleep.h"
#include "System/nvstore.h"
#include "System/rtc.h"
#include "System/timer.h"
#include "System/volcadoU2.h"

namespace {
constexpr unsigned int kWdtOn = 0x8000u;
constexpr unsigned int kWdtClear = 0x0001u;
constexpr unsigned int kHeartbeatLed = 0x08u;   /* RB3 */
constexpr unsigned int kStartupCounter = kE2Arranques;   /* see System/nvstore.h */
}  // namespace

/* The kernel starts the root thread from this record. */
ConfigTableStruct ConfigTable = {Main, 900, 4};

THREAD Main(void) {
    pthread_t maniobraId, puertoSerie1Id, escuchaU2Id;
    struct Tiempo tiempo;

    WDTCONSET = kWdtOn;
    inicializaTimer();
    inicializaI2C();
    e2pokew(kStartupCounter, e2peekw(kStartupCounter) + 1);

    /* Only the time of day is set; the calendar fields are written as
       1 January 2000, a Saturday, values every clock of this kind accepts. */
    tiempo.seconds = 0;
    tiempo.minutes = 0;
    tiempo.hour = 0;
    tiempo.day = 7;
    tiempo.date = 1;
    tiempo.month = 1;
    tiempo.year = 0;
    escribeReloj(&tiempo);

    /* The first volcadoU2 of the system, made while no other thread exists. */
    volcadoU2("N\xFA" "mero de arranques: %d\n\r", e2peekw(kStartupCounter));   /* "ú" is 0xFA in ISO 8859-1 */

    pthread_setprio(pthread_self(), 3);
    pthread_create(&maniobraId, nullptr, maniobra, nullptr);
    pthread_create(&puertoSerie1Id, nullptr, puertoSerie1, nullptr);
    pthread_create(&escuchaU2Id, nullptr, escuchaU2, nullptr);

    for (;;) {
        WDTCONSET = kWdtClear;
        LATBINV = kHeartbeatLed;
        msleep(250);
    }
    return nullptr;
}
