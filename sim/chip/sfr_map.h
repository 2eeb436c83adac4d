// The chip's register addresses for the models, from the one register list
// (platform/include/pic32mx340_sfr_list.h): sfr::U1MODE, sfr::IEC0CLR, ...
// and the list itself as a table, which the models' map is tested against.
#pragma once

#include <cstdint>

namespace tesmar::sim::sfr {

#define SFR(name, address) inline constexpr uint32_t name = address;
#define SFR4(name, address)                                                  \
    SFR(name, address) SFR(name##CLR, (address) + 4u) SFR(name##SET, (address) + 8u) \
        SFR(name##INV, (address) + 12u)
#include "include/pic32mx340_sfr_list.h"
#undef SFR4
#undef SFR

struct Listed {
    const char *name;
    uint32_t address;
    bool companions;   // CLR, SET and INV at +4, +8 and +C
};

inline constexpr Listed kListed[] = {
#define SFR(name, address) {#name, address, false},
#define SFR4(name, address) {#name, address, true},
#include "include/pic32mx340_sfr_list.h"
#undef SFR4
#undef SFR
};

}  // namespace tesmar::sim::sfr
