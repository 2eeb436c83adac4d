// The board's clocks as the firmware sets them up, for tests that count in
// seconds and kernel ticks: SYSCLK from the configuration words (DEVCFG2),
// PBCLK = SYSCLK / 2 (DEVCFG1), and Timer 1, the kernel tick, every
// (PR1 + 1) x 64 bus cycles (firmware/System/setup.cpp). The start-up tests
// check these against the running board.
#pragma once

#include <cstdint>

#include "engine/engine.h"

namespace tesmar::sim {

constexpr Cycles kSecond = 80'000'000;   // SYSCLK: cycles in a second of board time
constexpr uint32_t kPbDivisor = 2;
constexpr uint32_t kTimer1Period = 1125;   // PR1
constexpr uint32_t kTimer1Prescale = 64;
// 1.8016 ms of board time, which the kernel counts as 2 ms.
constexpr Cycles kTick = Cycles{kTimer1Period + 1} * kTimer1Prescale * kPbDivisor;

}  // namespace tesmar::sim
