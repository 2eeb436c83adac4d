/*
 * Bytes and 16-bit words of the serial EEPROM (control bytes 0xA8/0xA9, I2C
 * address 0x54). Addresses use their low 13 bits (0x0000-0x1FFF); words are
 * stored high byte first, the high byte at d and the low byte at d + 1.
 *
 * Each byte access is one bus transaction under the bus lock. A write
 * returns once the device has the byte; its write cycle (5 ms at most) is
 * waited out at the start of the next access by acknowledge polling.
 *
 * Bounds. Acknowledge polling gives up once more than 10 ms of kernel time
 * have passed since its first attempt, checked after each attempt: after at
 * least 9 ms and at most 10.8 ms of board time (5 and 6 kernel ticks), plus
 * the attempt in progress (1.05 ms). That is the 5 ms write cycle with room
 * for four more attempts of about 1 ms at 10 kHz, so a working EEPROM always
 * answers in time. With the EEPROM absent or never answering, a byte access
 * returns within 12 ms. Otherwise it takes the polling, its own bus time
 * (3.9 ms for a write, 4.9 ms for a read) and, when a bus step fails (see
 * hardware/i2c.h), at most 14.5 ms more: 31 ms in all. A word access is two
 * byte accesses. The bus lock is free on return; nothing is reported.
 */
#ifndef SYSTEM_NVSTORE_H
#define SYSTEM_NVSTORE_H

/*
 * What the EEPROM holds (words high byte first):
 *   0x0000-0x0001  start-up count, raised by one at every start (both builds)
 *   0x0002-0x0003  the communicator's device identifier (myId): 1 to 65534;
 *                  0 or 0xFFFF (what an erased EEPROM holds) is no identifier,
 *                  and the communicator then answers as device 4
 *   0x0004-0x1FFF  free
 */
constexpr unsigned int kE2Arranques = 0x0000u;
constexpr unsigned int kE2Identificador = 0x0002u;

/* Writes v at d. An EEPROM that does not answer within the bound keeps its
   old contents. */
void e2poke(unsigned int d, unsigned char v);
/* The byte at d; 0xFF, what an erased EEPROM holds, when the EEPROM did not
   answer its control byte within the bound or the bus failed. */
unsigned char e2peek(unsigned int d);
/* The word at d, 0 to 65535 (65535 when the EEPROM does not answer). */
unsigned int e2peekw(unsigned int d);
/* Writes the low 16 bits of v at d (high byte) and d + 1 (low byte). */
void e2pokew(unsigned int d, unsigned int v);

#endif
