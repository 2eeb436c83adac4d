/*
 * I2C1 bus master. The module is polled: a thread busy-waits on the status
 * bits while it holds the bus lock; interrupt handlers still run.
 */
#include "i2c.h"

#include <pic32_periph.h>
#include <pic32mx340_sfr.h>
#include <pthread.h>
#include <stddef.h>
#include <time.h>

pthread_mutex_t mut_i2c;

/* Port G pins of the bus. */
static const unsigned int SCL = 0x0004u;   /* RG2 */
static const unsigned int SDA = 0x0008u;   /* RG3 */

/* I2C1CON */
static const unsigned int I2C_ON = 0x8000u;
static const unsigned int ACKDT = 0x0020u;
static const unsigned int ACKEN = 0x0010u;
static const unsigned int RCEN = 0x0008u;
static const unsigned int PEN = 0x0004u;
static const unsigned int RSEN = 0x0002u;
static const unsigned int SEN = 0x0001u;
static const unsigned int SECUENCIAS = 0x001Fu;   /* SEN RSEN PEN RCEN ACKEN */
/* I2C1STAT */
static const unsigned int TRSTAT = 0x4000u;
static const unsigned int TBF = 0x0001u;     /* I2C1TRN written, byte not yet shifted out */
static const unsigned int BCL = 0x0400u;     /* bus collision */
static const unsigned int IWCOL = 0x0080u;   /* write collision */
static const unsigned int S = 0x0008u;       /* a start was the last condition on the bus */

/* 40 MHz / (2 x (2000 + 2)): 9.99 kHz. */
static const unsigned int BRG_10KHZ = 2000u;
/* A bus wait gives up once more than this much kernel time has passed:
   at the latest on the 4th kernel tick after it began. */
static const unsigned int ESPERA_MS = 6u;
/* Tries of the bus clear: a device stopped inside a byte lets SDA go within
   9 clocks (8 bits and the acknowledge bit, which the master leaves high),
   and the stop can fall on one more acknowledge. */
static const int PULSOS_LIMPIEZA = 20;
/* Changes of Timer 1 (the kernel tick, counting PBCLK / 64 = 1.6 us) that
   make a pause: at least 3 whole counts, 4.8 us, above the bus's 4.7 us
   minimum clock-low time and set-up times. */
static const unsigned int CUENTAS_PAUSA = 4u;

/* A bus step of the current transaction did not finish within its bound. */
static unsigned char fallo;
/* The last bus clear could not finish: the bus is not known to be free. */
static unsigned char pendiente;
/* A bus clear was tried in the current transaction. */
static unsigned char limpiado;

/* Kernel time in ms. Inlined into the waits of this module: a frame of its
   own would sit on the deepest stack path of every thread that uses the bus. */
__attribute__((always_inline)) static inline unsigned int milisegundos(void) {
    struct timespec ahora;
    clock_gettime(CLOCK_REALTIME, &ahora);
    return static_cast<unsigned int>(ahora.tv_sec) * 1000u + static_cast<unsigned int>(ahora.tv_nsec) / 1000000u;
}

unsigned int milisegundosI2C(void) { return milisegundos(); }

/* A byte written to I2C1TRN holds TBF from the write until its 8th clock
   and TRSTAT from the moment the module starts it until its acknowledge
   clock; TRSTAT does not rise at the write itself, so a wait on TRSTAT
   alone could end before the byte has begun. */
static unsigned char ocupado(void) {
    return (I2C1CON & SECUENCIAS) != 0 || (I2C1STAT & (TRSTAT | TBF)) != 0;
}

/* Waits until the module is idle, within the bound; then IdleI2C1, which
   returns at once. The library's own wait has no bound: on a clock line held
   low it would keep this thread, and the bus lock, for ever. 0 when the
   bound ran out. */
static unsigned char esperaModulo(void) {
    unsigned int inicio = milisegundos();
    while (ocupado()) {
        if (milisegundos() - inicio > ESPERA_MS) return 0;
    }
    IdleI2C1();
    return 1;
}

/* The step just started must end within the bound and without a collision.
   A collision leaves the module idle at once, with ACKSTAT from an earlier
   byte: only BCL tells that the step did not happen. */
static void esperaLibre(void) {
    if (!esperaModulo() || (I2C1STAT & (BCL | IWCOL))) fallo = 1;
}

/* A step may only start on an idle module; a step that the caller started
   itself (the repeated start) and that did not finish fails here. */
static unsigned char puedeSeguir(void) {
    if (!fallo && ocupado()) fallo = 1;
    return !fallo;
}

/* Waits until Timer 1 has changed CUENTAS_PAUSA times. Timer 1 runs from
   start-up on, as the kernel tick every bus bound counts on does. */
static void pausa(void) {
    unsigned int antes = TMR1;
    unsigned int cambios = 0;
    while (cambios < CUENTAS_PAUSA) {
        unsigned int ahora = TMR1;
        if (ahora != antes) {
            ++cambios;
            antes = ahora;
        }
    }
}

/* With SCL released, waits until the line reads high: 0 when a device still
   holds it low after the bound. */
static unsigned char esperaSCL(void) {
    unsigned int inicio = milisegundos();
    while (!(PORTG & SCL)) {
        if (milisegundos() - inicio > ESPERA_MS) return 0;
    }
    return 1;
}

