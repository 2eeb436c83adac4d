/*
 * The power-line communicator: frame receiver, register command interpreter,
 * modem channel and frame transmitters. See comunicador.h for the host frame.
 *
 * Short frames. The receiver accepts any frame whose checksum matches, but
 * its handling reads fixed places of the frame buffer: the frame type (byte
 * 4, needs L >= 2), a modem report's bytes 5..7 (L >= 5), a data frame's
 * selector and reply field (bytes 20..22, L >= 20). A frame too short for
 * what its handling reads is dropped like a frame with a bad checksum, so
 * bytes left in the buffer by earlier frames are never taken for a request
 * or a report.
 *
 * Short messages. Every data frame that carries its reply field is
 * answered. Its application message is copied into msgBuffer and the rest
 * of msgBuffer is cleared, so nothing of an earlier message is read as part
 * of this one; the copy never reads past the end of msgBufferIT700, whoever
 * calls the extraction. An empty message is answered "wrong length" (error
 * 3) with its header taken as 0: 0xC0, myId, 0x00, 0x00, 1, 3. Any other
 * message goes through the interpreter's dispatch as it is, the bytes it did
 * not carry reading 0: identify takes any length (0x00, 0x12, 0x34 is
 * identified), a command byte other than 0 to 4 is "unrecognised" (error 1)
 * whatever the length, and a register command is tested for range first,
 * then for length. Its length is wrong (error 3) when the data length in
 * byte 5 is not the one the command requires, or when the message carried
 * fewer data bytes than byte 5 declares: values that never came are not
 * written, and registers are read only for a request that came whole.
 *
 * Read-only registers. What a register means is the store's business: a
 * write in range and of the right length is answered "done", and the store
 * ignores a write to a register it keeps read-only, as a peripheral ignores
 * writes to its read-only bits. A block that spans read-only and writable
 * registers thus writes the writable ones.
 */
#include "comunicador.h"

#include <string.h>

#include "System/msleep.h"
#include "System/uart2.h"

/* ================= frame receiver ================= */

unsigned char estado;
unsigned int pendiente;
unsigned char pointer;
unsigned char errores;

namespace {

constexpr unsigned char kStartByte = 0xCA;
constexpr unsigned char kTypeRelease = 0x00;
constexpr unsigned char kTypeReport = 0x60;
constexpr unsigned char kTypeData = 0x68;
constexpr unsigned char kTypeAnswer = 0x60;

enum { kRestart = 0, kWaitStart = 1, kReceive = 2, kDeliver = 4 };

/* L of the frame now in msgBufferIT700. */
unsigned int frame_length(const unsigned char *bp) { return bp[1] + 256u * bp[2]; }

/* Offset of the application message in a data frame. */
unsigned int payload_offset(const unsigned char *bp) { return bp[20] == 0 ? 26u : 40u; }

}  // namespace

THREAD comunicador(void) {
    unsigned char crc = 0;

    estado = kRestart;
    pthread_setprio(pthread_self(), 3);
    for (;;) {
        switch (estado) {
        case kRestart:
            pointer = 0;
            pendiente = 6;   /* keeps bytes 1 and 2 from being taken for the checksum */
            estado = kWaitStart;
            break;
        case kWaitStart:
            if (serHitU2() == 0) break;
            contadorMain = 0;
            msgBufferIT700[0] = static_cast<unsigned char>(charInU2());
            if (msgBufferIT700[0] == kStartByte) {
                pointer = 1;
                crc = 0;
                estado = kReceive;
            }
            break;
        case kReceive: {
            if (serHitU2() == 0) {   /* 50 ms of silence inside a frame */
                estado = kRestart;
                break;
            }
            contadorMain = 0;
            if (pointer & 0x80) {    /* a 129th byte: the frame is too long */
                (void)charInU2();
                estado = kRestart;
                break;
            }
            unsigned char byte = static_cast<unsigned char>(charInU2());
            msgBufferIT700[pointer] = byte;
            --pendiente;
            if (pointer == 2) pendiente = msgBufferIT700[2] * 256u + msgBufferIT700[1] + 1u;
            if (pendiente != 0) {
                crc = static_cast<unsigned char>(crc + byte);
            } else {
                estado = byte == crc ? kDeliver : kRestart;
            }
            ++pointer;
            break;
        }
        case kDeliver:
            interpretaIT700(msgBufferIT700);
            estado = kRestart;
            break;
        default:
            estado = kRestart;
            break;
        }
    }
    return nullptr;
}

