/*
 * Port 1: UART1 on a half-duplex RS-485 line. RF1 is the transceiver's
 * driver enable (high: the board drives the line). The transceiver's
 * receiver is never switched off, so while RF1 is high every byte received
 * is the board's own transmission coming back and is not stored.
 *
 * RF1 rises for every byte written or sent and falls either on an echo that
 * arrives once the last queued byte has left the UART (ring empty,
 * ultimoTXU1 set, TRMT set) or, at the latest, on the 5th service tick after
 * the last byte was written or sent.
 *
 * Transmit: 32-byte ring drained by the transmit interrupt, one byte per
 * interrupt; s_txU1 counts the free places. Receive: 16-byte ring filled by
 * the receive interrupt and polled (no semaphore, no time-out).
 *
 * Ring indices, counts and t485 are shared with the interrupt handler and
 * the service tick: thread code touches them only with interrupts masked.
 */
#include "uart1.h"

#include <pic32mx340_sfr.h>
#include <semaphore.h>
#include <sys.h>

volatile unsigned char t485;
volatile char bufferTXU1[32];
volatile unsigned char entradaTXU1;
volatile unsigned char salidaTXU1;
volatile unsigned char charsTXU1;
volatile unsigned char ultimoTXU1;
sem_t s_txU1;
volatile char bufferRXU1[16];
volatile unsigned char entradaRXU1;
volatile unsigned char salidaRXU1;
volatile unsigned char llenoRXU1;
volatile unsigned char charsRXU1;

namespace {

constexpr unsigned char kTxMask = 31;
constexpr unsigned char kRxMask = 15;
constexpr unsigned int kTxPlaces = 32;
constexpr unsigned char kHoldTicks = 5;        /* service ticks RF1 stays high after the last byte */
constexpr int kVectorUart1 = 24;

constexpr uint32_t kRf1 = 1u << 1;             /* LATF: RS-485 driver enable */
constexpr uint32_t kU1EIF = 1u << 26;          /* IFS0 / IEC0 */
constexpr uint32_t kU1RXIF = 1u << 27;
constexpr uint32_t kU1TXIF = 1u << 28;
constexpr uint32_t kU1Flags = kU1EIF | kU1RXIF | kU1TXIF;
constexpr uint32_t kUtxbf = 1u << 9;           /* U1STA */
constexpr uint32_t kTrmt = 1u << 8;
constexpr uint32_t kOerr = 1u << 1;

constexpr uint32_t kBrg = 0x55;                /* PBCLK / (16 x 86): 29,070 baud at 40 MHz */
constexpr uint32_t kModeOn8N1 = 0x8000;        /* ON, 8 data bits, no parity, 1 stop bit, BRGH 0 */
constexpr uint32_t kStaRxTxOn = 0x1400;        /* URXEN, UTXEN; UTXISEL and URXISEL 00 */
constexpr uint32_t kU1IP = 0x1C;               /* IPC6<4:2> */
constexpr uint32_t kU1IPLevel3 = 0x0C;
constexpr uint32_t kU1IS = 0x03;               /* IPC6<1:0> */
constexpr uint32_t kU1ISSub3 = 0x03;

}  // namespace

void inicializaUART1(void) {
    entradaTXU1 = 0;
    salidaTXU1 = 0;
    charsTXU1 = 0;
    ultimoTXU1 = 0;
    entradaRXU1 = 0;
    salidaRXU1 = 0;
    llenoRXU1 = 0;
    charsRXU1 = 0;
    (void)sem_init(&s_txU1, 0, kTxPlaces);
    /* Semaphore and handler are in place before the interrupts are enabled. */
    (void)i_set_interrupt(kVectorUart1, interrupcionSerieU1, 0);

    U1BRG = kBrg;
    U1MODE = kModeOn8N1;
    U1STA = kStaRxTxOn;
    /* Enabling the transmitter raises U1TXIF; start from clean flags. */
    IFS0CLR = kU1Flags;
    IPC6CLR = kU1IP;
    IPC6SET = kU1IPLevel3;
    IPC6CLR = kU1IS;
    IPC6SET = kU1ISSub3;
    IEC0SET = kU1Flags;
}

