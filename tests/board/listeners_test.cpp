// Listeners on the board's pins, lines and ports end with whoever holds
// their Subscription: an owner destroyed while the board runs on hears
// nothing more, and the listeners that stay go on hearing.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board.h"

using namespace tesmar::sim;

namespace {

// An owner of a listener. The listener counts into a count outside it, which
// outlives the recorder, so that a listener left behind would show.
struct Recorder {
    Subscription subscription;
};

struct Source {
    const char *what;
    std::function<Subscription(Board &, uint64_t &count)> subscribe;
};

const std::vector<Source> &sources() {
    static const std::vector<Source> all = {
        {"port B pins (heartbeat)",
         [](Board &b, uint64_t &n) { return b.chip.portb.observe([&n](int, bool, Cycles) { ++n; }); }},
        {"port F writes (RS-485 driver enable)",
         [](Board &b, uint64_t &n) { return b.chip.portf.observe_writes([&n](Cycles) { ++n; }); }},
        {"I2C lines", [](Board &b, uint64_t &n) { return b.i2c.bus().observe([&n](bool, bool, Cycles) { ++n; }); }},
        {"UART2 TX line", [](Board &b, uint64_t &n) { return b.chip.uart2.tx().listen([&n](bool, Cycles) { ++n; }); }},
        {"characters at the console",
         [](Board &b, uint64_t &n) {
             return b.serial.console.observe_chars([&n](const SerialEndpoint::Heard &) { ++n; });
         }},
        {"characters at the port-1 station",
         [](Board &b, uint64_t &n) {
             return b.serial.station.observe_chars([&n](const SerialEndpoint::Heard &) { ++n; });
         }},
    };
    return all;
}

TEST(BoardListeners, EndWithTheirOwnerWhileTheBoardRunsOn) {
    Board board("delivered");
    const size_t n = sources().size();
    std::vector<uint64_t> kept_count(n, 0), dropped_count(n, 0);
    std::vector<std::unique_ptr<Recorder>> kept, dropped;
    for (size_t i = 0; i < n; ++i) {
        kept.push_back(std::make_unique<Recorder>(Recorder{sources()[i].subscribe(board, kept_count[i])}));
        dropped.push_back(std::make_unique<Recorder>(Recorder{sources()[i].subscribe(board, dropped_count[i])}));
    }
    board.serial.station.send("a");   // an echo on port 1 moves its driver enable
    board.run_for_ms(1500);
    const std::vector<uint64_t> at_drop = kept_count;
    for (size_t i = 0; i < n; ++i) {
        ASSERT_GT(kept_count[i], 0u) << sources()[i].what;
        EXPECT_EQ(dropped_count[i], kept_count[i]) << sources()[i].what;
    }
    dropped.clear();

    board.serial.station.send("b");
    board.run_for_ms(1500);
    for (size_t i = 0; i < n; ++i) {
        EXPECT_GT(kept_count[i], at_drop[i]) << sources()[i].what << ": the board moved it after the drop";
        EXPECT_EQ(dropped_count[i], at_drop[i]) << sources()[i].what << ": heard after its owner was gone";
    }
}

}  // namespace
