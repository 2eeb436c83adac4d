/*
 * Chip register names of the PIC32MX340F512H (our own declarations).
 *
 * Firmware reads and writes registers as plain 32-bit words: `U1BRG = 85;`,
 * `if (U1STA & 0x200)`, `IFS0CLR = 0x10;`. On the chip each name is a volatile
 * word at its physical address (the linker script gives the addresses). In the
 * host build each name is a handle whose reads and writes go to the simulated
 * chip, with the chip's side effects. The firmware text is the same for both.
 */
#ifndef PIC32MX340_SFR_H
#define PIC32MX340_SFR_H

#if defined(TESMAR_HOST)
#include "tesmar_host_sfr.h"
#define SFR(name, addr) inline constexpr ::tesmar_chip::Sfr name{addr};
#else
#define SFR(name, addr) extern volatile unsigned int name;
#endif
#define SFR4(name, addr) SFR(name, addr) SFR(name##CLR, (addr) + 4u) \
                         SFR(name##SET, (addr) + 8u) SFR(name##INV, (addr) + 12u)
#include "pic32mx340_sfr_list.h"
#undef SFR4
#undef SFR

/* Configuration word addresses in boot flash (read-only at run time). */
#define DEVCFG3_ADDRESS 0xBFC02FF0u
#define DEVCFG2_ADDRESS 0xBFC02FF4u
#define DEVCFG1_ADDRESS 0xBFC02FF8u
#define DEVCFG0_ADDRESS 0xBFC02FFCu

/*
 * Configuration words. A firmware module states them once with
 * TESMAR_CONFIG_WORDS(devcfg2, devcfg1); the build places them in the boot
 * flash configuration area, and the simulated chip reads them at reset to
 * derive its clocks and watchdog time-out. DEVCFG0 goes with them, the same
 * for every image: bit 31 is reserved and must be programmed 0 (an erased
 * word has it 1, and a programmer that finds it 1 may take the words for
 * absent); every other field keeps its erased value: background debugger
 * off (a debugging tool programs its own), ICESEL erased, no boot or
 * program flash write protection, no code protection
 * (docs/silicon-checklist.md, field by field). DEVCFG3 holds only the user
 * ID and stays erased.
 */
#define TESMAR_DEVCFG0 0x7FFFFFFFu
#define TESMAR_CONFIG_WORDS(devcfg2, devcfg1)                                   \
    extern "C" __attribute__((section(".config_BFC02FF4"), used))               \
    const unsigned int tesmar_devcfg2 = (devcfg2);                              \
    extern "C" __attribute__((section(".config_BFC02FF8"), used))               \
    const unsigned int tesmar_devcfg1 = (devcfg1);                              \
    extern "C" __attribute__((section(".config_BFC02FFC"), used))               \
    const unsigned int tesmar_devcfg0 = TESMAR_DEVCFG0;

#endif
