/*
 * The communicator build: the board answers register requests from the
 * power-line network through the IT700 modem on port 2.
 *
 * Port 2 belongs to the modem: only the thread comunicador reads it and only
 * the communicator writes to it, so this build's console messages go to
 * port 1.
 *
 * Threads
 *   root (MainComunicador, 900 bytes, 4 then 3): set-up as in the delivered
 *     image, then every 50 ms one step of the channel count-down (20 steps:
 *     a channel no reply releases is free again after 1 s); every 250 ms the
 *     watchdog, the heartbeat LED and contadorMain.
 *   comunicador (1024 bytes, sets itself to 3): the frame receiver; it
 *     reads the clock for the time registers, so its deepest call goes
 *     through the I2C bus waits and the answer frame.
 *   vigilaEnlace (640 bytes, 2): the link-alive policy; it prints and sends
 *     NOP frames.
 *
 * Count-down and channel: the root calls refrescaComunicador only while a
 * frame awaits the modem's reply (transmitido not 0). liberaComunicador
 * clears transmitido before its 50 ms pause, so a count-down step can never
 * fall inside a release and unlock the channel a second time. Root and
 * receiver share priority 3, so the root only runs while the receiver waits.
 *
 * Link-alive: every frame of type 0x00 or 0x68 from the modem sets
 * pendienteReset back to 255; vigilaEnlace lowers it by one a second and,
 * after each 30 s without such a frame, sends a NOP frame, which the modem
 * answers with a type 0x00 frame. At 0 (over four minutes of silence) it
 * reports the lost link on port 1, once per loss, and keeps probing every
 * 30 s for as long as the silence lasts.
 */
#include "mainComunicador.h"

#include <pic32mx340_sfr.h>
#include <pthread.h>

#include "comunicador.h"
#include "hardware/i2c.h"
#include "registros.h"
#include "System/msleep.h"
#include "System/nvstore.h"
#include "System/rtc.h"
#include "System/timer.h"
#include "System/volcadoU1.h"

unsigned char contadorMain;

namespace {
constexpr unsigned int kWdtOn = 0x8000u;
constexpr unsigned int kWdtClear = 0x0001u;
constexpr unsigned int kHeartbeatLed = 0x08u;   /* RB3 */
constexpr unsigned int kStartupCounter = kE2Arranques;   /* see System/nvstore.h */
constexpr unsigned int kProbeEvery = 30;        /* seconds of silence between NOP frames */
}  // namespace

ConfigTableStruct ConfigTable = {MainComunicador, 900, 4};

/* Stacks of the threads this build starts, in bytes (the chip build's stack
   report reads them from the image). */
extern const unsigned int pilaComunicador = 1024;
extern const unsigned int pilaVigilaEnlace = 640;

THREAD MainComunicador(void) {
    pthread_t comunicadorId, vigilaId;
    pthread_attr_t receptor = {pilaComunicador, 3};
    pthread_attr_t vigila = {pilaVigilaEnlace, 2};
    struct Tiempo tiempo = {0, 0, 0, 7, 1, 1, 0};

    WDTCONSET = kWdtOn;
    inicializaTimer();
    inicializaI2C();
    e2pokew(kStartupCounter, e2peekw(kStartupCounter) + 1);
    escribeReloj(&tiempo);
    unsigned int arranques = e2peekw(kStartupCounter);
    inicializaRegistros(arranques);
    inicializaComunicador();
    volcadoU1("Comunicador Tesmar, arranque %d, dispositivo %d\n\r", arranques, myId);

    pthread_setprio(pthread_self(), 3);
    pthread_create(&comunicadorId, &receptor, comunicador, nullptr);
    pthread_create(&vigilaId, &vigila, vigilaEnlace, nullptr);

    for (unsigned int pass = 0;; ++pass) {
        if (transmitido != 0) refrescaComunicador();
        if (pass % 5 == 0) {
            WDTCONSET = kWdtClear;
            LATBINV = kHeartbeatLed;
            if (contadorMain < 255) ++contadorMain;
        }
        msleep(50);
    }
    return nullptr;
}

THREAD vigilaEnlace(void) {
    unsigned char avisado = 0;
    unsigned int sinSonda = 0;   /* seconds since the last frame from the modem or the last NOP */
    for (;;) {
        msleep(999);   /* the longest single sleep; about a second of kernel time */
        /* Still 255: the modem sent a frame of type 0x00 or 0x68 within the
           last second (the value is lowered below, so it never reads 255 twice). */
        if (pendienteReset >= 255) {
            avisado = 0;
            sinSonda = 0;
        }
        if (pendienteReset > 0) --pendienteReset;
        /* Counted apart from pendienteReset, which stops at 0: the probing
           goes on for as long as the modem stays silent. */
        if (++sinSonda >= kProbeEvery) {
            sinSonda = 0;
            enviaNop();
        }
        if (pendienteReset == 0 && !avisado) {
            volcadoU1("Sin respuesta del modem\n\r");
            avisado = 1;
        }
    }
    return nullptr;
}
