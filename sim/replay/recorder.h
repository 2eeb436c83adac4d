// Recording and replaying a board's inputs.
//
// Every input from outside goes through BoardInputs: it is recorded (when a
// Recorder is attached) and applied to the board at the board time it
// enters, and a replay applies the recorded ones through the same code, so
// the two cannot differ in what an input does. The kinds the board itself
// knows (port bytes, log notes, reset, power cut) are applied here; the
// others (faults by name, the modem bridge's clients) belong to the program
// that drives the board, which handles them through BoardInputs::External.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "replay/recording.h"

namespace tesmar::sim {

// The header of a recording of `board` as it is now, before its first run:
// its image (named `image`, as given to the Board), the back end and its
// settings, the EEPROM's and the clock's contents, what the event log holds
// already, and the program's `options`. Throws std::runtime_error when the
// image file cannot be read.
RecordingHeader header_of(Board &board, const std::string &image, const std::vector<std::string> &options = {});

// Captures a live board's inputs: in memory (for a debugger), to a file as
// the run goes, or both. Inputs gather until end_slice(), which writes them
// as one record and flushes it.
class Recorder {
public:
    explicit Recorder(RecordingHeader header, bool keep_in_memory = true);
    // Streams the recording to `path` from now on (the header at once);
    // false with *error when it cannot be created.
    bool record_to(const std::string &path, std::string *error);

    void add(const Input &input);
    // The board is about to run from `now` to `target` (one run slice).
    void slice(Cycles now, Cycles target);
    // Writes the inputs gathered since the last call (if any) to the file;
    // false once a write has failed (error() says why).
    bool end_slice();
    // The run ended at board time `end`: the last inputs and the end record.
    bool finish(Cycles end);
    const std::string &error() const { return writer_.error(); }

    // Everything captured so far (the header, and the inputs when kept in memory).
    const Recording &recording() const { return recording_; }
    uint64_t inputs_recorded() const { return count_; }

private:
    Recording recording_;
    bool keep_;
    std::vector<Input> slice_;
    Cycles slice_length_ = 0;   // of the run slices now (recorded when it changes)
    Cycles slice_target_ = 0;   // where the last slice was to end
    Cycles last_written_ = 0;   // time of the last input written to the file
    uint64_t count_ = 0;
    RecordingWriter writer_;
};

class BoardInputs {
public:
    // Applies the kinds the board does not know (kFault, kModem).
    using External = std::function<void(const Input &)>;

    explicit BoardInputs(Board &board, Recorder *recorder = nullptr) : board_(&board), recorder_(recorder) {}
    Board &board() const { return *board_; }
    // The inputs go to `board` from now on (a re-executed board that
    // replaces the live one under a debugger).
    void rebind(Board &board) { board_ = &board; }
    void set_recorder(Recorder *recorder) { recorder_ = recorder; }
    Recorder *recorder() const { return recorder_; }
    void set_external(External external) { external_ = std::move(external); }

    // Records `input` at the board time now and applies it.
    void enter(Input input);
    // The common ones.
    void send(int port, const std::string &bytes) { enter(Input{0, Input::kPortBytes, uint64_t(port), bytes, {}}); }
    void note(const std::string &source, const std::string &text) { enter(Input{0, Input::kLogNote, 0, source, text}); }
    void reset(const std::string &cause) { enter(Input{0, Input::kReset, 0, cause, {}}); }
    void power_cut(Cycles off_for) { enter(Input{0, Input::kPowerCut, off_for, {}, {}}); }

    // What an input does to the board, at input.at.
    static void apply(Board &board, const Input &input, const External &external);

private:
    Board *board_;
    Recorder *recorder_;
    External external_;
};

}  // namespace tesmar::sim
