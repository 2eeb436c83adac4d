/* Port 1 output: the formatter on channel 0, and two functions that bypass it. */
#include "volcadoU1.h"

#include <stdarg.h>

#include "uart1.h"
#include "volcadoU.h"

void volcadoU1(const char *format, ...) {
    va_list args;
    va_start(args, format);
    volcadoU(0, format, args);
    va_end(args);
}

void putcharU1(const char c) { charOutU1(c); }

void putsU1(const char *s) {
    if (s == 0) return;
    while (*s != '\0') putcharU1(*s++);
}
