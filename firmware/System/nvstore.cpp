/*
 * Serial EEPROM access over the I2C bus.
 */
#include "nvstore.h"

#include <pic32mx340_sfr.h>

#include "hardware/i2c.h"

static const unsigned char CONTROL_ESCRITURA = 0xA8u;
static const unsigned char CONTROL_LECTURA = 0xA9u;
/* LATF: RF0, the EEPROM's write-protect line, kept low for writes. */
static const unsigned int RF0 = 0x0001u;
/* Kernel time that acknowledge polling may take; see nvstore.h. */
static const unsigned int SONDEO_MS = 10u;

/*
 * Acknowledge polling: start conditions and the write control byte until the
 * EEPROM acknowledges it, with no stop condition between attempts (each
 * attempt after the first goes out as a repeated start, see condicionInicio). A device
 * in the write cycle of a preceding write does not answer, so this is where
 * every access waits for that write to finish. 1 once it answered; 0 when the
 * bound ran out or the bus failed.
 */
static unsigned char sondeo(void) {
    unsigned int inicio = milisegundosI2C();
    for (;;) {
        condicionInicio();
        escribeByte(CONTROL_ESCRITURA);
        if (acuseI2C()) return 1;
        if (falloI2C() || milisegundosI2C() - inicio > SONDEO_MS) return 0;
    }
}

void e2poke(unsigned int d, unsigned char v) {
    capturaI2C();
    if (sondeo()) {
        LATFCLR = RF0;   /* RF1 shares the latch with interrupt handlers: one CLR write */
        escribeByte(static_cast<unsigned char>((d >> 8) & 0x1Fu));
        escribeByte(static_cast<unsigned char>(d & 0xFFu));
        escribeByte(v);
    }
    condicionFinal();   /* the stop condition starts the write cycle */
    liberaI2C();
}

unsigned char e2peek(unsigned int d) {
    unsigned char v = 0xFFu;
    capturaI2C();
    if (sondeo()) {
        /* The address is set in write mode, then read after a repeated start. */
        escribeByte(static_cast<unsigned char>((d >> 8) & 0x1Fu));
        escribeByte(static_cast<unsigned char>(d & 0xFFu));
        if (!falloI2C()) I2C1CONSET = I2C_RSEN;
        esperaI2C();
        escribeByte(CONTROL_LECTURA);
        v = leeByte(1);   /* not-acknowledge: one byte only */
        if (falloI2C()) v = 0xFFu;
    }
    condicionFinal();
    liberaI2C();
    return v;
}

unsigned int e2peekw(unsigned int d) {
    unsigned int alto = e2peek(d);
    return alto * 256u + e2peek(d + 1u);
}

void e2pokew(unsigned int d, unsigned int v) {
    e2poke(d, static_cast<unsigned char>((v >> 8) & 0xFFu));
    e2poke(d + 1u, static_cast<unsigned char>(v & 0xFFu));
}
