// Power cuts on the delivered image: the chip stops and loses its RAM, the
// EEPROM keeps what it had (a byte in its write cycle may be old or new),
// the clock runs on its battery, and the firmware starts again as from
// power-on. All in board time: every run repeats exactly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "board.h"

using namespace tesmar::sim;
using ::testing::HasSubstr;

namespace {

unsigned count_word(Board &board) { return unsigned{board.i2c.eeprom().at(0)} << 8 | board.i2c.eeprom().at(1); }

std::string startup_line(unsigned count) {
    return "N\xFAmero de arranques: " + std::to_string(count) + "\n\r";
}

struct CutOutcome {
    unsigned at_power_up;   // the count word when power came back
    unsigned printed;       // the count the firmware printed after it
    uint32_t boots;
    bool started;           // the start-up line after the cut
};

// One run: start-up with the count at `before`, power off at `cut_ns` for
// 20 ms, then start-up again to its end.
CutOutcome run_cut(unsigned before, uint64_t cut_ns, uint64_t seed) {
    Board board("delivered");
    board.i2c.eeprom().set(0, static_cast<uint8_t>(before >> 8));
    board.i2c.eeprom().set(1, static_cast<uint8_t>(before));
    board.i2c.eeprom().set_power_loss_seed(seed);
    const Cycles cut = board.engine.from_ns(cut_ns), off = board.cycles_ms(20);
    board.power_cut(cut, off);
    board.engine.run_until(cut + off);
    CutOutcome o{};
    o.at_power_up = count_word(board);
    const size_t heard_before = board.serial.console.text().size();
    board.engine.run_until(cut + off + board.cycles_ms(80));
    std::string after = board.serial.console.text().substr(heard_before);
    o.printed = count_word(board);
    o.boots = board.engine.boots();
    o.started = after.find(startup_line(o.printed)) != std::string::npos;
    return o;
}

// Cuts every 0.5 ms through start-up (both byte writes of the count, each
// with its 5 ms write cycle, fall in the first 30 ms), with two seeds for the
// bytes caught in a write cycle: the count never goes back, a cut leaves
// only what the two byte writes allow, and the board always starts again.
TEST(PowerCut, StartupCountSurvivesCutsAnywhereInStartUp) {
    for (unsigned before : {0x00FFu, 0x1234u}) {
        const unsigned next = before + 1;
        // Old word, high byte new (the first write done or caught), the new word.
        const std::set<unsigned> allowed = {before, (next & 0xFF00u) | (before & 0x00FFu), next};
        std::map<unsigned, int> seen;
        for (uint64_t seed : {1u, 2u})
            for (uint64_t cut_us = 500; cut_us <= 32000; cut_us += 500) {
                CutOutcome o = run_cut(before, cut_us * 1000, seed);
                SCOPED_TRACE("count " + std::to_string(before) + ", cut at " + std::to_string(cut_us) + " us, seed " +
                             std::to_string(seed));
                EXPECT_TRUE(allowed.count(o.at_power_up)) << "count word at power-up " << o.at_power_up;
                EXPECT_GE(o.at_power_up, before);
                EXPECT_EQ(o.printed, o.at_power_up + 1);
                EXPECT_EQ(o.boots, 2u);
                EXPECT_TRUE(o.started);
                ++seen[o.at_power_up];
            }
        // The campaign did catch every stage of the write.
        for (unsigned value : allowed) EXPECT_GT(seen[value], 0) << "no cut left the count at " << value;
    }
}

// What a cut does, in order: nothing of the chip runs while the power is
// off, the firmware's variables start from their initial values, the boot
// counts as a power-on, and the clock kept counting on its battery.
TEST(PowerCut, ChipStopsAndStartsFromPowerOnClockKeepsTime) {
    Board board("delivered");
    board.run_for_ms(500);
    board.i2c.clock().set_reg(0, 0x10);   // running, 10 s
    const Cycles cut = board.engine.now();
    board.power_cut(cut, board.cycles_ms(3000));
    board.engine.run_until(cut + board.cycles_ms(1));   // the pins fall as the power goes
    const uint32_t toggles = board.chip.portb.toggles(3);
    board.engine.run_until(cut + board.cycles_ms(2999));
    EXPECT_EQ(board.chip.portb.toggles(3), toggles) << "the heartbeat ran without power";
    EXPECT_EQ(board.engine.boots(), 1u);
    board.engine.run_until(cut + board.cycles_ms(3000));
    EXPECT_EQ(board.i2c.clock().reg(0), 0x13) << "the clock chip runs on its battery";
    board.run_for_ms(100);
    EXPECT_EQ(board.engine.boots(), 2u);
    EXPECT_EQ(board.engine.reset_causes(), std::vector<std::string>{"power cut"});
    EXPECT_THAT(board.serial.console.text(), HasSubstr("Arrancado hilo escuchaU2"));
    EXPECT_EQ(board.chip.system.rcon() & 0x3u, 0x3u) << "power-on and brown-out reset flags";
}

}  // namespace