void interpretaIT700(unsigned char *bp) {
    unsigned int length = frame_length(bp);
    if (length < 2) return;   /* no frame type */
    switch (bp[4]) {
    case kTypeRelease:
        liberaComunicador();
        errores = 0;
        if (pendienteReset < 255) pendienteReset = 255;
        break;
    case kTypeReport:
        if (length < 5) return;   /* bytes 5..7 not carried */
        if (bp[6] == 1) liberaComunicador();
        if (bp[7] != 0 || bp[5] == 0) errores = static_cast<unsigned char>(errores + 1);
        break;
    case kTypeData:
        if (pendienteReset < 255) pendienteReset = 255;
        interpretaRxIntranetWorkingPacket(bp);
        break;
    default:
        break;
    }
}

/* ================= register command interpreter ================= */

unsigned char msgBuffer[128];
unsigned int myId = 4;

namespace {

constexpr unsigned char kResponse = 0x80;
constexpr unsigned char kError = 0x40;
constexpr unsigned char kErrUnknown = 1;
constexpr unsigned char kErrRange = 2;
constexpr unsigned char kErrLength = 3;
constexpr unsigned int kBitLimit = 34;
constexpr unsigned int kWordLimit = 43;
const char kIdentity[] = "Bravial V1.00";

unsigned int bit_bytes(unsigned int nelementos) { return nelementos / 8 + (nelementos % 8 ? 1u : 0u); }

/* L of the shortest data frame that carries its reply field (bytes 21..22). */
constexpr unsigned int kMinDataLength = 20;

/* Bytes of the message being interpreted that came with the request. A
   message handed to interpretaMsg directly carries the whole buffer, as its
   header declares; the extraction narrows this to what the frame carried
   for the one message it hands over. */
unsigned int carried = sizeof msgBuffer;

/* The identifier this request's answer carries: myId as the request came,
   so a request that changes myId is still answered under the old one. */
unsigned int idRespuesta = 4;

bool out_of_range(const unsigned char *bp, unsigned int limit) {
    unsigned int destino = bp[6], nelementos = bp[7];
    if (limit == kWordLimit && destino == kRegistroIdentificador && nelementos <= 1) return false;
    return destino >= limit || destino + nelementos >= limit;
}

/* Range first, then the length: the declared one, and that it all came. */
bool request_ok(unsigned char *bp, unsigned int limit, unsigned int required_length) {
    if (out_of_range(bp, limit)) {
        generaError(bp, kErrRange);
        return false;
    }
    if (bp[5] != required_length || 6u + bp[5] > carried) {
        generaError(bp, kErrLength);
        return false;
    }
    return true;
}

}  // namespace

void interpretaRxIntranetWorkingPacket(unsigned char *bp) {
    unsigned int length = frame_length(bp);
    if (length < kMinDataLength) return;   /* no reply field: nowhere to send an answer */
    /* The message runs from the payload offset to the byte before the
       checksum, and never past the end of the frame buffer. */
    unsigned int payload = payload_offset(bp);
    unsigned int end = length + 3;
    if (end > sizeof msgBufferIT700 - 1) end = sizeof msgBufferIT700 - 1;
    unsigned int count = end > payload ? end - payload : 0;
    memcpy(msgBuffer, bp + payload, count);
    memset(msgBuffer + count, 0, sizeof msgBuffer - count);
    if (count == 0) {
        /* Nothing to dispatch on: a zero command byte would read as identify. */
        idRespuesta = myId;
        activaLedComunica();
        generaError(msgBuffer, kErrLength);
        enviaMsgRespuesta(msgBuffer);
        return;
    }
    carried = count;
    interpretaMsg(msgBuffer);
    carried = sizeof msgBuffer;
}

