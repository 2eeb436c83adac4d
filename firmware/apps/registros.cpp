#include "registros.h"

#include <pic32mx340_sfr.h>

#include "System/nvstore.h"
#include "System/rtc.h"

namespace {

constexpr unsigned char kBitCount = 33;
constexpr unsigned char kWordCount = 42;
constexpr unsigned char kFirstFreeBit = 2;
constexpr unsigned char kFirstFreeWord = 8;
constexpr unsigned int kDefaultId = 4;   /* the identifier of a board that has none stored */
constexpr unsigned int kHeartbeatLed = 0x08u;   /* RB3 */
constexpr unsigned int kComLed = 0x10u;         /* RB4 */

unsigned char bits[kBitCount];
unsigned int words[kWordCount];
unsigned int arranquesRegistrados;
unsigned int mensajes;
/* The time of day as read for message number mensajeReloj. One request
   reads the clock once: separate reads for hours, minutes and seconds could
   straddle a change of minute or hour (10:59:59 then 11:00:00 gives 10:00:00),
   and each read holds the 10 kHz I2C bus for about 10 ms. */
struct Tiempo horaLeida;
unsigned int mensajeReloj = ~0u;

}  // namespace

/* 0 and 0xFFFF (erased) are no identifier. */
static bool identificadorValido(unsigned int id) { return id != 0 && id < 0xFFFFu; }

void inicializaRegistros(unsigned int arranques) {
    arranquesRegistrados = arranques;
    unsigned int guardado = e2peekw(kE2Identificador);
    myId = identificadorValido(guardado) ? guardado : kDefaultId;
}

int getBitRegister(unsigned char index) {
    if (index == 0) return (LATB & kHeartbeatLed) != 0;
    if (index == 1) return (LATB & kComLed) != 0;
    return index < kBitCount ? bits[index] : 0;
}

void setBitRegister(unsigned char index, unsigned char value) {
    if (index >= kFirstFreeBit && index < kBitCount) bits[index] = value ? 1 : 0;   /* else read-only: ignored */
}

unsigned int getWordRegister(unsigned char index) {
    switch (index) {
    case 0: return arranquesRegistrados;
    case 1:
    case 2:
    case 3:
        if (mensajeReloj != mensajes) {
            leeReloj(&horaLeida);
            mensajeReloj = mensajes;
        }
        return index == 1 ? horaLeida.hour : index == 2 ? horaLeida.minutes : horaLeida.seconds;
    case 4: return contadorMain;
    case 5: return errores;
    case 6: return pendienteReset & 0xFFFFu;
    case 7: return mensajes & 0xFFFFu;
    case kRegistroIdentificador: return myId;
    default: return index < kWordCount ? words[index] : 0;
    }
}

void setWordRegister(unsigned char index, unsigned int value) {
    if (index == kRegistroIdentificador) {
        /* The answer to this request still carries the identifier it came
           to (the communicator took it when the request came). */
        unsigned int id = value & 0xFFFFu;
        if (!identificadorValido(id)) return;
        e2pokew(kE2Identificador, id);
        myId = id;
        return;
    }
    if (index >= kFirstFreeWord && index < kWordCount) words[index] = value & 0xFFFFu;   /* else read-only: ignored */
}

void activaLedComunica(void) {
    ++mensajes;
    LATBINV = kComLed;
}
