#include "replay/recorder.h"

#include <stdexcept>

#include "replay/sha256.h"
#ifdef TESMAR_HAVE_ISS
#include "iss/iss_cpu.h"
#endif

namespace tesmar::sim {

RecordingHeader header_of(Board &board, const std::string &image, const std::vector<std::string> &options) {
    RecordingHeader h;
    h.image = image;
    std::string error;
    if (board.iss()) {
        h.backend = RecordingHeader::kInstructionSet;
        h.image_sha256 = Sha256::hex_of_file(image, &error);
#ifdef TESMAR_HAVE_ISS
        h.reset_seed = board.iss()->reset_seed();
        h.precise = board.iss()->precise();
#endif
    } else {
        h.backend = RecordingHeader::kNative;
        h.image_sha256 = Sha256::hex_of_file(Image::path_for(image), &error);
    }
    if (h.image_sha256.empty()) throw std::runtime_error("cannot read the image to record it: " + error);
    for (unsigned a = 0; a < h.eeprom.size(); ++a) h.eeprom[a] = board.i2c.eeprom().at(a);
    for (unsigned n = 0; n < h.clock.size(); ++n) h.clock[n] = board.i2c.clock().reg(n);
    h.options = options;
    for (const LogEntry &e : board.log().entries()) h.notes.emplace_back(e.source, e.text);
    return h;
}

// ---------------------------------------------------------------- Recorder

Recorder::Recorder(RecordingHeader header, bool keep_in_memory) : keep_(keep_in_memory) {
    recording_.header = std::move(header);
}

bool Recorder::record_to(const std::string &path, std::string *error) {
    return writer_.open(path, recording_.header, error);
}

void Recorder::slice(Cycles now, Cycles target) {
    const Cycles length = target > now ? target - now : 0;
    // A slice that ended before its end (a debugger's stop) is followed by
    // a mark even when the length stays: the replay ends its slice there too.
    const bool cut_short = now < slice_target_;
    if (length > 0) slice_target_ = target;
    if (length == 0 || (length == slice_length_ && !cut_short)) return;
    slice_length_ = length;
    const Input mark{now, Input::kSlices, length, {}, {}};
    if (keep_) recording_.inputs.push_back(mark);
    if (writer_.is_open()) slice_.push_back(mark);
}

void Recorder::add(const Input &input) {
    ++count_;
    if (keep_) recording_.inputs.push_back(input);
    if (writer_.is_open()) slice_.push_back(input);
}

bool Recorder::end_slice() {
    if (slice_.empty()) return writer_.error().empty();
    const bool ok = writer_.write_inputs(slice_, last_written_);
    last_written_ = slice_.back().at;
    slice_.clear();
    return ok;
}

bool Recorder::finish(Cycles end) {
    recording_.end = end;
    if (!writer_.is_open()) return true;
    const bool ok = end_slice() && writer_.write_end(end);
    return writer_.close() && ok;
}

// ---------------------------------------------------------------- BoardInputs

void BoardInputs::enter(Input input) {
    input.at = board_->engine.now();
    if (recorder_) recorder_->add(input);
    apply(*board_, input, external_);
}

void BoardInputs::apply(Board &board, const Input &in, const External &external) {
    switch (in.kind) {
    case Input::kPortBytes: board.serial.far_end(static_cast<int>(in.number)).send(in.data, in.at); return;
    case Input::kLogNote: board.log().add(in.at, in.data, in.text); return;
    case Input::kReset: board.engine.request_reset(in.data); return;
    case Input::kPowerCut: board.power_cut(in.at, in.number); return;
    case Input::kSlices: return;   // how the recorded run ran, not an input (the Replayer follows it)
    case Input::kFault:
    case Input::kModem:
        if (!external) throw std::runtime_error("this replay cannot apply a recorded fault or modem input");
        external(in);
        return;
    }
}

}  // namespace tesmar::sim
