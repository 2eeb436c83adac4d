/*
 * The console formatter: printf-style text, one character at a time, to
 * port 1 or port 2.
 *
 * Channel (canal): 0 = port 1 (charOutU1), 1 = port 2 (charOutU2); any other
 * value sends nothing, although the format is still walked and its
 * arguments consumed.
 *
 * Directives: %[-][digits|*][.[digits|*]][l]conversion, conversions
 * c d u o x h s; any other conversion character prints itself and takes no
 * argument ("%%" prints "%"). Every numeric argument and every "*" takes one
 * 32-bit slot, read as an unsigned int whatever the caller's type: "o", "x"
 * and "h" show the 32-bit pattern, and the host build prints what the chip
 * prints. "s" takes a pointer.
 *
 * Cases that the firmware's own formats never reach:
 *   - "d" of -2147483648 prints "-2147483648" (its magnitude is formed as an
 *     unsigned number, so it has the same digits as any other value).
 *   - A format that ends inside a directive ("%", "%-", "%5", "%5.", "%l",
 *     "%*") sends nothing for that unfinished directive and ends the call;
 *     the terminating zero is never taken as a conversion character, so
 *     nothing behind it is ever read.
 *   - A negative precision passed through "*" to "s" means no precision
 *     (the whole string, up to 30000 characters). For numbers it adds
 *     nothing, as any precision not above the text's length.
 *   - A null format sends nothing.
 *   - Widths and precisions written with more digits than an int holds
 *     saturate at the largest int instead of wrapping.
 *
 * Thread context only: both functions block inside the port driver while
 * that port's transmit ring is full.
 */
#ifndef SYSTEM_VOLCADOU_H
#define SYSTEM_VOLCADOU_H

#include <stdarg.h>

/* Digits of every base, looked up by value: hexadecimal comes out uppercase. */
extern const char hextab[17];

void putcharU(const char canal, const char c);
void volcadoU(const char canal, const char *format, va_list args);

#endif