/*
 * Bus clear. The pins are driven open-drain by hand: latch 0, and the TRIS
 * bit chooses between pulling the line low (output) and letting the pull-up
 * raise it (input), so the port never drives a line high against a device.
 * A device stopped in the middle of a byte holds SDA low when it was sending
 * a 0, or takes SDA for its acknowledge once the byte it was receiving is
 * complete. With SDA free and SCL high, a start and a stop made on SDA alone
 * (SDA falling, then rising, while SCL stays high) put every device back to
 * waiting for a start without a clock edge: a device that was receiving
 * drops the byte it had not completed instead of storing it. While a device
 * holds SDA, SCL is clocked once more and the stop tried again. A byte and
 * its acknowledge take nine clocks, so a stop is through within
 * PULSOS_LIMPIEZA tries. 1 when both lines end free.
 */
static unsigned char limpiaBus(void) {
    I2C1CONCLR = I2C_ON;    /* the module lets go of the pins and drops its sequence */
    TRISGSET = SCL | SDA;   /* released before the latch goes to 0, so no edge */
    LATGCLR = SCL | SDA;
    unsigned char libre = esperaSCL();
    unsigned char parado = 0;
    for (int n = 0; libre && !parado && n < PULSOS_LIMPIEZA; ++n) {
        if (PORTG & SDA) {
            /* SCL is high: a start (SDA low), then a stop (SDA high). */
            TRISGCLR = SDA;
            pausa();
            TRISGSET = SDA;
            pausa();
            libre = (PORTG & SCL) != 0;
            parado = libre && (PORTG & SDA) != 0;
            if (parado || !libre) break;
        }
        /* One clock: a device sending goes on to its next bit, one receiving
           to its acknowledge or past it. */
        TRISGCLR = SCL;
        pausa();
        TRISGSET = SCL;
        libre = esperaSCL();
        pausa();
    }
    libre = libre && parado;
    /* The module takes the pins back first, so that no port output drives a
       line while a device may still pull it; then the port is left as
       inicializaI2C leaves it. The collision flags are cleared: the next
       step must not read them as its own. */
    I2C1STATCLR = BCL | IWCOL;
    I2C1CONSET = I2C_ON;
    LATGSET = SCL | SDA;
    TRISGCLR = SCL | SDA;
    return libre;
}

void inicializaI2C(void) {
    /* Open drain: a latch at 1 lets the line go instead of driving it high
       against a device that still pulls it low (one stopped in the middle of
       a byte by a reset). */
    ODCGSET = SCL | SDA;
    TRISGCLR = SDA;
    TRISGCLR = SCL;
    LATGCLR = SDA;
    LATGSET = SDA;
    LATGCLR = SCL;
    LATGSET = SCL;
    I2C1CON = I2C_ON;
    I2C1BRG = BRG_10KHZ;
    pthread_mutex_init(&mut_i2c, NULL);
}

void capturaI2C(void) { pthread_mutex_lock(&mut_i2c); }

void liberaI2C(void) { pthread_mutex_unlock(&mut_i2c); }

/* One bus clear per transaction: a second one could double its bound. */
static unsigned char limpia(void) {
    limpiado = 1;
    pendiente = !limpiaBus();
    return !pendiente;
}

void condicionInicio(void) {
    if (pendiente && (limpiado || !limpia())) fallo = 1;
    if (fallo) return;
    esperaLibre();
    if (fallo) return;
    /* After a start and no stop (acknowledge polling) the module holds SCL
       low, and a start there collides: the start is then a repeated start. */
    I2C1CONSET = (I2C1STAT & S) ? RSEN : SEN;
    esperaLibre();
    if (fallo && !limpiado) {
        /* The start found the bus held. A device stopped in the middle of a
           byte it was sending (a reset during a transfer) keeps SDA low until
           it is clocked on: clear the bus and start once more. */
        fallo = !limpia();
        if (!fallo) {
            I2C1CONSET = SEN;
            esperaLibre();
        }
    }
}

void condicionFinal(void) {
    if (puedeSeguir()) {
        I2C1CONSET = PEN;
        esperaLibre();
    }
    if (fallo) {
        if (!limpiado) {
            (void)limpia();
        } else {
            /* The bus clear has had its try: only drop the module's sequence;
               the next transaction clears the bus before its start. */
            I2C1CONCLR = I2C_ON;
            I2C1CONSET = I2C_ON;
            pendiente = 1;
        }
    }
    fallo = 0;
    limpiado = 0;
}

unsigned char leeByte(unsigned char b) {
    if (!puedeSeguir()) return 0xFF;
    I2C1CONSET = RCEN;
    /* The module clears RCEN once the byte is in I2C1RCV. */
    esperaLibre();
    if (fallo) return 0xFF;
    if (b) I2C1CONSET = ACKDT;   /* not-acknowledge: the device stops sending */
    else I2C1CONCLR = ACKDT;     /* acknowledge: the device goes on */
    I2C1CONSET = ACKEN;
    esperaLibre();
    if (fallo) return 0xFF;
    return static_cast<unsigned char>(I2C1RCV & 0xFFu);
}

void escribeByte(unsigned char c) {
    if (!puedeSeguir()) return;
    /* Loaded here rather than by MasterWriteI2C1, whose wait for the byte has
       no bound; the wait below has. */
    I2C1TRN = c;
    esperaLibre();
}

void esperaI2C(void) {
    if (!fallo) esperaLibre();
}

unsigned char falloI2C(void) { return fallo; }

unsigned char acuseI2C(void) { return !fallo && !(I2C1STAT & I2C_ACKSTAT); }
