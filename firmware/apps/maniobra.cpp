#include "maniobra.h"

#include <pic32mx340_sfr.h>
#include <pthread.h>

#include "System/msleep.h"
#include "System/rtc.h"
#include "System/volcadoU2.h"

namespace {
constexpr unsigned int kManeuverLed = 0x10u;   /* RB4 */
}  // namespace

THREAD maniobra(void) {
    /* Seconds start equal to segundoAnterior, so a clock that never answers
       prints no time line at all, rather than one line of made-up time. */
    struct Tiempo tiempo = {255, 0, 0, 0, 0, 0, 0};
    unsigned char segundoAnterior;

    volcadoU2("Arrancado hilo maniobra\n\r");
    segundoAnterior = 255;
    pthread_setprio(pthread_self(), 2);
    for (;;) {
        leeReloj(&tiempo);
        LATBINV = kManeuverLed;
        if (tiempo.seconds != segundoAnterior) {
            segundoAnterior = tiempo.seconds;
            volcadoU2("Hora:%02d:%02d:%02d\n\r", tiempo.hour, tiempo.minutes, tiempo.seconds);
        }
        msleep(50);
    }
    return nullptr;
}
