// The port-2 driver on the virtual board: serHitU2 blocking, its receive
// time-out counted in service ticks, and wake-ups counted rather than tied
// to bytes. The fixture's reader calls serHitU2 in a loop and, after each 1,
// takes one byte; it records each result with the service tick count.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "serial_board.h"

using namespace tesmar::sim;
using ::testing::ElementsAre;

namespace {

class Port2 : public SerialBoard {
protected:
    SerialEndpoint &console = board.serial.console;
    int pending_wakeups() { return board.fw<int32_t>("s_rxU2"); }   // sem_t starts with its count
    // Sends `c` and runs until the reader has recorded one more result.
    int send_and_wait(char c) {
        int before = var<int>("fx_hit2_count");
        console.send(std::string(1, c));
        EXPECT_TRUE(run_until([&] { return var<int>("fx_hit2_count") > before; }, 10));
        return hits2().back().tick;
    }
};

TEST_F(Port2, FreshReaderBlocksUntilTheFirstByte) {
    boot();
    EXPECT_EQ(fresh(2), 0);   // charInU2 on the fresh driver
    start_reading(2);
    board.run_for_ms(200);   // nothing arrives: no result, no time-out
    EXPECT_TRUE(hits2().empty());
    int k = send_and_wait('a');
    EXPECT_THAT(hits2(), ElementsAre(Hit{1, k, 'a'}));
}

TEST_F(Port2, SilenceAfterAByteEndsTheWaitOnTheTwentyFifthTick) {
    boot();
    start_reading(2);
    int k = send_and_wait('a');
    board.run_for_ms(300);
    // One expiry gives one 0; the call after it waits without limit.
    EXPECT_THAT(hits2(), ElementsAre(Hit{1, k, 'a'}, Hit{0, k + 25, 0}));
    int k2 = send_and_wait('b');
    EXPECT_THAT(hits2(), ElementsAre(Hit{1, k, 'a'}, Hit{0, k + 25, 0}, Hit{1, k2, 'b'}));
}

TEST_F(Port2, ByteOnTheTwentyFourthTickRestartsTheTimeOut) {
    boot();
    start_reading(2);
    int k = send_and_wait('a');
    ASSERT_TRUE(run_until([&] { return ticks() == k + 23; }));
    send_and_wait('b');   // arrives 172 us later, before tick k + 24
    board.run_for_ms(100);
    EXPECT_THAT(hits2(), ElementsAre(Hit{1, k, 'a'}, Hit{1, k + 23, 'b'}, Hit{0, k + 23 + 25, 0}));
}

TEST_F(Port2, WakeUpsAreCountedPerByteStored) {
    boot();
    console.send("ABCDEFGHIJKLMNOPQ");   // 17 before anyone reads: the 17th is dropped unposted
    board.run_for_ms(10);
    EXPECT_EQ(pending_wakeups(), 16);
    start_reading(2);
    board.run_for_ms(100);
    std::vector<Hit> h = hits2();
    ASSERT_EQ(h.size(), 17u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(h[i].byte, 'A' + i);
    // The 16 results of 1 came at once, each restarting the time-out.
    EXPECT_EQ(h[16], (Hit{0, h[15].tick + 25, 0}));
    EXPECT_EQ(pending_wakeups(), 0);
}

// A reader that takes every waiting byte after a 1 leaves the other
// bytes' wake-ups behind: the next call returns at once, finds the ring
// empty, gives 0 and drops the rest; the call after it waits for the next
// byte without a time-out.
TEST_F(Port2, ReaderTakingSeveralBytesPerWakeUpGetsOneZeroThenWaits) {
    boot();
    var<int>("fx_take2") = 8;
    console.send("ABCD");
    board.run_for_ms(5);
    EXPECT_EQ(pending_wakeups(), 4);
    start_reading(2);
    board.run_for_ms(200);
    std::vector<Hit> h = hits2();
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0].result, 1);
    EXPECT_EQ(h[0].byte, 'A');
    EXPECT_EQ((&var<int>("fx_taken2"))[0], 4);   // A, B, C and D at one wake-up
    EXPECT_EQ(h[1], (Hit{0, h[0].tick, 0}));      // a left-over wake-up: at once
    EXPECT_EQ(pending_wakeups(), 0);              // the other two dropped
    int k = send_and_wait('E');
    board.run_for_ms(100);
    EXPECT_THAT(hits2(), ElementsAre(h[0], h[1], Hit{1, k, 'E'}, Hit{0, k + 25, 0}));
}

TEST_F(Port2, ExpiryWhileAByteWaitsLeavesOneExtraWakeUpThatGivesAZero) {
    boot();
    start_reading(2);
    int k = send_and_wait('a');
    // A more urgent thread keeps the reader from running while 'b' arrives
    // and the time-out expires.
    ASSERT_TRUE(run_until([&] { return ticks() == k + 22; }));
    ring(kBusy);
    ASSERT_TRUE(run_until([&] { return var<int>("fx_busy") == 1; }));
    console.send("b");
    ASSERT_TRUE(run_until([&] { return ticks() == k + 26; }));
    // 'b' handed its post to the waiting reader; the expiry's post is counted.
    EXPECT_EQ(pending_wakeups(), 1);
    release_at(board.engine.now());
    board.run_for_ms(200);
    // 'b' is taken, and the expiry's post then finds the ring empty at once.
    EXPECT_THAT(hits2(), ElementsAre(Hit{1, k, 'a'}, Hit{1, k + 26, 'b'}, Hit{0, k + 26, 0}));
}

}  // namespace
