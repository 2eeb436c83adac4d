/*
 * The power-line communicator: talks to an IT700 modem on port 2 in host
 * frames, answers register requests from the network, and gives the modem
 * channel to one sender at a time.
 *
 * Host frame (both directions; length little-endian):
 *   0      0xCA start byte
 *   1..2   L = bytes from 3 up to the byte before the checksum
 *   3      0x00 in every frame sent
 *   4      frame type: 0x00 NOP (sent) / release (received),
 *          0x60 answer frame (sent) / modem report (received),
 *          0x68 data frame (received)
 *   5..2+L body
 *   3+L    checksum: sum of bytes 1..2+L modulo 256
 *
 * A firmware build that links this module provides the register store
 * (getBitRegister, setBitRegister, getWordRegister, setWordRegister),
 * activaLedComunica and contadorMain, calls inicializaComunicador once before
 * starting the thread comunicador, and calls refrescaComunicador periodically
 * from another thread: 20 periods free a channel no reply released.
 *
 * Transmitters hold the channel (mut_packet) from before their first byte
 * until the modem's reply or the count-down, and, while they write, a frame
 * lock of their own: a channel that another thread freed early never lets
 * two frames mix in the transmit ring.
 */
#ifndef APPS_COMUNICADOR_H
#define APPS_COMUNICADOR_H

#include <pthread.h>
#include <sys.h>

/* ---- frame receiver ---- */
extern unsigned char estado;       /* 0 restart, 1 wait for start, 2 receive, 4 deliver */
extern unsigned int pendiente;     /* bytes still expected; 0 at the checksum */
extern unsigned char pointer;      /* next index in msgBufferIT700 */
extern unsigned char errores;      /* error reports from the modem */
extern unsigned char contadorMain; /* defined by the build; zeroed on every received byte */

THREAD comunicador(void);
void interpretaIT700(unsigned char *bp);

/* ---- register command interpreter ---- */
extern unsigned char msgBuffer[128];
extern unsigned int myId;
/* The device identifier's word register. It lies outside the word table, so
   the table's range is unchanged: a word request that starts at it and
   covers it alone (count 1; count 0 reads nothing) is in range, any other
   reaching it is not. */
constexpr unsigned char kRegistroIdentificador = 100;

void interpretaRxIntranetWorkingPacket(unsigned char *bp);
void interpretaMsg(unsigned char *bp);
void interpretaIdentificador(unsigned char *bp);
void interpretaWriteBits(unsigned char *bp);
void interpretaReadBits(unsigned char *bp);
void interpretaWriteWords(unsigned char *bp);
void interpretaReadWords(unsigned char *bp);
void preparaCabecera(unsigned char *bp);
void generaError(unsigned char *bp, unsigned char ce);

/* ---- modem channel and transmitters ---- */
extern unsigned char msgBufferIT700[128];
extern pthread_mutex_t mut_packet;
extern unsigned char tiempoComunicacion;
extern unsigned char transmitido;
extern unsigned int pendienteReset;

void inicializaComunicador(void);
void capturaComunicador(void);
void liberaComunicador(void);
void refrescaComunicador(void);
void enviaMsgRespuesta(unsigned char *bp);
void enviaNop(void);

/* ---- provided by the firmware build ---- */
int getBitRegister(unsigned char index);
void setBitRegister(unsigned char index, unsigned char value);
unsigned int getWordRegister(unsigned char index);
void setWordRegister(unsigned char index, unsigned int value);
void activaLedComunica(void);

#endif
