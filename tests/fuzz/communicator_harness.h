/* Shared between the fuzz harness (host) and its chip-side stand-ins. */
#ifndef TESMAR_COMMUNICATOR_HARNESS_H
#define TESMAR_COMMUNICATOR_HARNESS_H

#ifdef __cplusplus
extern "C" {
#endif
/* The next event for the receiver: a byte (0..255), a time-out (-1), or
   the end of the input, in which case this does not return. */
int harness_next(void);
/* A byte the firmware sends to the modem. */
void harness_sent(unsigned char byte);
#ifdef __cplusplus
}
#endif

#endif
