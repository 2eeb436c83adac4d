/*
 * Chip-view stand-ins for the two port drivers' charOutU1 and charOutU2 that
 * record every byte instead of queuing it, so firmware output modules can be
 * tested on the host without a board. Plain C types: included by the
 * stand-ins (chip view) and by the tests (host view).
 */
#ifndef TESTS_UNIT_PORT_RECORDER_H
#define TESTS_UNIT_PORT_RECORDER_H

extern "C" {
/* Forget everything recorded. */
void port_recorder_clear(void);
/* Bytes recorded for port 1 or 2, in order; copies at most `room`. Returns
   the number recorded; -1 for another port number or once more arrived than
   the recorder holds. */
int port_recorder_bytes(int port, char *out, int room);
}

#endif
