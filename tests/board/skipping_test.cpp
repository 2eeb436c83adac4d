// Skipping idle loops must change nothing the firmware or the outside sees:
// the delivered image with traffic on both ports gives the same event log and
// the same I2C waveform, edge for edge, with skipping on and off.
#include <gtest/gtest.h>

#include <algorithm>

#include "board.h"

using namespace tesmar::sim;

namespace {

struct Outcome {
    uint64_t log_digest;
    uint64_t bus_digest;
    uint64_t hooks;
    uint64_t skipped_cycles;
};

Outcome run(bool skipping) {
    Board b("delivered");
    b.native()->set_poll_skipping(skipping);
    b.power_on();
    uint64_t bus = 1469598103934665603ull;
    const Subscription bus_edges = b.i2c.bus().observe([&](bool scl, bool sda, Cycles when) {
        bus = (bus ^ (when * 4 + (scl ? 2u : 0u) + (sda ? 1u : 0u))) * 1099511628211ull;
    });
    b.engine.at(b.cycles_ms(1500), [&] {
        b.serial.far_end(2).send("hola");
        b.serial.far_end(1).send("z");
    });
    b.run_for_ms(3000);
    return Outcome{b.log().digest(), bus, b.native()->hooks(), b.engine.skipped_cycles()};
}

TEST(IdleLoopSkipping, ChangesNothingTheFirmwareOrTheLinesSee) {
    Outcome stepped = run(false), skipped = run(true);
    EXPECT_EQ(skipped.log_digest, stepped.log_digest);
    EXPECT_EQ(skipped.bus_digest, stepped.bus_digest);
    // And it does skip: the port-1 monitor's polling fills most of the 3 s
    // run, and that time goes by without its hooks. A skipped loop only
    // reads registers, enters and leaves functions and makes pure kernel
    // calls, so each hook left out stood for at most the dearest of those.
    const CpuCosts c;
    const uint64_t dearest = std::max({c.function_entry, c.function_exit, c.register_access, c.kernel_pure});
    EXPECT_EQ(stepped.skipped_cycles, 0u);
    EXPECT_GT(skipped.skipped_cycles, 3 * 80'000'000ull / 2);
    ASSERT_LT(skipped.hooks, stepped.hooks);
    EXPECT_GE(stepped.hooks - skipped.hooks, skipped.skipped_cycles / dearest);
}

}  // namespace
