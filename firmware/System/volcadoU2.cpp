/*
 * Port 2 output: the formatter on channel 1 under mut_volcadoU2, and two
 * functions that bypass both. The mutex is given back as soon as the last
 * character is in the transmit ring, not when it has left the UART.
 */
#include "volcadoU2.h"

#include <stdarg.h>

#include "uart2.h"
#include "volcadoU.h"

pthread_mutex_t mut_volcadoU2;
unsigned char firstTime = 1;

void volcadoU2(const char *format, ...) {
    if (firstTime == 1) {
        firstTime = 0;
        (void)pthread_mutex_init(&mut_volcadoU2, 0);
    }
    (void)pthread_mutex_lock(&mut_volcadoU2);
    va_list args;
    va_start(args, format);
    volcadoU(1, format, args);
    va_end(args);
    (void)pthread_mutex_unlock(&mut_volcadoU2);
}

void putcharU2(const char c) { charOutU2(c); }

void putsU2(const char *s) {
    if (s == 0) return;
    while (*s != '\0') putcharU2(*s++);
}
