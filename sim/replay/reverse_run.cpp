#include "replay/reverse_run.h"

#include <cstdio>
#include <stdexcept>

#include "iss/iss_cpu.h"
#include "iss/mips_decode.h"

namespace tesmar::sim {

namespace {

// Boundaries a step back may walk through on the fresh board before it
// gives up (a few instructions, an interrupt's entry).
constexpr int kMaxSteps = 64;
// How far before the live count the walk starts.
constexpr uint64_t kWalkBack = 4;

// One step of the debugger on `board`: to the next boundary.
bool step_once(Replayer &r, DebugStops &ds) {
    IssCpu &cpu = *r.board().iss();
    ds.step = true;
    ds.step_done = false;
    ds.pending = {};
    ds.resume_pc = cpu.pc();
    return r.run_to_debug_stop(IssCpu::kNoInstructionStop);
}

std::string where(Board &board) {
    char text[96];
    const RunPosition p = ReverseRun::position_of(board);
    std::snprintf(text, sizeof text, "instruction %llu, interrupt %llu",
                  static_cast<unsigned long long>(p.instructions), static_cast<unsigned long long>(p.interrupts));
    return text;
}

}  // namespace

ReverseRun::ReverseRun(const Recorder &recorder, const DebugStops &stops, Hooks hooks)
    : recorder_(recorder), stops_(stops), hooks_(std::move(hooks)) {}

RunPosition ReverseRun::position_of(Board &board) {
    IssCpu &cpu = *board.iss();
    return {cpu.instructions_executed(), cpu.stats().interrupts};
}

void ReverseRun::note(const std::string &text) {
    Board &b = hooks_.live();
    b.log().add(b.engine.now(), "gdb", text);
}

std::unique_ptr<Replayer> ReverseRun::fresh() const {
    return std::make_unique<Replayer>(recorder_.recording(), hooks_.replay_hooks ? hooks_.replay_hooks() : Replayer::Hooks{});
}

void ReverseRun::hand_over(std::unique_ptr<Replayer> r) {
    r->board().engine.clear_debug_stop();   // the server reports where it stands itself
    adopted_ = r.get();
    history_ = r->board().engine.now() < frontier_;
    hooks_.adopt(std::move(r));
}

Cycles ReverseRun::history_slice(Cycles proposed) {
    if (!history_) return proposed;
    Board &b = adopted_->board();
    if (b.engine.now() >= frontier_) {
        adopted_->apply_due_now();
        history_ = false;
        adopted_ = nullptr;
        return proposed;
    }
    return std::min(proposed, adopted_->next_stop(frontier_));
}

std::string ReverseRun::refusal() const {
    if (!broken_.empty()) return broken_;
    Board &b = hooks_.live();
    if (!b.iss()->fault().empty()) return "the core has stopped for good: " + b.iss()->fault();
    return {};
}

std::string ReverseRun::write_refusal() {
    Board &b = hooks_.live();
    if (b.engine.now() < frontier_)
        return "the board re-runs its recorded history up to board time " +
               std::to_string(b.engine.to_seconds(frontier_)) + " s: a write would part it from the recording";
    if (broken_.empty()) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "the debugger wrote registers or memory at board time %.9f s: a re-execution cannot repeat it",
                      b.engine.to_seconds(b.engine.now()));
        broken_ = text;
        note("reverse execution off: " + broken_);
    }
    return {};
}

std::string ReverseRun::begin_request(RunPosition *target) {
    if (std::string why = refusal(); !why.empty()) return why;
    Board &live = hooks_.live();
    *target = position_of(live);
    frontier_ = std::max(frontier_, live.engine.now());
    runs_last_ = 0;
    return {};
}

