#include "puertoSerie1.h"

#include <pthread.h>

#include "System/uart1.h"
#include "System/volcadoU1.h"
#include "System/volcadoU2.h"

THREAD puertoSerie1(void) {
    unsigned char c;

    volcadoU2("Arrancado hilo puertoSerie1\n\r");
    pthread_setprio(pthread_self(), 1);
    volcadoU1("Pulse una tecla ...\n\r");
    /* Port 1 has no receive semaphore: this thread polls at the lowest
       application priority and takes whatever time the others leave. */
    for (;;) {
        if (serHitU1()) {
            c = static_cast<unsigned char>(charInU1());
            volcadoU1("Se acaba de recibir el caracter: %c\n\r", c);
        }
    }
    return nullptr;
}
