// Clock and watchdog settings decoded from the configuration words, as the
// chip derives them at reset. A wrong word shows up as wrong baud rates and
// timer periods, never as nothing.
#pragma once

#include <cstdint>
#include <string>

namespace tesmar::sim {

struct ClockConfig {
    uint64_t sysclk_hz = 0;
    uint32_t pb_divisor = 1;
    uint64_t pbclk_hz = 0;
    uint32_t wdt_postscaler = 1;   // time-out = postscaler x 1 ms
    bool wdt_enabled_by_config = false;
    std::string describe() const;
};

// The board's primary oscillator is an 8 MHz crystal.
constexpr uint64_t kPrimaryOscillatorHz = 8'000'000;

ClockConfig decode_clocks(uint32_t devcfg1, uint32_t devcfg2, uint64_t posc_hz = kPrimaryOscillatorHz);

}  // namespace tesmar::sim