std::string ReverseRun::step_back(ReverseStop *stop) {
    RunPosition target;
    if (std::string why = begin_request(&target); !why.empty()) return why;
    Board &live = hooks_.live();
    if (target == RunPosition{}) {
        // At power-on already: the beginning of the history.
        stop->reason = {StopKind::kStep, live.iss()->pc(), WatchKind::kWrite, 0};
        stop->history_start = true;
        return {};
    }
    const uint64_t start = target.instructions > kWalkBack ? target.instructions - kWalkBack : 0;
    // Walks from `start` boundary by boundary: kBefore with the board one
    // boundary before `target`; kPassed with *steps the walk's length to
    // `target` when that boundary could only be known once passed.
    enum class Walk { kBefore, kPassed, kFailed };
    std::string why;
    auto walk = [&](Replayer &r, int *steps) -> Walk {
        ++runs_last_;
        DebugStops ds;
        r.board().iss()->set_debug_stops(&ds);
        r.run_to_instruction(start);
        for (int n = 0;; ++n) {
            IssCpu &cpu = *r.board().iss();
            const RunPosition p = position_of(r.board());
            if (p == target) {
                *steps = n;
                return Walk::kPassed;
            }
            if (target < p) {
                why = "the re-execution passed the live position (" + where(r.board()) + ")";
                return Walk::kFailed;
            }
            const uint32_t w = cpu.read_word(cpu.pc());
            const uint64_t length = mips::has_delay_slot(w) ? 2 : 1;
            // The next boundary is the live one: an instruction (or a branch
            // with its slot) with no interrupt between, or the entry of one.
            if ((p.interrupts == target.interrupts && p.instructions + length == target.instructions) ||
                (p.interrupts + 1 == target.interrupts && p.instructions == target.instructions)) {
                r.board().iss()->set_debug_stops(nullptr);
                return Walk::kBefore;
            }
            if (n >= kMaxSteps) {
                why = "no boundary before the live one within " + std::to_string(kMaxSteps) + " steps";
                return Walk::kFailed;
            }
            if (!step_once(r, ds)) {
                why = "the re-execution stopped before the live position (" + where(r.board()) + ")";
                return Walk::kFailed;
            }
        }
    };
    std::unique_ptr<Replayer> r = fresh();
    int steps = 0;
    const Walk w = walk(*r, &steps);
    if (w == Walk::kFailed) return why;
    if (w == Walk::kPassed) {
        // The boundary before the live one is the walk's last but one.
        if (steps == 0) return "the re-execution starts at the live position";
        r = fresh();
        ++runs_last_;
        DebugStops ds;
        r->board().iss()->set_debug_stops(&ds);
        r->run_to_instruction(start);
        for (int n = 0; n + 1 < steps; ++n)
            if (!step_once(*r, ds)) return "the second re-execution stopped early (" + where(r->board()) + ")";
        r->board().iss()->set_debug_stops(nullptr);
    }
    stop->reason = {StopKind::kStep, r->board().iss()->pc(), WatchKind::kWrite, 0};
    stop->history_start = position_of(r->board()) == RunPosition{};
    hand_over(std::move(r));
    return {};
}

std::string ReverseRun::continue_back(ReverseStop *stop) {
    RunPosition target;
    if (std::string why = begin_request(&target); !why.empty()) return why;
    // The debugger's breakpoints and watchpoints on a board of its own.
    auto armed = [this] {
        DebugStops ds;
        ds.breakpoints = stops_.breakpoints;
        ds.watches = stops_.watches;
        ds.generation = 1;
        return ds;
    };
    // Runs `r` from power-on to the live position (or to its `last`-th
    // stop); the number of stops before the live position.
    auto run = [&](Replayer &r, DebugStops &ds, uint64_t last) {
        ++runs_last_;
        r.board().iss()->set_debug_stops(&ds);
        uint64_t hits = 0;
        r.run_to_instruction(0);
        while (hits < last) {
            ds.step = ds.step_done = false;
            ds.pending = {};
            ds.resume_pc = r.board().iss()->pc();
            if (!r.run_to_debug_stop(target.instructions)) break;
            if (!(position_of(r.board()) < target)) break;
            ++hits;
        }
        return hits;
    };
    std::unique_ptr<Replayer> r = fresh();
    uint64_t hits = 0;
    {
        DebugStops ds = armed();
        hits = run(*r, ds, ~uint64_t{0});
        r->board().iss()->set_debug_stops(nullptr);
    }
    r = fresh();
    DebugStops ds = armed();
    if (hits == 0) {
        ++runs_last_;
        r->run_to_instruction(0);
        stop->reason = {StopKind::kStep, r->board().iss()->pc(), WatchKind::kWrite, 0};
        stop->history_start = true;
    } else {
        if (run(*r, ds, hits) != hits) return "the second re-execution did not stop where the first did";
        stop->reason = ds.stopped;
        stop->history_start = false;
    }
    r->board().iss()->set_debug_stops(nullptr);
    hand_over(std::move(r));
    return {};
}

}  // namespace tesmar::sim
