// tesmar-sim's run: the board runs in slices of board time until --for's
// end, a stop (signal, closed port, the board stalled) or a failed write;
// between slices the host's bytes move and, in real time, the wall clock
// catches up. Everything around the board comes in through RunHooks, so
// the loop runs as well against a test's clock as against the real one.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "board.h"

namespace tesmar::cli {

struct RunHooks {
    using Clock = std::chrono::steady_clock;
    // Whether a signal asked the run to stop (asked often, also while waiting).
    std::function<bool()> signalled;
    // Whether a host port has closed (asked after the host's bytes moved).
    std::function<bool()> host_gone;
    // Host bytes into the board and out of it; before each slice, and when
    // a wait ends early because the host has bytes.
    std::function<void()> move_host_bytes;
    // After each slice: flushes what was written; the error of the first
    // output that could not be written, else "".
    std::function<std::string()> after_slice;
    // Waits at most `longest`; true when it ended early because the host
    // has bytes for the board.
    std::function<bool(Clock::duration longest)> wait;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    // The web page, when open: how far the board may run (pause, steps),
    // and the pace it asks for.
    std::function<sim::Cycles(sim::Cycles proposed)> between_slices;
    std::function<bool()> page_realtime;
    // A replay: how far the board runs next (the recorded run's slice).
    std::function<sim::Cycles(sim::Cycles proposed)> limit_slice;
    // A recording: the board is about to run from now to `target`.
    std::function<void(sim::Cycles target)> slice_started;
    // While paused, how long to wait before asking the page again.
    std::function<void()> idle = [] {};
    // A debugger (--gdb), before each slice: serves its connection and says
    // whether the board may run. While it holds the chip it waits a
    // bounded time for the debugger itself; board time stands still and
    // the host's bytes stay with the host.
    enum class Debugger { kRun, kHalted, kEnd };
    std::function<Debugger()> debugger;
    // When set, the board to run now: the debugger's reverse execution may
    // replace the live board by a re-executed one between slices.
    std::function<sim::Board &()> current_board;
};

struct RunOutcome {
    bool eeprom_failed = false;   // the EEPROM file could not be saved
    std::string output_error;     // the output file that could not be written
    double wall_seconds = 0;
    // 1 when the run stopped on a failed save or write, else 0.
    int exit_status() const { return eeprom_failed || !output_error.empty() ? 1 : 0; }
};

// Board time run in one slice: short in real time (host bytes enter
// promptly), long as fast as possible (less overhead).
constexpr uint64_t kRealtimeSliceNs = 2'000'000, kMaxSpeedSliceNs = 50'000'000;

// Runs `board` up to board time `end` (kNever: until stopped), paced to the
// wall clock while `realtime` (the page may change it).
RunOutcome run_board(sim::Board &board, sim::Cycles end, bool realtime, const RunHooks &hooks);

}  // namespace tesmar::cli
