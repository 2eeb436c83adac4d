// The service tick (System/timer) and millisecond sleep (System/msleep), on
// the virtual board with the timing fixture (tests/images/timing_fixture.cpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "board.h"
#include "chip/sfr_map.h"

using namespace tesmar::sim;

namespace {

constexpr uint32_t kIpc2 = sfr::IPC2;
// (PR2 + 1) x 64 bus cycles, two CPU cycles each: 2.0016 ms at 80 MHz.
constexpr Cycles kServiceTick = 1251 * 64 * 2;
constexpr int kEINVAL = 22;

class TimingBoard : public ::testing::Test {
protected:
    Board board{"timing-fixture"};

    void start(int scenario) {
        board.power_on();
        board.fw<volatile int>("fx_scenario") = scenario;
    }
    // Run until `done` holds, for at most `ms` more milliseconds.
    bool run_until(const std::function<bool()> &done, double ms) {
        return board.engine.run_until(done, board.engine.now() + board.cycles_ms(ms));
    }
    volatile int &fw_int(const char *name) { return board.fw<volatile int>(name); }
    int element(const char *array, int i) { return board.image().variable<volatile int>(array)[i]; }
    unsigned trace(int i) { return board.image().variable<volatile unsigned>("fx_trace")[i]; }
};

struct Record {
    unsigned who, t2if, divisor;
};

// Durations a test or the command line hands the board become cycles at the
// chip's 80 MHz, rounded; one that the cycle count cannot hold is refused, as
// converting it would be undefined (a negative offset once wrapped on x86-64
// and landed 53 s late on 32-bit MIPS).
TEST_F(TimingBoard, DurationsBecomeRoundedCyclesAndImpossibleOnesAreRefused) {
    EXPECT_EQ(board.cycles_ms(0), 0u);
    EXPECT_EQ(board.cycles_ms(2.0016), 160128u);
    EXPECT_EQ(board.cycles_us(1.5), 120u);
    EXPECT_EQ(board.cycles_us(0.006), 0u);    // under half a cycle rounds to 0
    EXPECT_EQ(board.cycles_us(-0.006), 0u);   // so does a hair below 0
    for (double bad : {-1.0, -0.007, std::nan(""), std::numeric_limits<double>::infinity(), 1e300}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(board.cycles_us(bad), std::out_of_range);
        EXPECT_THROW(board.cycles_ms(bad), std::out_of_range);
    }
    EXPECT_THROW(board.run_for_us(-5), std::out_of_range);
    EXPECT_EQ(board.engine.now(), 0u) << "a refused duration runs nothing";
}

TEST_F(TimingBoard, ServiceTickEveryPeriodRunsPort1ThenPort2ThenClearsTheFlag) {
    start(1);
    ASSERT_TRUE(run_until([&] { return fw_int("fx_timer_started") != 0; }, 5));

    // Timer 2 as set up: 1:64, PR2 1250, on; vector 8 enabled at level 1, sub-priority 0.
    EXPECT_TRUE(board.chip.timer2.on());
    EXPECT_EQ(board.chip.timer2.prescale(), 64u);
    EXPECT_EQ(board.chip.timer2.period_cycles(), kServiceTick);
    EXPECT_TRUE(board.chip.intc.enabled(kIrqT2));
    EXPECT_EQ(board.chip.intc.read(kIpc2, true) & 0x1Fu, 0x04u);

    // Only the service tick interrupts here, so the CPU is idle when each
    // flag rises and the board time of the rise is exact.
    const int kTicks = 120;
    std::vector<Cycles> rises;
    for (int k = 1; k <= kTicks; ++k) {
        ASSERT_TRUE(run_until([&] { return board.chip.intc.raised_count(kIrqT2) == unsigned(k); }, 3));
        rises.push_back(board.engine.now());
        // Cleared by the handler, after both count-down steps have run.
        ASSERT_TRUE(run_until([&] { return !board.chip.intc.flag(kIrqT2); }, 1));
        ASSERT_EQ(fw_int("fx_trace_count"), 2 * k) << "tick " << k;
    }
    for (size_t k = 1; k < rises.size(); ++k) EXPECT_EQ(rises[k] - rises[k - 1], kServiceTick) << "tick " << k;

    std::vector<Record> records;
    for (int i = 0; i < 2 * kTicks; ++i) records.push_back({trace(i) >> 12, (trace(i) >> 8) & 0xF, trace(i) & 0xFF});
    for (int k = 0; k < kTicks; ++k) {
        const Record &first = records[2 * k], &second = records[2 * k + 1];
        EXPECT_EQ(first.who, 1u) << "tick " << k;
        EXPECT_EQ(second.who, 2u) << "tick " << k;
        EXPECT_EQ(first.t2if, 1u) << "tick " << k;
        EXPECT_EQ(second.t2if, 1u) << "tick " << k;
        // divisorTimer counts the ticks before this one, modulo 50: 0..49, never 50.
        EXPECT_EQ(first.divisor, unsigned(k % 50)) << "tick " << k;
        EXPECT_EQ(second.divisor, unsigned(k % 50)) << "tick " << k;
    }
    EXPECT_EQ(board.fw<volatile unsigned char>("divisorTimer"), kTicks % 50);
    // One handler run per timer match: the flag never stayed set.
    EXPECT_EQ(board.engine.interrupts_taken(), board.chip.timer2.matches());
}

struct SleepCase {
    int ms;
    bool late;      // called late in the tick interval
    int ticks;      // kernel ticks from the call to the return
    int kernel;     // nanosleep calls made
    int err;        // errno afterwards
};

TEST_F(TimingBoard, SleepsEndOnTheKernelTicksTheIntervalAsksFor) {
    // Must match fx_case_ms / fx_case_late in the fixture.
    const std::vector<SleepCase> cases = {
        {1, false, 1, 1, 0},          // the first kernel tick after the call
        {2, false, 1, 1, 0},
        {1, true, 1, 1, 0},
        {2, true, 1, 1, 0},
        {3, false, 2, 1, 0},
        {50, false, 25, 1, 0},
        {999, false, 500, 1, 0},
        {999, true, 500, 1, 0},
        {1000, false, 0, 1, kEINVAL},     // the kernel refuses: returns at once
        {4294, false, 0, 1, kEINVAL},
        {-1, false, 0, 1, kEINVAL},
        {-3294, false, 0, 1, kEINVAL},
        {0, false, 0, 0, 0},              // never reaches the kernel
        {4295, false, 0, 0, 0},           // product wraps to 32,704 ns
        {-3295, false, 0, 0, 0},          // product wraps to 999,967,296 ns
        {5000, false, 0, 0, 0},           // product wraps to 705,032,704 ns
        {-2147483647 - 1, false, 0, 0, 0},  // product wraps to 0
    };
    start(2);
    ASSERT_EQ(fw_int("fx_case_count"), int(cases.size()));
    ASSERT_TRUE(run_until([&] { return fw_int("fx_cases_done") == int(cases.size()); }, 6000));
    for (size_t i = 0; i < cases.size(); ++i) {
        const SleepCase &c = cases[i];
        SCOPED_TRACE(testing::Message() << "msleep(" << c.ms << ")" << (c.late ? " late" : ""));
        ASSERT_EQ(element("fx_case_ms", int(i)), c.ms);
        ASSERT_EQ(element("fx_case_late", int(i)) != 0, c.late);
        EXPECT_EQ(element("fx_case_ticks", int(i)), c.ticks);
        EXPECT_EQ(element("fx_case_kernel", int(i)), c.kernel);
        EXPECT_EQ(element("fx_case_errno", int(i)), c.err);
        if (c.kernel) {
            EXPECT_EQ(static_cast<uint32_t>(element("fx_case_nsec", int(i))), static_cast<uint32_t>(c.ms) * 1000000u);
        }
        // Timer 1 runs 0..1125 between kernel ticks.
        unsigned tmr1 = board.image().variable<volatile unsigned>("fx_case_tmr1")[i];
        if (c.late) {
            EXPECT_GE(tmr1, 1000u);
        } else {
            EXPECT_LT(tmr1, 100u);
        }
    }
}

TEST_F(TimingBoard, TwoSleepersFromOneTickIntervalWakeOnTheSameTick) {
    start(3);
    ASSERT_TRUE(run_until([&] { return fw_int("fx_sleepers_done") == 2; }, 200));
    unsigned a_call = board.fw<volatile unsigned>("fx_a_call"), b_call = board.fw<volatile unsigned>("fx_b_call");
    unsigned a_wake = board.fw<volatile unsigned>("fx_a_wake"), b_wake = board.fw<volatile unsigned>("fx_b_wake");
    EXPECT_EQ(a_call, b_call);   // both called in the same tick interval
    EXPECT_EQ(a_wake, a_call + 25);
    EXPECT_EQ(b_wake, a_wake);
}

}  // namespace
