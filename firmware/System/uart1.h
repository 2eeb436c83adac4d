/* Port 1: UART1 on the RS-485 half-duplex line; driver enable on RF1. */
#ifndef SYSTEM_UART1_H
#define SYSTEM_UART1_H

#include <sys/types.h>

void inicializaUART1(void);
char serHitU1(void);
char charInU1(void);
void charOutU1(char c);
void interrupcionSerieU1(uint_32 *isr_arg);
void UART1_int(void);

#endif
