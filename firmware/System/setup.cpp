/*
 * Board start-up and kernel hand-off: the configuration words, main, the
 * hardware set-up and the kernel tick handler.
 */
#include "setup.h"

#include <pic32_periph.h>
#include <pic32mx340_sfr.h>
#include <sys.h>
#include <time.h>

#include "malloc.h"
#include "uart1.h"
#include "uart2.h"

/*
 * DEVCFG2: PLL input divider 2, multiplier 20, output divider 1: the 8 MHz
 * crystal gives 4 MHz into the PLL and an 80 MHz system clock.
 * DEVCFG1: primary oscillator (HS) with PLL, secondary oscillator on,
 * two-speed start-up, CLKO off, peripheral bus at system clock / 2 (40 MHz),
 * no clock switching, watchdog postscaler 1:8192 and the watchdog off at
 * reset (the root thread switches it on).
 */
TESMAR_CONFIG_WORDS(0xFFF8FFD9u, 0xFF6DDEFBu)

/* The kernel's tick length, as handed to clock_init; nothing reads the result. */
clockid_t my_timer_clockid;
struct timespec my_timespec;
int iseterror;

namespace {

constexpr uint32_t kJtagen = 1u << 3;          /* DDPCON */
constexpr int kVectorTimer1 = 4;

constexpr uint32_t kT1conPrescale64 = 0x0020;  /* off, TCKPS = 10 (1:64), internal clock */
constexpr uint32_t kT1Period = 0x0465;         /* 1125: (1125 + 1) x 64 = 72,064 bus cycles */
constexpr uint32_t kT1On = 0x8000;
constexpr uint32_t kT1IF = 1u << 4;            /* IFS0 */
constexpr uint32_t kT1IE = 1u << 4;            /* IEC0 */
constexpr uint32_t kT1IP = 0x1C;               /* IPC1<4:2> */
constexpr uint32_t kT1IPLevel1 = 0x04;
constexpr uint32_t kT1IS = 0x03;               /* IPC1<1:0> */
constexpr uint32_t kT1ISSub0 = 0x00;

constexpr uint32_t kRb3 = 1u << 3;             /* heartbeat LED */
constexpr uint32_t kRb4 = 1u << 4;             /* maneuver LED */
constexpr uint32_t kRf0 = 1u << 0;             /* EEPROM control line */
constexpr uint32_t kRf1 = 1u << 1;             /* RS-485 driver enable */

constexpr int32_t kTickNs = 2000000;           /* what the kernel is told; the timer runs 1.8016 ms */

void hw_processor_init_pic32(void) {
    my_timer_clockid = 0;
    my_timespec.tv_sec = 0;
    my_timespec.tv_nsec = kTickNs;
    iseterror = clock_init(my_timer_clockid, &my_timespec);
}

}  // namespace

int main() {
    (void)INTDisableInterrupts();
    /* The JTAG port is off, so its pins serve as port pins. */
    DDPCONCLR = kJtagen;
    /* Both flags before _isr_init and before any thread, so every stack the
       kernel makes is filled and its high-water mark can be read later. */
    pthreadStackFill = 1;
    _isrStackFill = 1;
    _isr_init();
    malloc_init();
    hw_init();
    Nano_Start();
    return 0;
}

void hw_init(void) {
    /* Single-vector mode; the processor stays off until the kernel runs its
       first thread. */
    INTEnableSystemSingleVectoredInt();
    (void)INTDisableInterrupts();
    (void)i_set_interrupt(kVectorTimer1, T1InterruptBody, 0);

    T1CON = kT1conPrescale64;
    TMR1 = 0;
    PR1 = kT1Period;
    T1CONSET = kT1On;
    IFS0CLR = kT1IF;
    IPC1CLR = kT1IP;
    IPC1SET = kT1IPLevel1;
    IPC1CLR = kT1IS;
    IPC1SET = kT1ISSub0;
    IEC0CLR = kT1IE;
    IEC0SET = kT1IE;

    initPorts();
    UARTInit();
    hw_processor_init_pic32();
}

void initPorts(void) {
    /* Read-modify-write of whole registers is safe only here: nothing else
       runs yet. Later changes of these pins go through LATxSET/CLR/INV. For
       each port-F pin the direction comes first, then the level. */
    TRISB &= ~kRb3;
    TRISB &= ~kRb4;
    TRISF &= ~kRf1;
    LATF &= ~kRf1;
    TRISF &= ~kRf0;
    LATF &= ~kRf0;
}

void UARTInit(void) {
    inicializaUART1();
    inicializaUART2();
}

void T1InterruptBody(uint_32 *isr_arg) {
    (void)isr_arg;
    timer_tick(0);
    /* The kernel leaves flags alone: T1IF is cleared here, once the tick's work is done. */
    IFS0CLR = kT1IF;
}