char serHitU1(void) { return charsRXU1 > 0 ? 1 : 0; }

char charInU1(void) {
    char c = 0;
    Status ps = i_disable();
    if (charsRXU1 > 0) {
        c = bufferRXU1[salidaRXU1];
        charsRXU1 = static_cast<unsigned char>(charsRXU1 - 1);
        salidaRXU1 = static_cast<unsigned char>((salidaRXU1 + 1) & kRxMask);
        llenoRXU1 = 0;
    }
    i_restore(ps);
    return c;
}

void charOutU1(char c) {
    /* The transceiver drives the line before the byte is queued, and before
       the writer may sleep on a full ring. */
    LATFSET = kRf1;
    (void)sem_wait(&s_txU1);
    Status ps = i_disable();
    t485 = kHoldTicks;
    /* With bytes in the ring a transmit interrupt is already due; with the
       UART's buffer full, the UART raises U1TXIF itself when a place frees.
       Otherwise the transmitter is idle and only this flag starts it. */
    if (charsTXU1 == 0 && !(U1STA & kUtxbf)) IFS0SET = kU1TXIF;
    bufferTXU1[entradaTXU1] = c;
    charsTXU1 = static_cast<unsigned char>(charsTXU1 + 1);
    entradaTXU1 = static_cast<unsigned char>((entradaTXU1 + 1) & kTxMask);
    i_restore(ps);
}

void interrupcionSerieU1(uint_32 *isr_arg) {
    (void)isr_arg;
    static char c;

    if (IFS0 & kU1RXIF) {
        c = static_cast<char>(U1RXREG & 0xFFu);
        IFS0CLR = kU1RXIF;
        if (LATF & kRf1) {
            /* Echo. Once the last queued byte has left the shift register
               the line can be released at once. t485 keeps running. */
            if (charsTXU1 == 0 && ultimoTXU1 == 1 && (U1STA & kTrmt)) LATFCLR = kRf1;
        } else if (!llenoRXU1) {
            bufferRXU1[entradaRXU1] = c;
            entradaRXU1 = static_cast<unsigned char>((entradaRXU1 + 1) & kRxMask);
            charsRXU1 = static_cast<unsigned char>(charsRXU1 + 1);
            if (entradaRXU1 == salidaRXU1) llenoRXU1 = 1;
        }
    }

    if (IFS0 & kU1TXIF) {
        IFS0CLR = kU1TXIF;
        if (charsTXU1 == 0) {
            /* The last queued byte is in the UART; the interrupt stays enabled. */
            ultimoTXU1 = 1;
        } else {
            LATFSET = kRf1;
            t485 = kHoldTicks;
            U1TXREG = static_cast<unsigned char>(bufferTXU1[salidaTXU1]);
            charsTXU1 = static_cast<unsigned char>(charsTXU1 - 1);
            salidaTXU1 = static_cast<unsigned char>((salidaTXU1 + 1) & kTxMask);
            ultimoTXU1 = 0;
            (void)sem_post(&s_txU1);
        }
    }

    if (IFS0 & kU1EIF) {
        /* A receive overrun stops the UART's receiver until OERR is cleared.
           Framing and parity errors are not acted on. */
        U1STACLR = kOerr;
        IFS0CLR = kU1EIF;
    }
}

void UART1_int(void) {
    /* Masked from the read to the write: the UART1 interrupt (level 3) can
       come in the middle of the service tick, and a byte it sends reloads
       t485 and raises RF1, which an older count written back here would undo. */
    Status ps = i_disable();
    if (t485 > 0) {
        t485 = static_cast<unsigned char>(t485 - 1);
        if (t485 == 0) LATFCLR = kRf1;
    }
    i_restore(ps);
}
