/* Port 2: UART2 with a receive time-out; the console (or the modem). */
#ifndef SYSTEM_UART2_H
#define SYSTEM_UART2_H

#include <sys/types.h>

void inicializaUART2(void);
char serHitU2(void);
char charInU2(void);
void charOutU2(char c);
void interrupcionSerieU2(uint_32 *isr_arg);
void UART2_int(void);

#endif
