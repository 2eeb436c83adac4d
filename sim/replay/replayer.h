// Replays a recording in this process: a fresh Board built from the
// recording's header (its image, back end, reset seed and interrupt mode, the
// EEPROM's contents in memory, the clock's registers; no file is touched),
// driven to a board time or, on a chip image, to an instruction count, with
// the recorded inputs applied at exactly the board times they entered.
//
// Each input entered the live board between two run slices, at the board
// time the slice ended (Engine::run_until stops at the first point at or
// after its target where the CPU can stop: a hook of the native back end, a
// block start or an instruction boundary of the instruction-set one). The
// recording holds the slices (their lengths) and that time; the replay runs
// the same slices, so it stops at the same points, and checks that it is
// at the recorded time before an input is applied (a board that is not has
// diverged: std::runtime_error). Stopped between two recorded slice ends
// (run_to a time of one's own), a chip image's board goes on exactly as
// recorded; a native board may not (its idle-loop skipping depends on where
// runs end: see Input::kSlices).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "board.h"
#include "replay/recorder.h"
#include "replay/recording.h"

namespace tesmar::sim {

class Replayer {
public:
    struct Hooks {
        // After the board is built and loaded from the header, before it
        // powers on (the modem on port 2, say).
        std::function<void(Board &)> before_power_on;
        // Once it is on (the options' scheduled inputs).
        std::function<void(Board &)> after_power_on;
        // Inputs the board does not know (faults, the modem's clients).
        BoardInputs::External external;
    };

    // Throws std::runtime_error when the image is not the one recorded
    // (`image`: the image to run, default the header's).
    explicit Replayer(const Recording &recording, Hooks hooks = {}, const std::string &image = "");
    ~Replayer();
    Replayer(const Replayer &) = delete;
    Replayer &operator=(const Replayer &) = delete;

    Board &board() { return *board_; }
    // Powers the board on (the runs below do so by themselves): a program
    // that opens its outputs (the event log's file) in between calls it.
    void start();
    const Recording &recording() const { return recording_; }

    // Runs to board time `t`: the inputs recorded before `t` are applied at
    // their times; those at exactly `t` wait for the next run.
    void run_to(Cycles t);
    // Runs to the recorded end (the last input's time for a recording
    // without one), applying every input.
    void run_to_end();
    // Chip images: runs until `n` instructions have executed since power-on
    // (IssCpu::instructions_executed), applying the inputs recorded on the
    // way. Returns the count reached: `n`, or n + 1 when the n-th
    // instruction is a branch whose delay slot cannot be split from it, or,
    // with interrupts at block starts, the count at the first block start at
    // or after `n`. Throws std::logic_error on a host image.
    uint64_t run_to_instruction(uint64_t n);
    // Chip images whose CPU has a debugger's stops (IssCpu::set_debug_stops):
    // runs on as run_to_instruction does, until the CPU stops for them
    // (true; Engine::debug_stopped) or `n` instructions have executed
    // (false), or the board stops for good (false).
    bool run_to_debug_stop(uint64_t n);
    // For a run loop of its own (tesmar-sim's): the board time of the next
    // input (kNever after the last), and applying those due at the board
    // time now (the engine must have stopped exactly there).
    // next_stop applies what is due now (the inputs, the start of the next
    // recorded slice) and says how far the board runs next: to the end of
    // the recorded slice, to the next input, at most to `end`.
    Cycles next_stop(Cycles end);
    // The inputs recorded for the board time now (at the end of a run).
    void apply_due_now();
    // The inputs applied so far.
    size_t inputs_applied() const { return next_; }

    // Whether `image`'s file is the one the header names; "" when it is,
    // else a message saying which image the recording was made for and
    // which this is.
    static std::string image_mismatch(const RecordingHeader &header, const std::string &image);

private:
    Cycles prepare(Cycles limit, bool inclusive);
    bool run_toward(Cycles t, bool inclusive, const std::function<bool()> *stop);
    [[noreturn]] void diverged(Cycles recorded) const;

    Recording recording_;
    Hooks hooks_;
    std::unique_ptr<Board> board_;
    size_t next_ = 0;             // the next record of recording_.inputs
    Cycles slice_length_ = 0;     // of the recorded run slices now (0: none recorded)
    Cycles slice_end_ = 0;        // the end of the recorded slice under way
    bool started_ = false;
};

}  // namespace tesmar::sim
