/*
 * Host build of the chip registers: each register name is a constant handle
 * holding the register's address; reading it or assigning to it goes to the
 * simulated chip through the image's host table. Only whole-word access is
 * offered, as the firmware uses masks, not bit fields.
 */
#ifndef TESMAR_HOST_SFR_H
#define TESMAR_HOST_SFR_H

#include "tesmar_host_if.h"

/* The image's own copy of the table the simulator hands over; hidden, so
   that every call finds it without going through the symbol table. */
extern "C" __attribute__((visibility("hidden"))) struct tesmar_host_if tesmar_host;

namespace tesmar_chip {

/* Not instrumented: a register access is a hook point of its own. */
#define TESMAR_SFR_OP __attribute__((no_instrument_function, always_inline))

struct Sfr {
    uint32_t address;

    TESMAR_SFR_OP operator uint32_t() const { return tesmar_host.reg_read(tesmar_host.context, address); }
    TESMAR_SFR_OP const Sfr &operator=(uint32_t value) const {
        tesmar_host.reg_write(tesmar_host.context, address, value);
        return *this;
    }
    TESMAR_SFR_OP const Sfr &operator|=(uint32_t value) const { return *this = uint32_t(*this) | value; }
    TESMAR_SFR_OP const Sfr &operator&=(uint32_t value) const { return *this = uint32_t(*this) & value; }
    TESMAR_SFR_OP const Sfr &operator^=(uint32_t value) const { return *this = uint32_t(*this) ^ value; }
    Sfr &operator=(const Sfr &) = delete;
};

} // namespace tesmar_chip

#endif
