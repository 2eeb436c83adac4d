/*
 * The register store of the communicator build: 33 bit registers and 42 word
 * registers that the network reads and writes through the communicator.
 *
 * Bit registers
 *   0       heartbeat LED (RB3), read-only
 *   1       communication LED (RB4, toggled per message), read-only
 *   2..32   general-purpose flags, read/write
 * Word registers
 *   0       start-up count (from the EEPROM), read-only
 *   1..3    time of day from the clock: hours, minutes, seconds, read-only
 *   4       contadorMain: quarter seconds since the last byte from the modem, read-only
 *   5       errores: error reports from the modem, read-only
 *   6       pendienteReset: link-alive value, read-only
 *   7       messages answered since start-up, read-only
 *   8..41   general-purpose words, read/write
 *   100     the device identifier (myId), read/write, outside the table
 *           (comunicador.h, kRegistroIdentificador): kept in the EEPROM
 *           (System/nvstore.h), read at start-up. A write of 1 to 65534
 *           stores it and the answers carry it from the next request on;
 *           0 and 65535 are no identifier and are ignored like a write to
 *           a read-only register.
 * A write to a read-only register is ignored, as a peripheral ignores writes
 * to its read-only bits: the communicator answers it "done" and a block
 * written across read-only and writable registers writes the writable ones.
 */
#ifndef APPS_REGISTROS_H
#define APPS_REGISTROS_H

#include "comunicador.h"

/* Called once at start-up, before the communicator runs: also reads the
   device identifier from the EEPROM into myId (4 when none is stored). */
void inicializaRegistros(unsigned int arranques);

#endif
