#include "escuchaU2.h"

#include <pthread.h>

#include "System/uart2.h"
#include "System/volcadoU2.h"

THREAD escuchaU2(void) {
    unsigned char c;

    volcadoU2("Arrancado hilo escuchaU2\n\r");
    pthread_setprio(pthread_self(), 2);
    for (;;) {
        /* A 0 is the receive time-out: just wait again. */
        while (!serHitU2()) {
        }
        c = static_cast<unsigned char>(charInU2());
        volcadoU2("Se acaba de recibir el caracter: %c\n\r", c);
    }
    return nullptr;
}
