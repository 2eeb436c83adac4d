/*
 * Real-time clock access over the I2C bus.
 */
#include "rtc.h"

#include <pic32mx340_sfr.h>

#include "hardware/i2c.h"

static const unsigned char CONTROL_ESCRITURA = 0xD0u;
static const unsigned char CONTROL_LECTURA = 0xD1u;
static const unsigned char REGISTRO_SEGUNDOS = 0x00u;
static const unsigned char MES_MAXIMO = 12u;
static const unsigned char DIA_SEMANA_MAXIMO = 7u;

unsigned char dec_bcd(unsigned char c) { return static_cast<unsigned char>((c / 10u) * 16u + c % 10u); }

char bcd_dec(unsigned char c) { return static_cast<char>((c >> 4) * 10u + (c & 0x0Fu)); }

void escribeReloj(struct Tiempo *t) {
    capturaI2C();
    condicionInicio();
    escribeByte(CONTROL_ESCRITURA);
    if (acuseI2C()) {
        escribeByte(REGISTRO_SEGUNDOS);
        if (acuseI2C()) {
            /* The chip moves its register pointer on after every byte. */
            escribeByte(dec_bcd(t->seconds));
            escribeByte(dec_bcd(t->minutes));
            escribeByte(dec_bcd(t->hour));
            escribeByte(dec_bcd(t->day));
            escribeByte(dec_bcd(t->date));
            escribeByte(dec_bcd(t->month));
            escribeByte(dec_bcd(t->year));
        }
    }
    condicionFinal();
    liberaI2C();
}

void leeReloj(struct Tiempo *t) {
    capturaI2C();
    condicionInicio();
    escribeByte(CONTROL_ESCRITURA);
    if (acuseI2C()) {
        escribeByte(REGISTRO_SEGUNDOS);
        if (!falloI2C()) I2C1CONSET = I2C_RSEN;
        esperaI2C();
        escribeByte(CONTROL_LECTURA);
        /* Acknowledge keeps the chip sending; the last byte is refused. */
        unsigned char r[7];
        for (int i = 0; i < 6; ++i) r[i] = leeByte(0);
        r[6] = leeByte(1);
        if (!falloI2C()) {
            t->seconds = static_cast<unsigned char>(bcd_dec(r[0]));
            t->minutes = static_cast<unsigned char>(bcd_dec(r[1]));
            t->hour = static_cast<unsigned char>(bcd_dec(r[2]));
            t->day = static_cast<unsigned char>(bcd_dec(r[3]));
            t->date = static_cast<unsigned char>(bcd_dec(r[4]));
            t->month = static_cast<unsigned char>(bcd_dec(r[5]));
            t->year = static_cast<unsigned char>(bcd_dec(r[6]));
            if (t->month > MES_MAXIMO) t->month = MES_MAXIMO;
            if (t->day > DIA_SEMANA_MAXIMO) t->day = DIA_SEMANA_MAXIMO;
        }
    }
    condicionFinal();
    liberaI2C();
}