void interpretaMsg(unsigned char *bp) {
    idRespuesta = myId;
    activaLedComunica();
    switch (bp[0]) {
    case 0: interpretaIdentificador(bp); break;
    case 1: interpretaWriteBits(bp); break;
    case 2: interpretaReadBits(bp); break;
    case 3: interpretaWriteWords(bp); break;
    case 4: interpretaReadWords(bp); break;
    default: generaError(bp, kErrUnknown); break;
    }
    enviaMsgRespuesta(bp);
}

void preparaCabecera(unsigned char *bp) {
    bp[0] = static_cast<unsigned char>(bp[0] | kResponse);
    bp[1] = static_cast<unsigned char>(idRespuesta >> 8);
    bp[2] = static_cast<unsigned char>(idRespuesta);
}

void generaError(unsigned char *bp, unsigned char ce) {
    preparaCabecera(bp);
    bp[6] = ce;
    bp[0] = static_cast<unsigned char>(bp[0] | kError);
    bp[5] = 1;
}

void interpretaIdentificador(unsigned char *bp) {
    preparaCabecera(bp);
    memcpy(bp + 6, kIdentity, sizeof kIdentity);   /* with its terminating zero, not sent */
    bp[5] = static_cast<unsigned char>(strlen(kIdentity));
}

void interpretaWriteBits(unsigned char *bp) {
    unsigned int destino = bp[6], nelementos = bp[7];
    if (!request_ok(bp, kBitLimit, bit_bytes(nelementos) + 2)) return;
    unsigned char c = 0;
    for (unsigned int x = 0; x < nelementos; ++x) {
        if (x % 8 == 0) c = bp[8 + x / 8];
        setBitRegister(static_cast<unsigned char>(destino + x), c & 1u);
        c = static_cast<unsigned char>(c >> 1);
    }
    preparaCabecera(bp);
    bp[5] = 0;
}

void interpretaReadBits(unsigned char *bp) {
    unsigned int destino = bp[6], nelementos = bp[7];
    if (!request_ok(bp, kBitLimit, 2)) return;
    unsigned char c = 0;
    unsigned int x = 0;
    for (; x < nelementos; ++x) {
        c = static_cast<unsigned char>(c >> 1);
        if (getBitRegister(static_cast<unsigned char>(destino + x))) c = static_cast<unsigned char>(c | 0x80u);
        if (x % 8 == 7) bp[8 + x / 8] = c;
    }
    if (nelementos % 8 != 0) {
        /* Shift the last bits down to their places; unused high bits stay 0. */
        for (; x % 8 != 0; ++x) c = static_cast<unsigned char>(c >> 1);
        bp[8 + (x - 1) / 8] = c;
    }
    preparaCabecera(bp);
    bp[5] = static_cast<unsigned char>(bit_bytes(nelementos) + 2);
}

void interpretaWriteWords(unsigned char *bp) {
    unsigned int destino = bp[6], nelementos = bp[7];
    if (!request_ok(bp, kWordLimit, 2 * nelementos + 2)) return;
    for (unsigned int x = 0; x < nelementos; ++x)
        setWordRegister(static_cast<unsigned char>(destino + x), bp[8 + 2 * x] * 256u + bp[9 + 2 * x]);
    preparaCabecera(bp);
    bp[5] = 0;
}

void interpretaReadWords(unsigned char *bp) {
    unsigned int destino = bp[6], nelementos = bp[7];
    if (!request_ok(bp, kWordLimit, 2)) return;
    for (unsigned int x = 0; x < nelementos; ++x) {
        unsigned int v = getWordRegister(static_cast<unsigned char>(destino + x));
        bp[8 + 2 * x] = static_cast<unsigned char>(v >> 8);
        bp[9 + 2 * x] = static_cast<unsigned char>(v);
    }
    preparaCabecera(bp);
    bp[5] = static_cast<unsigned char>(2 * nelementos + 2);
}

