// The PIC32MX340F512H's memory map (physical addresses; KSEG0 and KSEG1 add
// 0x80000000 and 0xA0000000), shared by the chip models and the
// instruction-set back end.
#pragma once

#include <cstdint>

namespace tesmar::sim::memory_map {

inline constexpr uint32_t kRamPhys = 0x00000000u, kRamSize = 32 * 1024;
inline constexpr uint32_t kFlashPhys = 0x1D000000u, kFlashSize = 512 * 1024;
inline constexpr uint32_t kBootPhys = 0x1FC00000u, kBootSize = 12 * 1024;
// The special function registers: 1 MB, addressed by the firmware in KSEG1.
inline constexpr uint32_t kSfrPhys = 0x1F800000u, kSfrSize = 1024 * 1024;
inline constexpr uint32_t kKseg0 = 0x80000000u, kKseg1 = 0xA0000000u;
inline constexpr uint32_t kSfrVirt = kKseg1 + kSfrPhys;
// Where the core starts after a reset (boot flash, KSEG1).
inline constexpr uint32_t kResetVector = kKseg1 + kBootPhys;
// DEVCFG3, 2, 1, 0 at the top of boot flash.
inline constexpr uint32_t kDevcfgPhys = kBootPhys + kBootSize - 16;

}  // namespace tesmar::sim::memory_map
