// Skipping idle loops must change nothing the firmware or the outside sees:
// the delivered image with traffic on both ports gives the same event log and
// the same I2C waveform, edge for edge, with skipping on and off.
#include <gtest/gtest.h>

#include "board.h"

using namespace tesmar::sim;

namespace {

struct Outcome {
    uint64_t log_digest;
    uint64_t bus_digest;
    uint64_t hooks;
};

Outcome run(bool skipping) {
    Board b("delivered");
    b.engine.set_poll_skipping(skipping);
    b.power_on();
    uint64_t bus = 1469598103934665603ull;
    b.i2c.bus().observe([&](bool scl, bool sda, Cycles when) {
        bus = (bus ^ (when * 4 + (scl ? 2u : 0u) + (sda ? 1u : 0u))) * 1099511628211ull;
    });
    b.engine.at(b.cycles_ms(1500), [&] {
        b.serial.far_end(2).send("hola");
        b.serial.far_end(1).send("z");
    });
    b.run_for_ms(3000);
    return Outcome{b.log().digest(), bus, b.engine.hooks()};
}

TEST(IdleLoopSkipping, ChangesNothingTheFirmwareOrTheLinesSee) {
    Outcome stepped = run(false), skipped = run(true);
    EXPECT_EQ(skipped.log_digest, stepped.log_digest);
    EXPECT_EQ(skipped.bus_digest, stepped.bus_digest);
    EXPECT_LT(skipped.hooks * 20, stepped.hooks);   // and it does skip
}

}  // namespace
