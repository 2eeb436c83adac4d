/* Stand-ins for charOutU1 / charOutU2, compiled as chip code (see port_recorder.h). */
#include "port_recorder.h"

#include "System/uart1.h"
#include "System/uart2.h"

#define NO_INSTRUMENT __attribute__((no_instrument_function))

namespace {

constexpr int kRoom = 4096;

struct Record {
    char bytes[kRoom];
    int count;
    bool overflow;
};

Record port1;
Record port2;

NO_INSTRUMENT void keep(Record &r, char c) {
    if (r.count < kRoom) r.bytes[r.count++] = c;
    else r.overflow = true;
}

}  // namespace

NO_INSTRUMENT void charOutU1(char c) { keep(port1, c); }
NO_INSTRUMENT void charOutU2(char c) { keep(port2, c); }

extern "C" {

/* The firmware objects are built to charge time at every function entry;
   outside an image there is nothing to charge. */
NO_INSTRUMENT void __cyg_profile_func_enter(void *, void *) {}
NO_INSTRUMENT void __cyg_profile_func_exit(void *, void *) {}

NO_INSTRUMENT void port_recorder_clear(void) {
    port1.count = 0;
    port1.overflow = false;
    port2.count = 0;
    port2.overflow = false;
}

NO_INSTRUMENT int port_recorder_bytes(int port, char *out, int room) {
    if (port != 1 && port != 2) return -1;
    const Record &r = port == 1 ? port1 : port2;
    if (r.overflow) return -1;
    for (int i = 0; i < r.count && i < room; ++i) out[i] = r.bytes[i];
    return r.count;
}

}
