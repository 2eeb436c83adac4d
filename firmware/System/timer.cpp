/*
 * The service tick. Timer 2 counts the peripheral bus clock through a 1:64
 * prescaler up to PR2 = 1250; the count after PR2 sets T2IF.
 */
#include "timer.h"

#include <pic32mx340_sfr.h>
#include <sys.h>

#include "uart1.h"
#include "uart2.h"

volatile unsigned char divisorTimer = 0;

namespace {

constexpr unsigned kVectorTimer2 = 8;
constexpr unsigned kT2CON_1a64 = 0x0060;   /* off, TCKPS = 110 (1:64), 16-bit, internal clock */
constexpr unsigned kPeriodo = 0x04E2;      /* 1250 */
constexpr unsigned kT2ON = 0x8000;         /* T2CON<15> */
constexpr unsigned kT2IF = 0x100;          /* IFS0<8> */
constexpr unsigned kT2IE = 0x100;          /* IEC0<8> */
constexpr unsigned kT2IP = 0x1C;           /* IPC2<4:2> */
constexpr unsigned kT2IP_1 = 0x04;         /* priority level 1 */
constexpr unsigned kT2IS = 0x03;           /* IPC2<1:0> */
constexpr unsigned kT2IS_0 = 0x00;         /* sub-priority 0 */
constexpr unsigned char kCiclo = 50;

}  // namespace

void inicializaTimer(void) {
    /* The handler is recorded before the timer can request an interrupt. */
    (void)i_set_interrupt(kVectorTimer2, timer_int, 0);
    T2CON = kT2CON_1a64;
    TMR2 = 0;
    PR2 = kPeriodo;
    T2CONSET = kT2ON;
    /* Interrupt flags, priorities and enables are shared with the other
       sources of these registers: only the Timer 2 bits change. */
    IFS0CLR = kT2IF;
    IPC2CLR = kT2IP;
    IPC2SET = kT2IP_1;
    IPC2CLR = kT2IS;
    IPC2SET = kT2IS_0;
    IEC0CLR = kT2IE;
    IEC0SET = kT2IE;
}

void timer_int(uint_32 *isr_arg) {
    (void)isr_arg;
    UART1_int();
    UART2_int();
    unsigned char siguiente = static_cast<unsigned char>(divisorTimer + 1u);
    if (siguiente == kCiclo) siguiente = 0;
    divisorTimer = siguiente;
    /* The flag is cleared only after the tick's work: the kernel does not
       clear flags, and a flag left set would take the handler again at once. */
    IFS0CLR = kT2IF;
}
