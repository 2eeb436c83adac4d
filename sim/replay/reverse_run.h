// Reverse execution of a chip image under GDB (`bs`, `bc`), by
// re-execution: the live run's inputs are recorded in memory (Recorder);
// going back builds a fresh board from that recording, runs it from
// power-on to the earlier position (the recorded inputs applied at their
// board times), and hands it over to become the live board. A position is
// the pair (instructions executed, interrupts entered) since the first
// power-on: both only grow, and each boundary the core passes changes one
// of them (an instruction, a branch with its delay slot, or an interrupt's
// entry), so the pair names every boundary where the core can stop.
//
// Step back: the fresh board runs to a few instructions before the live
// count, then steps boundary by boundary to the one just before the live
// position (a second run when the last step can only be known once passed).
// Continue back: one run from power-on to the live position notes where the
// debugger's breakpoints and watchpoints stop it; a second stops at the last
// of those before the live position; with none, the board goes back to
// power-on and GDB is told it reached the beginning of the history.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "board.h"
#include "debug/debug_stops.h"
#include "debug/gdb_server.h"
#include "replay/recorder.h"
#include "replay/replayer.h"

namespace tesmar::sim {

struct RunPosition {
    uint64_t instructions = 0;
    uint64_t interrupts = 0;
    auto operator<=>(const RunPosition &) const = default;
};

class ReverseRun : public ReverseExecution {
public:
    struct Hooks {
        // The board GDB sees now (the live one).
        std::function<Board &()> live;
        // The hooks of each fresh board (its scheduled options, its faults).
        std::function<Replayer::Hooks()> replay_hooks;
        // Makes the replayer's board the live one (run loop, server, monitor).
        std::function<void(std::unique_ptr<Replayer>)> adopt;
    };
    // `recorder` keeps the live run's inputs in memory; `stops` are the
    // debugger's (its breakpoints and watchpoints).
    ReverseRun(const Recorder &recorder, const DebugStops &stops, Hooks hooks);

    std::string step_back(ReverseStop *stop) override;
    std::string continue_back(ReverseStop *stop) override;
    std::string write_refusal() override;

    static RunPosition position_of(Board &board);
    // How many fresh boards the last reverse request ran (1 or 2).
    int runs_last() const { return runs_last_; }
    // The furthest board time the run has reached before a reverse request.
    Cycles frontier() const { return frontier_; }
    // Whether the live board is a re-executed one that has not yet passed
    // the frontier: it re-runs the recorded history (its inputs are the
    // recorded ones; what it sends was sent already).
    bool in_history() const { return history_; }
    // For the run loop, before each slice of a board in its history: how
    // far it runs next (the recorded slices and inputs, at most
    // `proposed`). At the frontier the inputs recorded there enter, the
    // history ends and `proposed` is returned. `proposed` when live.
    Cycles history_slice(Cycles proposed);

private:
    std::unique_ptr<Replayer> fresh() const;
    void hand_over(std::unique_ptr<Replayer> r);
    std::string refusal() const;
    // A reverse request's start: why it is refused, or "" with the live
    // board's position in *target and the frontier moved up to it.
    std::string begin_request(RunPosition *target);
    void note(const std::string &text);

    const Recorder &recorder_;
    const DebugStops &stops_;
    Hooks hooks_;
    Cycles frontier_ = 0;
    int runs_last_ = 0;
    bool history_ = false;
    Replayer *adopted_ = nullptr;   // the live board's replayer, while in its history
    std::string broken_;   // why the recorded inputs no longer make the live run
};

}  // namespace tesmar::sim
