/*
 * Port 2: UART2, the console (or the modem in builds with the communicator).
 *
 * Transmit: 32-byte ring drained by the transmit interrupt, one byte per
 * interrupt; s_txU2 counts the free places. Receive: 16-byte ring filled by
 * the receive interrupt, which posts s_rxU2 once per byte stored.
 *
 * serHitU2 sleeps on s_rxU2. After a call that found a byte, the receive
 * time-out runs: the 25th service tick after that call posts s_rxU2 once, so
 * a reader in the middle of a message learns that the sender fell silent.
 * Port 2 has one reader at a time: serHitU2 resets s_rxU2, which would lose a
 * second waiter.
 *
 * Ring indices, counts and uart2Timeout are shared with the interrupt
 * handler and the service tick: thread code touches them only with
 * interrupts masked.
 */
#include "uart2.h"

#include <pic32mx340_sfr.h>
#include <semaphore.h>
#include <sys.h>

volatile char bufferTXU2[32];
volatile unsigned char entradaTXU2;
volatile unsigned char salidaTXU2;
volatile unsigned char charsTXU2;
sem_t s_txU2;
volatile char bufferRXU2[16];
volatile unsigned char entradaRXU2;
volatile unsigned char salidaRXU2;
volatile unsigned char llenoRXU2;
volatile unsigned char charsRXU2;
sem_t s_rxU2;
volatile unsigned char uart2Timeout;

namespace {

constexpr unsigned char kTxMask = 31;
constexpr unsigned char kRxMask = 15;
constexpr unsigned int kTxPlaces = 32;
constexpr unsigned char kRxTimeoutTicks = 25;  /* service ticks, about 50 ms */
constexpr int kVectorUart2 = 32;

constexpr uint32_t kU2EIF = 1u << 8;           /* IFS1 / IEC1 */
constexpr uint32_t kU2RXIF = 1u << 9;
constexpr uint32_t kU2TXIF = 1u << 10;
constexpr uint32_t kU2Flags = kU2EIF | kU2RXIF | kU2TXIF;
constexpr uint32_t kUtxbf = 1u << 9;           /* U2STA */
constexpr uint32_t kOerr = 1u << 1;

constexpr uint32_t kBrg = 0x2A;                /* PBCLK / (16 x 43): 58,140 baud at 40 MHz */
constexpr uint32_t kModeOn8N1 = 0x8000;        /* ON, 8 data bits, no parity, 1 stop bit, BRGH 0 */
constexpr uint32_t kStaRxTxOn = 0x1400;        /* URXEN, UTXEN; UTXISEL and URXISEL 00 */
constexpr uint32_t kU2IP = 0x1C;               /* IPC8<4:2> */
constexpr uint32_t kU2IPLevel1 = 0x04;
constexpr uint32_t kU2IS = 0x03;               /* IPC8<1:0> */
constexpr uint32_t kU2ISSub1 = 0x01;

}  // namespace

void inicializaUART2(void) {
    entradaTXU2 = 0;
    salidaTXU2 = 0;
    charsTXU2 = 0;
    entradaRXU2 = 0;
    salidaRXU2 = 0;
    llenoRXU2 = 0;
    charsRXU2 = 0;
    uart2Timeout = 0;
    (void)sem_init(&s_txU2, 0, kTxPlaces);
    (void)sem_init(&s_rxU2, 0, 0);
    /* Semaphores and handler are in place before the interrupts are enabled. */
    (void)i_set_interrupt(kVectorUart2, interrupcionSerieU2, 0);

    U2BRG = kBrg;
    U2MODE = kModeOn8N1;
    U2STA = kStaRxTxOn;
    /* Enabling the transmitter raises U2TXIF; start from clean flags. */
    IFS1CLR = kU2Flags;
    IPC8CLR = kU2IP;
    IPC8SET = kU2IPLevel1;
    IPC8CLR = kU2IS;
    IPC8SET = kU2ISSub1;
    IEC1SET = kU2Flags;
}

char serHitU2(void) {
    /* Wait before masking: no thread sleeps with interrupts masked. */
    (void)sem_wait(&s_rxU2);
    char result;
    Status ps = i_disable();
    if (charsRXU2 > 0) {
        uart2Timeout = kRxTimeoutTicks;
        result = 1;
    } else {
        /* A time-out, or wake-ups left by bytes already taken: drop them all
           and wait without limit for the next byte. */
        (void)sem_init(&s_rxU2, 0, 0);
        uart2Timeout = 0;
        result = 0;
    }
    i_restore(ps);
    return result;
}

char charInU2(void) {
    char c = 0;
    Status ps = i_disable();
    if (charsRXU2 > 0) {
        c = bufferRXU2[salidaRXU2];
        charsRXU2 = static_cast<unsigned char>(charsRXU2 - 1);
        salidaRXU2 = static_cast<unsigned char>((salidaRXU2 + 1) & kRxMask);
        llenoRXU2 = 0;
    }
    i_restore(ps);
    return c;
}

void charOutU2(char c) {
    (void)sem_wait(&s_txU2);
    Status ps = i_disable();
    /* With bytes in the ring a transmit interrupt is already due; with the
       UART's buffer full, the UART raises U2TXIF itself when a place frees.
       Otherwise the transmitter is idle and only this flag starts it. */
    if (charsTXU2 == 0 && !(U2STA & kUtxbf)) IFS1SET = kU2TXIF;
    bufferTXU2[entradaTXU2] = c;
    charsTXU2 = static_cast<unsigned char>(charsTXU2 + 1);
    entradaTXU2 = static_cast<unsigned char>((entradaTXU2 + 1) & kTxMask);
    i_restore(ps);
}

void interrupcionSerieU2(uint_32 *isr_arg) {
    (void)isr_arg;
    static char c;

    if (IFS1 & kU2RXIF) {
        c = static_cast<char>(U2RXREG & 0xFFu);
        IFS1CLR = kU2RXIF;
        /* With the ring full the byte is dropped without a wake-up. */
        if (!llenoRXU2) {
            bufferRXU2[entradaRXU2] = c;
            (void)sem_post(&s_rxU2);
            entradaRXU2 = static_cast<unsigned char>((entradaRXU2 + 1) & kRxMask);
            charsRXU2 = static_cast<unsigned char>(charsRXU2 + 1);
            if (entradaRXU2 == salidaRXU2) llenoRXU2 = 1;
        }
    }

    if (IFS1 & kU2TXIF) {
        IFS1CLR = kU2TXIF;
        /* An empty ring leaves the transmitter idle; the interrupt stays enabled. */
        if (charsTXU2 > 0) {
            U2TXREG = static_cast<unsigned char>(bufferTXU2[salidaTXU2]);
            charsTXU2 = static_cast<unsigned char>(charsTXU2 - 1);
            salidaTXU2 = static_cast<unsigned char>((salidaTXU2 + 1) & kTxMask);
            (void)sem_post(&s_txU2);
        }
    }

    if (IFS1 & kU2EIF) {
        /* A receive overrun stops the UART's receiver until OERR is cleared.
           Framing and parity errors are not acted on. */
        U2STACLR = kOerr;
        IFS1CLR = kU2EIF;
    }
}

void UART2_int(void) {
    Status ps = i_disable();
    if (uart2Timeout > 0) {
        uart2Timeout = static_cast<unsigned char>(uart2Timeout - 1);
        if (uart2Timeout == 0) (void)sem_post(&s_rxU2);
    }
    i_restore(ps);
}
