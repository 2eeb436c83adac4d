#include "run_loop.h"

#include <algorithm>

namespace tesmar::cli {

RunOutcome run_board(sim::Board &board, sim::Cycles end, bool realtime, const RunHooks &hooks) {
    using Clock = RunHooks::Clock;
    auto now_board = [&]() -> sim::Board & { return hooks.current_board ? hooks.current_board() : board; };
    RunOutcome out;
    // Pacing counts from (pace_wall, pace_board); it starts afresh when the
    // page pauses the board or changes the pace.
    const Clock::time_point wall_start = hooks.now();
    Clock::time_point pace_wall = wall_start;
    sim::Cycles pace_board = now_board().engine.now();
    // Host bytes that arrive while waiting are taken at once but enter the
    // board at the board time the wall clock has reached (the end of the
    // slice just run): a host that floods a port gets no more board time
    // than one that is quiet.
    for (;;) {
        sim::Engine *ep = &now_board().engine;
        if (hooks.signalled() || ep->now() >= end || ep->stalled() || !now_board().i2c.eeprom().save_error().empty() ||
            !out.output_error.empty())
            break;
        if (hooks.debugger) {
            const RunHooks::Debugger d = hooks.debugger();
            ep = &now_board().engine;   // a reverse request may have replaced the board
            if (d == RunHooks::Debugger::kEnd) break;
            if (d == RunHooks::Debugger::kHalted) {
                if (hooks.between_slices) hooks.between_slices(ep->now());   // the page still shows the board
                pace_wall = hooks.now();
                pace_board = ep->now();
                continue;
            }
        }
        sim::Engine &e = *ep;
        hooks.move_host_bytes();
        if (hooks.host_gone()) break;
        const sim::Cycles slice = e.from_ns(realtime ? kRealtimeSliceNs : kMaxSpeedSliceNs);
        sim::Cycles target = std::min(end, e.now() + slice);
        if (hooks.limit_slice) target = hooks.limit_slice(target);
        if (hooks.between_slices) {
            target = hooks.between_slices(target);
            const bool paused = target <= e.now();
            if (paused) hooks.idle();
            if (hooks.page_realtime() != realtime || paused) {
                realtime = hooks.page_realtime();
                pace_wall = hooks.now();
                pace_board = e.now();
            }
            if (paused) continue;
        }
        if (hooks.slice_started) hooks.slice_started(target);
        e.run_until(target);
        out.output_error = hooks.after_slice();
        if (!realtime) continue;
        // A debugger's stop may end a slice early: pace to where it ended.
        const auto due = pace_wall + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(e.to_seconds(std::min(e.now(), target) - pace_board)));
        while (!hooks.signalled()) {
            const auto wait = due - hooks.now();
            if (wait.count() <= 0) break;
            if (hooks.wait(wait)) hooks.move_host_bytes();
        }
    }
    out.eeprom_failed = !now_board().i2c.eeprom().save_error().empty();
    out.wall_seconds = std::chrono::duration<double>(hooks.now() - wall_start).count();
    return out;
}

}  // namespace tesmar::cli
