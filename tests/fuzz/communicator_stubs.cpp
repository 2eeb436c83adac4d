/*
 * Chip-side stand-ins for what the communicator calls: port 2 fed from the
 * fuzz input, the kernel's mutex and sleeps, the build's register store.
 * The channel lock behaves as the count-down would free it: a second
 * capture while the channel is held goes through, as after 20 periods.
 */
#include <pthread.h>

#include "apps/comunicador.h"
#include "System/msleep.h"
#include "System/uart2.h"
#include "communicator_harness.h"

unsigned char contadorMain;

namespace {
int pending = -2;   /* -2: nothing fetched yet */
unsigned char bits[33];
unsigned int words[42];
}  // namespace

char serHitU2(void) {
    if (pending == -2) pending = harness_next();
    if (pending == -1) {   /* silence: the receive time-out */
        pending = -2;
        return 0;
    }
    return 1;
}

char charInU2(void) {
    if (pending == -2) pending = harness_next();
    int b = pending;
    pending = -2;
    return static_cast<char>(b < 0 ? 0 : b);
}

void charOutU2(char c) { harness_sent(static_cast<unsigned char>(c)); }
void msleep(int) {}

int pthread_mutex_init(pthread_mutex_t *m, const pthread_mutexattr_t *) {
    m->locked = 0;
    return 0;
}
int pthread_mutex_lock(pthread_mutex_t *m) {
    m->locked = 1;
    return 0;
}
int pthread_mutex_unlock(pthread_mutex_t *m) {
    m->locked = 0;
    return 0;
}
pthread_t pthread_self(void) { return nullptr; }
int pthread_setprio(pthread_t, int) { return 0; }

int getBitRegister(unsigned char index) { return index < 33 ? bits[index] : -1; }
void setBitRegister(unsigned char index, unsigned char value) {
    if (index >= 33 || value > 1) __builtin_trap();   /* outside what the store accepts */
    bits[index] = value;
}
unsigned int getWordRegister(unsigned char index) { return index < 42 ? words[index] : 0xDEAD0000u; }
void setWordRegister(unsigned char index, unsigned int value) {
    if (index >= 42 || value > 0xFFFF) __builtin_trap();
    words[index] = value;
}
void activaLedComunica(void) {}