/* ================= modem channel and transmitters ================= */

unsigned char msgBufferIT700[128];
pthread_mutex_t mut_packet;
unsigned char tiempoComunicacion;
unsigned char transmitido;
unsigned int pendienteReset;

namespace {
/* Whole frames on port 2. The channel lock is released by whichever thread
   hears the modem's reply or counts the hold out, so it cannot keep two
   senders apart on its own: a report that comes after the count-down can end
   the hold of a NOP frame still waiting out its 50 ms, and the receiver then
   answers a request while the NOP sender writes. Each transmitter therefore
   also holds this lock, taken and given back in its own thread, from its
   first byte to its last: frames follow one another whole. */
pthread_mutex_t mut_trama;
constexpr unsigned char kChannelHold = 20;   /* calls of refrescaComunicador */
constexpr unsigned char kSentAnswer = 1;
constexpr unsigned char kSentNop = 2;
const unsigned char kNopFrame[6] = {kStartByte, 0x02, 0x00, 0x00, kTypeRelease, 0x02};
}  // namespace

void inicializaComunicador(void) {
    pthread_mutex_init(&mut_packet, nullptr);
    pthread_mutex_init(&mut_trama, nullptr);
    pendienteReset = 255;
}

void capturaComunicador(void) {
    pthread_mutex_lock(&mut_packet);
    tiempoComunicacion = kChannelHold;
}

void liberaComunicador(void) {
    transmitido = 0;
    msleep(50);   /* the modem needs the pause before the next frame */
    tiempoComunicacion = 0;
    pthread_mutex_unlock(&mut_packet);
}

void refrescaComunicador(void) {
    if (tiempoComunicacion == 0) return;
    --tiempoComunicacion;
    if (tiempoComunicacion == 0) pthread_mutex_unlock(&mut_packet);
}

void enviaMsgRespuesta(unsigned char *bp) {
    capturaComunicador();
    transmitido = kSentAnswer;
    unsigned char appLength = static_cast<unsigned char>(bp[5] + 6);
    unsigned int length = appLength + 13u;
    unsigned char reply0 = msgBufferIT700[21], reply1 = msgBufferIT700[22];
    static const unsigned char kFixed[16] = {kStartByte, 0, 0, 0x00, kTypeAnswer, 0x01, 0x00, 0x01,
                                             0x00,       0x07, 0, 0, 0, 0, 0, 0};
    memcpy(msgBufferIT700, kFixed, sizeof kFixed);
    msgBufferIT700[1] = static_cast<unsigned char>(length);
    msgBufferIT700[2] = static_cast<unsigned char>(length >> 8);
    msgBufferIT700[14] = reply0;
    msgBufferIT700[15] = reply1;
    unsigned char crc = 0;
    pthread_mutex_lock(&mut_trama);
    charOutU2(static_cast<char>(kStartByte));
    for (unsigned int i = 1; i < 16; ++i) {
        charOutU2(static_cast<char>(msgBufferIT700[i]));
        crc = static_cast<unsigned char>(crc + msgBufferIT700[i]);
    }
    for (unsigned int i = 0; i < appLength; ++i) {
        charOutU2(static_cast<char>(bp[i]));
        crc = static_cast<unsigned char>(crc + bp[i]);
    }
    charOutU2(static_cast<char>(crc));
    pthread_mutex_unlock(&mut_trama);
}

void enviaNop(void) {
    capturaComunicador();
    transmitido = kSentNop;
    msleep(50);
    pthread_mutex_lock(&mut_trama);
    for (unsigned char b : kNopFrame) charOutU2(static_cast<char>(b));
    pthread_mutex_unlock(&mut_trama);
}
