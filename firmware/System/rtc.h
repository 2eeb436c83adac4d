/*
 * The real-time clock on the I2C bus (control bytes 0xD0/0xD1, I2C address
 * 0x68): registers 0 to 6 in BCD, moved as one block from register 0.
 *
 * Each operation is one bus transaction under the bus lock, about 9.4 ms of
 * bus time at 10 kHz for a read. When a bus step fails it returns within
 * 24 ms (its bus time, one bus wait that runs out and the bus clear, see
 * hardware/i2c.h), with the bus lock free.
 */
#ifndef SYSTEM_RTC_H
#define SYSTEM_RTC_H

/* The clock record: field n is clock register n, as plain numbers. */
struct Tiempo {
    unsigned char seconds;
    unsigned char minutes;
    unsigned char hour;      /* 0-23; no 12-hour flag is written or read */
    unsigned char day;       /* day of the week */
    unsigned char date;      /* day of the month */
    unsigned char month;
    unsigned char year;      /* two digits */
};

/* (c / 10) x 16 + c modulo 10, kept to 8 bits: two BCD digits for 0-99. */
unsigned char dec_bcd(unsigned char c);
/* High nibble x 10 + low nibble, kept to 8 bits. */
char bcd_dec(unsigned char c);
/* Sets the clock to *t, every register written as plain BCD (bit 7 of the
   seconds, the clock-halt bit, written 0 for seconds below 80). Changes
   nothing when the clock does not acknowledge its control byte or the
   register pointer. */
void escribeReloj(struct Tiempo *t);
/* Fills *t from the clock: every register converted whole (a set bit 7 adds
   80), month limited to 12 and day to 7. *t is left as it was when the clock
   does not acknowledge its control byte or a bus step fails. */
void leeReloj(struct Tiempo *t);

#endif
