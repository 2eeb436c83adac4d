// Board start-up: main and hw_init up to the running kernel, checked on the
// virtual board with the serial fixture image (tests/images/serial_fixture.cpp),
// whose application is entered through the real start-up module.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_clocks.h"
#include "chip/sfr_map.h"
#include "serial_board.h"

using namespace tesmar::sim;

namespace {

constexpr uint32_t kLatf = sfr::LATF, kTrisb = sfr::TRISB;

class StartupBoard : public SerialBoard {
protected:
    // Index in the event log of the first entry from `source` whose text starts with `prefix`; -1 if none.
    int log_index(const std::string &source, const std::string &prefix) {
        const auto &e = board.log().entries();
        for (size_t i = 0; i < e.size(); ++i)
            if (e[i].source == source && e[i].text.rfind(prefix, 0) == 0) return static_cast<int>(i);
        return -1;
    }
    int log_count(const std::string &source, const std::string &prefix) {
        int n = 0;
        for (const auto &e : board.log().entries()) n += e.source == source && e.text.rfind(prefix, 0) == 0;
        return n;
    }
};

TEST_F(StartupBoard, ConfigurationWordsGiveTheDocumentedClocks) {
    board.run_for_ms(1);
    EXPECT_EQ(board.image().devcfg2(), 0xFFF8FFD9u);
    EXPECT_EQ(board.image().devcfg1(), 0xFF6DDEFBu);
    const ClockConfig &c = board.chip.clocks();
    EXPECT_EQ(c.sysclk_hz, 80'000'000u);
    EXPECT_EQ(c.sysclk_hz, kSecond);
    EXPECT_EQ(c.pbclk_hz, 40'000'000u);
    EXPECT_EQ(c.pb_divisor, kPbDivisor);
    EXPECT_EQ(c.wdt_postscaler, 8192u);
    EXPECT_FALSE(c.wdt_enabled_by_config);
    // Timer 1: (1125 + 1) x 64 bus cycles = 1.8016 ms; the UARTs run from the same bus.
    EXPECT_EQ(board.chip.timer1.period_cycles(), 144'128u);
    EXPECT_EQ(board.chip.timer1.period_cycles(), kTick);
    EXPECT_EQ(board.chip.uart1.bit_cycles(), 2 * 1376u);
    EXPECT_EQ(board.chip.uart2.bit_cycles(), 2 * 688u);
}

TEST_F(StartupBoard, PinsAreSetUpBitByBitAndOthersKeepTheirValues) {
    board.power_on();
    // Bits that start-up must not touch, set before main runs.
    board.chip.portf.write(kLatf, 0x0048u);    // RF3, RF6
    board.chip.portb.write(kTrisb, 0xFFFEu);   // RB0 an output
    board.chip.intc.write(sfr::INTCON, 1u << 12);   // INTCON: MVEC set, which start-up must clear
    ASSERT_TRUE(board.chip.intc.multi_vector());
    board.run_for_ms(1);
    EXPECT_EQ(board.chip.portb.tris(), 0xFFFEu & ~0x18u);   // RB3, RB4 outputs
    EXPECT_EQ(board.chip.portf.tris(), 0x007Fu & ~0x03u);   // RF0, RF1 outputs
    EXPECT_EQ(board.chip.portf.lat(), 0x0048u);             // RF0, RF1 low; RF3, RF6 kept
    EXPECT_EQ(board.chip.portb.lat(), 0u);
    EXPECT_EQ(board.chip.system.ddpcon(), 0u);              // JTAGEN cleared
    EXPECT_FALSE(board.chip.intc.multi_vector());
    EXPECT_FALSE(board.chip.portf.pin(1));                  // RS-485 driver off: listening
}

TEST_F(StartupBoard, KernelIsToldTheTickOnceAfterBothUartsAreOn) {
    board.run_for_ms(5);
    // Both ports end up 8N1, transmitter and receiver on, at their documented rates.
    int uart1_on = log_index("uart1", "on: 29069.8 baud (BRG 85, BRGH 0), 8N1, transmitter on, receiver on");
    int uart2_on = log_index("uart2", "on: 58139.5 baud (BRG 42, BRGH 0), 8N1, transmitter on, receiver on");
    int clock = log_index("kernel", "clock_init");
    int started = log_index("kernel", "kernel started");
    ASSERT_GE(uart1_on, 0);
    ASSERT_GE(clock, 0);
    EXPECT_LT(uart1_on, uart2_on);
    EXPECT_LT(uart2_on, clock);
    EXPECT_LT(clock, started);
    EXPECT_EQ(log_count("kernel", "clock_init"), 1);
    EXPECT_EQ(board.log().entries()[clock].text, "clock_init: clock 0, tick 2000000 ns");
    EXPECT_EQ(board.fw<int>("iseterror"), 0);
}

TEST_F(StartupBoard, StackFillFlagsAreOn) {
    board.run_for_ms(5);
    EXPECT_EQ(board.fw<int>("pthreadStackFill"), 1);
    EXPECT_EQ(board.fw<int>("_isrStackFill"), 1);
}

TEST_F(StartupBoard, KernelTimeRunsTwoMillisecondsPerTimer1Period) {
    boot();
    board.engine.run_until(board.cycles_ms(181));
    ring(kKernelTime);
    ASSERT_TRUE(run_until([&] { return var<int>("fx_cmd_count") == 1; }));
    // Timer 1 started during main, well under one period after power-on.
    uint32_t ticks = board.chip.timer1.matches();
    EXPECT_EQ(ticks, 100u);
    EXPECT_EQ(var<int>("fx_kernel_ms"), 200);
    // Every tick was taken and its flag cleared by the handler.
    EXPECT_EQ(board.chip.intc.raised_count(kIrqT1), ticks);
    EXPECT_FALSE(board.chip.intc.flag(kIrqT1));
}

}  // namespace
