// tesmar-sim's run loop against a clock of the test's own: it ends where
// --for says, paces board time to the wall clock in real time, lets the
// page pause it and change the pace, and stops on a signal, a closed port or
// a failed write with the exit status that goes with each.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "board.h"
#include "run_loop.h"

using namespace tesmar;
using namespace tesmar::cli;
using Clock = RunHooks::Clock;

namespace {

// A wall clock that moves only when the loop waits: whole runs take no
// real time, and every pacing figure is exact.
struct TestHost {
    Clock::time_point wall{};
    Clock::duration waited{};
    int slices = 0, moves = 0, idles = 0;
    bool signal = false, gone = false;
    std::string write_error;
    RunHooks hooks() {
        RunHooks h;
        h.signalled = [this] { return signal; };
        h.host_gone = [this] { return gone; };
        h.move_host_bytes = [this] { ++moves; };
        h.after_slice = [this] {
            ++slices;
            return write_error;
        };
        h.wait = [this](Clock::duration longest) {
            wall += longest;
            waited += longest;
            return false;
        };
        h.now = [this] { return wall; };
        return h;
    }
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST(RunLoop, EndsAtTheGivenBoardTimeInWholeSlices) {
    for (bool realtime : {false, true}) {
        sim::Board board("delivered");
        TestHost host;
        const sim::Cycles end = board.engine.from_ns(1'000'000'000);
        RunOutcome out = run_board(board, end, realtime, host.hooks());
        const sim::Cycles slice = board.engine.from_ns(realtime ? kRealtimeSliceNs : kMaxSpeedSliceNs);
        EXPECT_GE(board.engine.now(), end);
        EXPECT_LT(board.engine.now(), end + board.native()->costs().kernel_call + board.native()->costs().interrupt_entry);
        EXPECT_EQ(host.slices, static_cast<int>((end + slice - 1) / slice)) << realtime;
        EXPECT_EQ(out.exit_status(), 0);
        // Real time waits for the wall clock to reach board time; max speed never waits.
        EXPECT_NEAR(seconds(host.waited), realtime ? 1.0 : 0.0, 1e-6) << realtime;
        EXPECT_NEAR(out.wall_seconds, seconds(host.waited), 1e-9);
    }
}

// A host whose bytes end every wait early gets them moved at once, but the
// board never runs ahead of the wall clock by more than a slice.
TEST(RunLoop, HostBytesDoNotBuyBoardTime) {
    sim::Board board("delivered");
    TestHost host;
    RunHooks hooks = host.hooks();
    const Clock::duration step = std::chrono::microseconds(300);
    hooks.wait = [&](Clock::duration longest) {
        host.wall += std::min(longest, step);
        return true;
    };
    double ahead = 0;
    hooks.move_host_bytes = [&] {
        ++host.moves;
        ahead = std::max(ahead, board.engine.to_seconds(board.engine.now()) - seconds(host.wall.time_since_epoch()));
    };
    run_board(board, board.engine.from_ns(200'000'000), true, hooks);
    EXPECT_GT(host.moves, 2 * host.slices);   // bytes moved at every early wake, several per slice
    EXPECT_LE(ahead, kRealtimeSliceNs / 1e9 + 1e-6);
    EXPECT_NEAR(seconds(host.wall.time_since_epoch()), 0.2, 1e-6);
}

TEST(RunLoop, StopsOnASignalAClosedPortOrAFailedWrite) {
    const struct {
        const char *what;
        void (*arrange)(TestHost &);
        int slices;   // slices run before it stops
        int status;
    } cases[] = {
        {"signal before the start", [](TestHost &h) { h.signal = true; }, 0, 0},
        {"port closed", [](TestHost &h) { h.gone = true; }, 0, 0},
        {"output not written", [](TestHost &h) { h.write_error = "log file 'x' not written: No space left on device"; }, 1, 1},
    };
    for (const auto &c : cases) {
        sim::Board board("delivered");
        TestHost host;
        c.arrange(host);
        RunOutcome out = run_board(board, sim::kNever, false, host.hooks());
        EXPECT_EQ(host.slices, c.slices) << c.what;
        EXPECT_EQ(out.exit_status(), c.status) << c.what;
        EXPECT_EQ(out.output_error, host.write_error) << c.what;
    }
}

// The page holds the board while paused, and pacing starts afresh after a
// pause or a change of pace, so the board does not race to catch up.
TEST(RunLoop, PagePausesAndChangesThePace) {
    sim::Board board("delivered");
    TestHost host;
    RunHooks hooks = host.hooks();
    const sim::Cycles pause_at = board.engine.from_ns(100'000'000), resume_after = 50, max_at = board.engine.from_ns(300'000'000);
    bool page_realtime = true;
    int paused_turns = 0;
    hooks.between_slices = [&](sim::Cycles proposed) {
        const sim::Cycles now = board.engine.now();
        if (now >= max_at) page_realtime = false;
        if (now >= pause_at && paused_turns < static_cast<int>(resume_after)) {
            ++paused_turns;
            return now;
        }
        return proposed;
    };
    hooks.page_realtime = [&] { return page_realtime; };
    hooks.idle = [&] {
        ++host.idles;
        host.wall += std::chrono::milliseconds(10);   // the paused board waits on the wall clock
    };
    const sim::Cycles end = board.engine.from_ns(1'000'000'000);
    run_board(board, end, true, hooks);
    EXPECT_EQ(host.idles, static_cast<int>(resume_after));
    EXPECT_GE(board.engine.now(), end);
    // Paced while real time (0.3 s of board time, less the slice the pace
    // changed in), not paced after: the pause's 0.5 s of wall time is not
    // made up by running ahead.
    EXPECT_NEAR(seconds(host.waited), 0.3, kRealtimeSliceNs / 1e9 + 1e-6);
}

}  // namespace

// A debugger that holds the chip: no slice runs, board time stands still,
// the host's bytes stay with the host, the page still sees the board; when
// it lets go the board runs on; kEnd ends the run where it is.
TEST(RunLoop, ADebuggerHoldsTheBoardAndEndsTheRun) {
    sim::Board board("delivered");
    TestHost host;
    RunHooks hooks = host.hooks();
    int asked = 0, page_calls = 0;
    sim::Cycles held_at = 0;
    hooks.between_slices = [&](sim::Cycles proposed) {
        ++page_calls;
        return proposed;
    };
    hooks.page_realtime = [] { return false; };
    hooks.debugger = [&] {
        ++asked;
        if (asked == 3) held_at = board.engine.now();
        if (asked >= 3 && asked < 10) {
            EXPECT_EQ(board.engine.now(), held_at);   // nothing ran while held
            return RunHooks::Debugger::kHalted;
        }
        return asked == 12 ? RunHooks::Debugger::kEnd : RunHooks::Debugger::kRun;
    };
    const sim::Cycles end = board.engine.from_ns(10'000'000'000);
    run_board(board, end, false, hooks);
    EXPECT_EQ(asked, 12);
    // Slices ran before the hold (2), after it (2), none during the 7 held rounds.
    EXPECT_EQ(host.slices, 4);
    EXPECT_EQ(host.moves, 4);
    EXPECT_EQ(page_calls, 4 + 7);
    EXPECT_LT(board.engine.now(), end);
}
