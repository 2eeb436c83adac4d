/*
 * Port 2 output (the console). Whole formatted messages are serialised by
 * mut_volcadoU2: two threads calling volcadoU2 never mix their messages.
 * putcharU2 and putsU2 take no lock, so their characters may fall inside a
 * volcadoU2 message of another thread. Thread context only; every function
 * may block while the port's transmit ring is full, volcadoU2 also while
 * another thread holds the mutex.
 */
#ifndef SYSTEM_VOLCADOU2_H
#define SYSTEM_VOLCADOU2_H

#include <pthread.h>

/* A formatted message, in the formatter's language (volcadoU.h). The first
   call creates mut_volcadoU2 without a lock of its own, so it must come
   before a second thread can print (the root thread prints first). */
void volcadoU2(const char *format, ...);
/* One character. */
void putcharU2(const char c);
/* The characters of s up to its terminating zero; no line ending is added.
   An empty string, or a null pointer, queues nothing. */
void putsU2(const char *s);

/* Module state, written only by volcadoU2. All-zero until the first call
   creates it; held for the whole of one message. */
extern pthread_mutex_t mut_volcadoU2;
/* 1 until the first volcadoU2 call has created mut_volcadoU2, then 0. */
extern unsigned char firstTime;

#endif
