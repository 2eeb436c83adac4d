/*
 * I2C1 as a polled bus master (SCL1 on RG2, SDA1 on RG3, about 10 kHz), and
 * the bus lock that serialises whole transactions.
 *
 * A transaction: capturaI2C, condicionInicio, the control byte through
 * escribeByte, an acknowledge test, further bytes (with a repeated start,
 * RSEN then esperaI2C, where the direction changes), condicionFinal,
 * liberaI2C. After escribeByte, ACKSTAT (I2C1STAT bit 15) is 0 when the
 * device acknowledged the byte; acuseI2C says so only when the byte really
 * went out.
 *
 * Every bus wait is bounded here, in kernel time: the library's IdleI2C1
 * and MasterWriteI2C1 wait as long as the bus needs, for ever on a clock
 * line held low, so this module calls IdleI2C1 only once the module is idle
 * and loads I2C1TRN itself. A wait (a condition, a byte, the receive, a line
 * during the bus clear) gives up once more than 6 ms of kernel time have
 * passed: at the latest on the 4th kernel tick, 7.21 ms of board time, while
 * one bus step takes 0.9 ms at most (a byte and its acknowledge bit at
 * 10 kHz). A step that runs out, or that ends in a bus collision (BCL: a
 * start or repeated start on a line held low, a 1 sent while a device holds
 * SDA low), marks the transaction failed: the byte functions then return at
 * once without touching the bus, and condicionFinal, instead of a stop
 * condition, clears the bus: module off, SCL clocked as a port pin up to nine
 * times until the devices let SDA go, a start and a stop made on SDA alone
 * (no clock edge, so a byte a device had not completed is dropped, never
 * stored), module on again (under 0.2 ms, or one more wait while a device
 * still holds SCL low).
 *
 * A start condition that collides or cannot complete finds the bus held,
 * typically by a device stopped in the middle of a byte by a reset during a
 * transfer: the bus is cleared and the start tried once more. A bus clear
 * that cannot finish (SCL still held) is tried again before the next
 * transaction's start, so the first transaction after the fault is gone
 * works. At most one bus clear is tried per transaction: a failed
 * transaction costs its bus time up to the fault and at most two waits,
 * 14.5 ms; a repeated start after a failed byte adds nothing, since nothing
 * more goes on the bus.
 */
#ifndef HARDWARE_I2C_H
#define HARDWARE_I2C_H

#include <pthread.h>

/* I2C1STAT: the last byte sent was not acknowledged. */
constexpr unsigned int I2C_ACKSTAT = 0x8000u;
/* I2C1CON: repeated start condition. */
constexpr unsigned int I2C_RSEN = 0x0002u;

/* The bus lock, held from a transaction's start condition to after its stop
   condition. Created by inicializaI2C. */
extern pthread_mutex_t mut_i2c;

/* Once, before any other use of the bus: pins, module on at 10 kHz, the lock. */
void inicializaI2C(void);
/* Returns holding the bus lock, after waiting while another thread holds it. */
void capturaI2C(void);
void liberaI2C(void);
/* Start condition; a repeated start when the bus is still ours from an
   earlier start with no stop since (acknowledge polling). */
void condicionInicio(void);
/* Stop condition; after a failed step, the bus clear instead. Ends the
   transaction: afterwards falloI2C is 0 again. */
void condicionFinal(void);
/* Receives one byte and answers acknowledge when b is 0, not-acknowledge
   otherwise. Returns 0xFF when the bus has failed in this transaction. */
unsigned char leeByte(unsigned char b);
/* Sends one byte; the device's answer is left in ACKSTAT. */
void escribeByte(unsigned char c);
/* After the caller has started a step itself (the repeated start, RSEN):
   waits for it within the bound. Nothing when the transaction has failed. */
void esperaI2C(void);

/* 1 when a bus step of the current transaction did not finish within its
   bound; the transaction then does nothing more on the bus until
   condicionFinal. */
unsigned char falloI2C(void);
/* 1 when the last byte sent was acknowledged and the bus has not failed. */
unsigned char acuseI2C(void);
/* Kernel time in milliseconds (wraps after 49 days), for bounding waits. */
unsigned int milisegundosI2C(void);

#endif
