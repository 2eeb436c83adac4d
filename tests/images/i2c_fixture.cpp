/*
 * I2C test fixture: the root thread runs one bus operation per command. The
 * test writes the arguments and then fx_cmd; the fixture runs the command,
 * leaves its results in fx_result / fx_tiempo and sets fx_cmd back to 0.
 * Timer 1 is the kernel tick, as the delivered image sets it up.
 */
#include <pic32_periph.h>
#include <pic32mx340_sfr.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys.h>
#include <time.h>

#include "fixture_start.h"
#include "System/malloc.h"
#include "System/nvstore.h"
#include "System/rtc.h"
#include "hardware/i2c.h"

TESMAR_CONFIG_WORDS(0xFFF8FFD9u, 0xFF6DDEFBu)

enum Command {
    CMD_INICIALIZA = 1,
    CMD_E2POKE,      /* fx_arg[0] address, fx_arg[1] byte */
    CMD_E2PEEK,      /* fx_arg[0] address -> fx_result[0] */
    CMD_E2POKEW,     /* fx_arg[0] address, fx_arg[1] value */
    CMD_E2PEEKW,     /* fx_arg[0] address -> fx_result[0] */
    CMD_LEE_RELOJ,   /* fx_tiempo */
    CMD_ESCRIBE_RELOJ,
    CMD_LEE_BYTES,   /* start, escribeByte(fx_arg[0]), leeByte(fx_arg[1]) -> [0], leeByte(1) -> [1], stop */
    CMD_ESCRIBE_BYTE,/* start, escribeByte(fx_arg[0]) -> [0] ACKSTAT, stop */
    CMD_BCD,         /* fx_bcd[i] = dec_bcd(i), fx_dec[i] = bcd_dec(i) */
    CMD_CONTIENDA,   /* a second thread asks for the bus lock while root holds it */
    CMD_POKE_PEEK,   /* e2poke(fx_arg[0], fx_arg[1]) then e2peek(fx_arg[0]) -> [0] */
    CMD_BLOQUEO,     /* command fx_arg[0] (args fx_arg[1], fx_arg[2]) while a more urgent thread
                        asks for the bus lock 1 tick after it began: RB1 rises when it asks,
                        RB0 when it has the lock */
    CMD_LIBRERIA,    /* the library's own waits: start, then MasterWriteI2C1(fx_arg[0]) -> [0], then
                        RSEN and IdleI2C1 -> [1] = 1 once it returns */
};

extern "C" {
volatile int fx_idle;   /* set at power-on: the root only sleeps (tests that drive the chip) */
volatile int fx_cmd;
volatile unsigned fx_arg[4];
volatile unsigned fx_result[4];
volatile unsigned fx_trace[8];
volatile int fx_trace_count;
volatile unsigned char fx_bcd[256];
volatile unsigned char fx_dec[256];
struct Tiempo fx_tiempo;
}

