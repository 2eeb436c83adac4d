#include "chip/clocks.h"

#include <cstdio>

namespace tesmar::sim {

ClockConfig decode_clocks(uint32_t devcfg1, uint32_t devcfg2, uint64_t posc_hz) {
    static const uint32_t idiv[8] = {1, 2, 3, 4, 5, 6, 10, 12};
    static const uint32_t mul[8] = {15, 16, 17, 18, 19, 20, 21, 24};
    static const uint32_t odiv[8] = {1, 2, 4, 8, 16, 32, 64, 256};
    constexpr uint64_t kFrcHz = 8'000'000, kSoscHz = 32'768, kLprcHz = 31'250;

    ClockConfig c;
    uint32_t fnosc = devcfg1 & 7u;
    uint64_t pll_in_div = idiv[devcfg2 & 7u];
    uint64_t pll_mul = mul[(devcfg2 >> 4) & 7u];
    uint64_t pll_out_div = odiv[(devcfg2 >> 16) & 7u];
    switch (fnosc) {
    case 0: c.sysclk_hz = kFrcHz; break;
    case 1: c.sysclk_hz = kFrcHz / pll_in_div * pll_mul / pll_out_div; break;
    case 2: c.sysclk_hz = posc_hz; break;
    case 3: c.sysclk_hz = posc_hz / pll_in_div * pll_mul / pll_out_div; break;
    case 4: c.sysclk_hz = kSoscHz; break;
    case 5: c.sysclk_hz = kLprcHz; break;
    case 6: c.sysclk_hz = kFrcHz / 16; break;
    default: c.sysclk_hz = kFrcHz / 2; break;   // FRCDIV at its reset divisor 2
    }
    c.pb_divisor = 1u << ((devcfg1 >> 12) & 3u);
    c.pbclk_hz = c.sysclk_hz / c.pb_divisor;
    c.wdt_postscaler = 1u << ((devcfg1 >> 16) & 0x1Fu);
    if (((devcfg1 >> 16) & 0x1Fu) > 20) c.wdt_postscaler = 1u << 20;
    c.wdt_enabled_by_config = (devcfg1 >> 23) & 1u;
    return c;
}

std::string ClockConfig::describe() const {
    char buf[160];
    std::snprintf(buf, sizeof buf, "SYSCLK %.3f MHz, PBCLK %.3f MHz (1:%u), watchdog 1:%u (%.3f s)%s",
                  sysclk_hz / 1e6, pbclk_hz / 1e6, pb_divisor, wdt_postscaler, wdt_postscaler / 1000.0,
                  wdt_enabled_by_config ? ", on from reset" : "");
    return buf;
}

}  // namespace tesmar::sim
