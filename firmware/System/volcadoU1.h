/*
 * Port 1 output (the RS-485 line). No lock: characters of two threads that
 * print at the same time may interleave one by one. Thread context only;
 * every function may block while the port's transmit ring is full.
 */
#ifndef SYSTEM_VOLCADOU1_H
#define SYSTEM_VOLCADOU1_H

/* A formatted message, in the formatter's language (volcadoU.h). */
void volcadoU1(const char *format, ...);
/* One character. */
void putcharU1(const char c);
/* The characters of s up to its terminating zero; no line ending is added.
   An empty string, or a null pointer, queues nothing. */
void putsU1(const char *s);

#endif