namespace {

__attribute__((noinline)) int command(void) { return fx_cmd; }

void trace(unsigned code) {
    Status s = i_disable();
    if (fx_trace_count < 8) fx_trace[fx_trace_count++] = code;
    i_restore(s);
}

void tick_handler(uint_32 *) {
    timer_tick(0);
    IFS0CLR = 0x10;
}

void sleep_ms(int ms) {
    struct timespec t = {0, ms * 1000000};
    nanosleep(&t, nullptr);
}

sem_t s_intruso;

THREAD intruso(void) {
    for (;;) {
        sem_wait(&s_intruso);
        do sleep_ms(2);   /* until the root's operation is on the bus */
        while (!(I2C1STAT & 0x8u));
        LATBSET = 0x2;    /* RB1: asks for the lock */
        capturaI2C();
        LATBSET = 0x1;    /* RB0: has it */
        liberaI2C();
    }
    return nullptr;
}

void run(int cmd);

THREAD second_user(void) {
    trace(1);          /* asks for the lock */
    capturaI2C();
    trace(3);          /* has it */
    liberaI2C();
    for (;;) sleep_ms(500);
    return nullptr;
}

void run(int cmd) {
    switch (cmd) {
    case CMD_INICIALIZA: inicializaI2C(); break;
    case CMD_E2POKE: e2poke(fx_arg[0], static_cast<unsigned char>(fx_arg[1])); break;
    case CMD_E2PEEK: fx_result[0] = e2peek(fx_arg[0]); break;
    case CMD_E2POKEW: e2pokew(fx_arg[0], fx_arg[1]); break;
    case CMD_E2PEEKW: fx_result[0] = e2peekw(fx_arg[0]); break;
    case CMD_LEE_RELOJ: leeReloj(&fx_tiempo); break;
    case CMD_ESCRIBE_RELOJ: escribeReloj(&fx_tiempo); break;
    case CMD_LEE_BYTES:
        capturaI2C();
        condicionInicio();
        escribeByte(static_cast<unsigned char>(fx_arg[0]));
        fx_result[0] = leeByte(static_cast<unsigned char>(fx_arg[1]));
        fx_result[1] = leeByte(1);
        condicionFinal();
        liberaI2C();
        break;
    case CMD_ESCRIBE_BYTE:
        capturaI2C();
        condicionInicio();
        escribeByte(static_cast<unsigned char>(fx_arg[0]));
        fx_result[0] = (I2C1STAT >> 15) & 1u;
        condicionFinal();
        liberaI2C();
        break;
    case CMD_BCD:
        for (unsigned i = 0; i < 256; ++i) {
            fx_bcd[i] = dec_bcd(static_cast<unsigned char>(i));
            fx_dec[i] = static_cast<unsigned char>(bcd_dec(static_cast<unsigned char>(i)));
        }
        break;
    case CMD_CONTIENDA: {
        capturaI2C();
        pthread_attr_t higher = {0, 5};
        pthread_t t;
        pthread_create(&t, &higher, second_user, nullptr);   /* runs now, waits for the lock */
        sleep_ms(10);
        trace(2);      /* about to release */
        liberaI2C();   /* the waiter gets the lock and, more urgent, runs */
        trace(4);
        break;
    }
    case CMD_POKE_PEEK:
        e2poke(fx_arg[0], static_cast<unsigned char>(fx_arg[1]));
        fx_result[0] = e2peek(fx_arg[0]);
        break;
    case CMD_LIBRERIA:
        fx_result[1] = 0;
        condicionInicio();
        fx_result[0] = static_cast<unsigned>(MasterWriteI2C1(static_cast<uint8_t>(fx_arg[0])));
        I2C1CONSET = I2C_RSEN;
        IdleI2C1();
        fx_result[1] = 1;
        condicionFinal();
        break;
    case CMD_BLOQUEO: {
        static int creado;
        if (!creado) {
            sem_init(&s_intruso, 0, 0);
            pthread_attr_t higher = {0, 5};
            pthread_t t;
            pthread_create(&t, &higher, intruso, nullptr);
            creado = 1;
        }
        LATBCLR = 0x3;
        const int op = static_cast<int>(fx_arg[0]);
        fx_arg[0] = fx_arg[1];
        fx_arg[1] = fx_arg[2];
        sem_post(&s_intruso);   /* the intruder runs at once and sleeps */
        run(op);
        break;
    }
    default: break;
    }
}

THREAD root(void) {
    while (fx_idle) sleep_ms(500);
    for (;;) {
        int cmd = command();
        if (cmd == 0) continue;
        run(cmd);
        fx_cmd = 0;
    }
    return nullptr;
}

}  // namespace

ConfigTableStruct ConfigTable = {root, 900, 4};

int main() {
    TRISFCLR = 0x1;   /* RF0, the EEPROM's write protect: output, low, as at start-up */
    LATFCLR = 0x1;
    TRISBCLR = 0x3;   /* RB0, RB1: what the intruder of CMD_BLOQUEO does */
    fixture_start(tick_handler);
    return 0;
}
