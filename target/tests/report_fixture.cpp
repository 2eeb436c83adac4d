/*
 * A small application for the report's tests: each thread entry shows one
 * thing the stack analysis must find. It is linked like a firmware image but
 * never meant to run.
 *   Main          a plain path through a large frame and a kernel call
 *   maniobra      deeper than three quarters of a default stack
 *   puertoSerie1  recursion
 *   escuchaU2     a call through a function pointer
 *   T1InterruptBody  a frame sized at run time
 */
#include <pic32mx340_sfr.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys.h>

TESMAR_CONFIG_WORDS(0xFFF8FFD9u, 0xFF6DDEFBu)

THREAD Main(void);
THREAD maniobra(void);
THREAD puertoSerie1(void);
THREAD escuchaU2(void);
void T1InterruptBody(uint_32 *);

ConfigTableStruct ConfigTable = {Main, 900, 4};

namespace {

sem_t signal;
volatile int sink;
void (*volatile hook)(void);

__attribute__((noinline)) void fill(volatile unsigned char *buffer, int count) {
    for (int i = 0; i < count; ++i) buffer[i] = static_cast<unsigned char>(LATB + i);
}

__attribute__((noinline)) int block(void) {
    volatile unsigned char buffer[200];
    fill(buffer, 200);
    return buffer[7];
}

__attribute__((noinline)) int large(void) {
    volatile unsigned char buffer[400];
    fill(buffer, 400);
    return buffer[9];
}

__attribute__((noinline)) int nested(int depth) {
    volatile int here = depth;
    return depth > 0 ? nested(depth - 1) + nested(depth - 2) + here : here;
}

} // namespace

THREAD Main(void) {
    for (;;) {
        sink = block();
        sem_post(&signal);
    }
    return nullptr;
}

THREAD maniobra(void) {
    for (;;) sink = large();
    return nullptr;
}

THREAD puertoSerie1(void) {
    for (;;) sink = nested(static_cast<int>(PORTB & 7u));
    return nullptr;
}

THREAD escuchaU2(void) {
    for (;;) hook();
    return nullptr;
}

void T1InterruptBody(uint_32 *) {
    volatile unsigned char scratch[(INTSTAT & 7u) + 1u];
    fill(scratch, sizeof scratch);
    IFS0CLR = 0x10;
}

int main() {
    _isr_init();
    (void)i_set_interrupt(4, T1InterruptBody, 0);
    Nano_Start();
    return 0;
}
