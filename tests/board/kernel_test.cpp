// Kernel rules, checked on the virtual board in virtual time with the
// kernel fixture image (tests/images/kernel_fixture.cpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "board.h"

using namespace tesmar::sim;
using ::testing::ElementsAre;

namespace {

class KernelBoard : public ::testing::Test {
protected:
    Board board{"kernel-fixture"};

    void start(int scenario) {
        board.power_on();
        board.fw<volatile int>("fx_scenario") = scenario;
    }
    std::vector<unsigned> trace() {
        auto *codes = board.image().variable<volatile unsigned>("fx_trace");
        int n = board.fw<volatile int>("fx_trace_count");
        return std::vector<unsigned>(codes, codes + n);
    }
    int result(int i) { return board.image().variable<volatile int>("fx_result")[i]; }
};

TEST_F(KernelBoard, CreatorKeepsRunningAndSetprioGoesBehindEquals) {
    start(1);
    board.run_for_ms(5);
    // root (3) creates a and b at 3 and keeps running; a then lowers itself
    // to 3 again and goes behind b.
    EXPECT_THAT(trace(), ElementsAre(0x01, 0xA1, 0xB1, 0xA2));
}

TEST_F(KernelBoard, ThreadWokenByHandlerRunsWhenOutermostHandlerReturns) {
    start(2);
    board.run_for_ms(10);
    // The handler finishes (0x2EE) before the woken priority-6 thread runs (0x101).
    EXPECT_THAT(trace(), ElementsAre(0x100, 0x200, 0x2EE, 0x101));
}

TEST_F(KernelBoard, HigherLevelNestsAndLowerLevelWaits) {
    start(3);
    board.run_for_ms(10);
    // 0x200 / 0x2FF: level-3 handler ran until the level-1 tick was pending,
    // the tick did not interrupt it. 0x300 .. 0x301: a level-3 interrupt
    // nested inside the level-1 tick handler.
    auto t = trace();
    ASSERT_GE(t.size(), 5u);
    t.resize(5);
    EXPECT_THAT(t, ElementsAre(0x200, 0x2FF, 0x300, 0x200, 0x301));
}

TEST_F(KernelBoard, SemaphorePostsFromHandlerAreCounted) {
    start(4);
    board.run_for_ms(40);
    EXPECT_EQ(result(0), 5);
}

TEST_F(KernelBoard, MutexPassesToMostUrgentWaiterAndAnyThreadMayRelease) {
    start(5);
    board.run_for_ms(5);
    EXPECT_THAT(trace(), ElementsAre(0x40, 0x407, 0x41, 0x406, 0x42, 0x405, 0x43));
    EXPECT_EQ(result(0), 1);
}

TEST_F(KernelBoard, SleepsEndOnTheRoundedUpTick) {
    start(6);
    ASSERT_TRUE(board.engine.run_until([&] { return board.fw<volatile int>("fx_flag") != 0; },
                                       board.cycles_ms(3000)));
    // Kernel milliseconds slept, measured from just after a tick: ceil(ms / 2) ticks of 2 ms.
    EXPECT_EQ(result(0), 2);     // 1 ms
    EXPECT_EQ(result(1), 2);     // 2 ms
    EXPECT_EQ(result(2), 4);     // 3 ms
    EXPECT_EQ(result(3), 50);    // 50 ms
    EXPECT_EQ(result(4), 1000);  // 999 ms
    EXPECT_EQ(result(5), -1);    // 1,000,000,000 ns refused
    EXPECT_EQ(result(6), 22);    // EINVAL
    // A zero interval disarms the thread's timer: it never wakes, and the
    // board's log says so.
    board.run_for_ms(2000);
    EXPECT_EQ(result(7), 5);
    int warnings = 0;
    for (auto &e : board.log().entries())
        warnings += e.source == "kernel" && e.text.find("WARNING") != std::string::npos &&
                    e.text.find("nanosleep with a zero interval") != std::string::npos;
    EXPECT_EQ(warnings, 1);
}

TEST_F(KernelBoard, PollerWithoutKernelCallsSeesTimeAndInterrupt) {
    start(7);
    board.run_for_ms(30);
    EXPECT_EQ(result(1), 1);   // the root's 10 ms sleep ended although the poller never yields
    EXPECT_EQ(result(0), 1);   // the poller saw the flag set by the timer 2 handler
    EXPECT_GE(board.now_ms(), 30.0);
}

TEST_F(KernelBoard, HeapRefusesZeroAndOversizeAndReusesFreedBlocks) {
    start(8);
    board.run_for_ms(2);
    // The heap: 3000 words, of which the pool manages 11,996 bytes. Every
    // block carries an 8-byte header and is rounded up to 8 bytes. The idle
    // thread (512-byte stack) and the root (900 bytes) have taken their
    // stacks and their 56-byte records.
    auto block = [](int bytes) { return (bytes + 8 + 7) / 8 * 8; };
    const int taken = block(56) + block(512) + block(56) + block(900);
    const int largest = (11996 - taken) / 8 * 8 - 8;
    EXPECT_EQ(result(6), largest);
    EXPECT_EQ(result(0), 1);   // malloc(0)
    EXPECT_EQ(result(1), 1);   // one byte more than the free part
    EXPECT_EQ(result(7), largest);   // free(nullptr) changed nothing
    EXPECT_EQ(result(2), 1);   // a freed block is given again
    EXPECT_EQ(result(3), (largest + 8) / block(512));   // 512-byte blocks until the heap is full
    EXPECT_EQ(result(4), 1);
    EXPECT_EQ(result(5), 12);  // ENOMEM for a thread that no longer fits
}

TEST(KernelDefaultHandler, EnabledSourceWithoutHandlerIsSwitchedOffOnce) {
    struct Case {
        const char *what;
        unsigned value;      // fx_value: the fixture's source
        int vector;
        std::vector<int> flags;   // IFS/IEC bit numbers of its sources
    };
    const Case cases[] = {
        {"Timer 2", 0, 8, {kIrqT2}},
        {"UART1", 1, 24, {kIrqU1E, kIrqU1RX, kIrqU1TX}},
        {"UART2", 2, 32, {kIrqU2E, kIrqU2RX, kIrqU2TX}},
    };
    for (const Case &c : cases) {
        Board b("kernel-fixture");
        b.power_on();
        b.fw<volatile unsigned>("fx_value") = c.value;
        b.fw<volatile int>("fx_scenario") = 11;
        b.run_for_ms(100);
        int events = 0;
        const std::string text = "interrupt on vector " + std::to_string(c.vector) + " with no handler";
        for (auto &e : b.log().entries()) events += e.text.find(text) != std::string::npos;
        EXPECT_EQ(events, 1) << c.what;
        for (int f : c.flags) {
            EXPECT_FALSE(b.chip.intc.enabled(f)) << c.what << " source " << f;
            EXPECT_TRUE(b.chip.intc.flag(f)) << c.what << " source " << f;   // flags are the handler's to clear
        }
        EXPECT_GE(b.image().variable<volatile int>("fx_result")[0], 8) << c.what;   // the root goes on
    }
}

TEST_F(KernelBoard, BadRootPriorityHaltsVisibly) {
    board.power_on();
    board.fw<volatile int>("fx_root_priority") = 17;
    board.run_for_ms(5);
    bool halted = false;
    for (auto &e : board.log().entries()) halted = halted || e.text.find("SYSTEM HALTED") != std::string::npos;
    EXPECT_TRUE(halted);
}

TEST_F(KernelBoard, WatchdogResetsChipAndStaticsStartAgain) {
    start(9);
    board.run_for_ms(1000);
    EXPECT_EQ(board.fw<volatile int>("fx_power_on_value"), 99);
    board.fw<volatile int>("fx_stop_clearing_watchdog") = 1;
    Cycles stopped = board.engine.now();
    board.run_for_ms(9000);
    ASSERT_EQ(board.engine.boots(), 2u);
    EXPECT_EQ(board.engine.reset_causes().back(), "watchdog time-out");
    EXPECT_EQ(board.fw<volatile int>("fx_power_on_value"), 7);
    EXPECT_EQ(board.fw<volatile int>("fx_scenario"), 0);
    // The last clear came at most 100 ms before we stopped; the reset 8.192 s after it.
    Cycles reset_at = 0;
    for (auto &e : board.log().entries())
        if (e.text == "reset: watchdog time-out") reset_at = e.cycles;
    double after_stop_s = board.engine.to_seconds(reset_at - stopped);
    EXPECT_GT(after_stop_s, 8.192 - 0.1);
    EXPECT_LE(after_stop_s, 8.192);
}

TEST(KernelDeterminism, SameRunTwiceGivesIdenticalLog) {
    uint64_t digest[2];
    for (int run = 0; run < 2; ++run) {
        Board board("kernel-fixture");
        board.power_on();
        board.fw<volatile int>("fx_scenario") = 4;
        board.run_for_ms(50);
        digest[run] = board.log().digest();
    }
    EXPECT_EQ(digest[0], digest[1]);
}

}  // namespace
