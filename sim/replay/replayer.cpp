#include "replay/replayer.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "engine/image.h"
#include "replay/sha256.h"
#ifdef TESMAR_HAVE_ISS
#include "iss/iss_cpu.h"
#endif

namespace tesmar::sim {

namespace {

std::string board_time(const Board &board, Cycles t) {
    char text[64];
    std::snprintf(text, sizeof text, "%.9f s (cycle %llu)", board.engine.to_seconds(t), static_cast<unsigned long long>(t));
    return text;
}

}  // namespace

std::string Replayer::image_mismatch(const RecordingHeader &header, const std::string &image) {
    // Which file holds the image: the ELF itself, or a built-in image's shared object.
    const bool chip = header.backend == RecordingHeader::kInstructionSet;
    std::string error;
    const std::string digest = Sha256::hex_of_file(chip ? image : Image::path_for(image), &error);
    if (digest.empty()) return "cannot read the image " + image + ": " + error;
    if (digest == header.image_sha256) return {};
    return "the recording was made for image " + header.image + " (" + header.backend + ", SHA-256 " +
           header.image_sha256.substr(0, 16) + "...), and image " + image + " is another one (SHA-256 " +
           digest.substr(0, 16) + "...)";
}

Replayer::Replayer(const Recording &recording, Hooks hooks, const std::string &image)
    : recording_(recording), hooks_(std::move(hooks)) {
    const RecordingHeader &h = recording_.header;
    const std::string name = image.empty() ? h.image : image;
    if (std::string why = image_mismatch(h, name); !why.empty()) throw std::runtime_error(why);
    ChipOptions chip;
    chip.reset_seed = h.reset_seed;
    chip.precise = h.precise;
    board_ = std::make_unique<Board>(name, chip);
    if ((board_->iss() != nullptr) != (h.backend == RecordingHeader::kInstructionSet))
        throw std::runtime_error("the recording was made on the " + h.backend + " back end, and image " + name +
                                 " runs on the other");
    for (const auto &[source, text] : h.notes) board_->log().add(0, source, text);
    for (unsigned a = 0; a < h.eeprom.size(); ++a) board_->i2c.eeprom().set(a, h.eeprom[a]);
    for (unsigned n = 0; n < h.clock.size(); ++n) board_->i2c.clock().set_reg(n, h.clock[n]);
    if (hooks_.before_power_on) hooks_.before_power_on(*board_);
}

void Replayer::start() {
    if (started_) return;
    started_ = true;
    board_->power_on();
    if (hooks_.after_power_on) hooks_.after_power_on(*board_);
}

Replayer::~Replayer() = default;

void Replayer::diverged(Cycles recorded) const {
    throw std::runtime_error("the replay diverged: the recorded run was at " + board_time(*board_, recorded) +
                             " where the replay is at " + board_time(*board_, board_->engine.now()) + " (record " +
                             std::to_string(next_ + 1) + ")");
}

// At the board time now, once the slice under way has ended: the inputs
// and the slice length recorded for now applied (those at `limit` only when
// `inclusive`), and the next slice begun. Returns how far the board may run
// before the next thing recorded: the slice's end, or without recorded
// slices the next input's time (kNever after the last).
Cycles Replayer::prepare(Cycles limit, bool inclusive) {
    start();
    const Cycles now = board_->engine.now();
    const auto &items = recording_.inputs;
    if (slice_end_ > now) {
        // A record inside the slice: the recorded slice ended there, cut
        // short by a debugger's stop (the next slice starts there).
        const Cycles next_at = next_ < items.size() ? items[next_].at : kNever;
        if (next_at > now) return std::min(slice_end_, next_at);
    }
    const bool may_act = now < limit || (now == limit && inclusive);
    while (next_ < items.size() && items[next_].at <= now) {
        const Input &in = items[next_];
        if (in.at < now) diverged(in.at);
        if (!may_act) return now;
        if (in.kind == Input::kSlices) slice_length_ = in.number;
        else BoardInputs::apply(*board_, in, hooks_.external);
        ++next_;
    }
    if (!may_act) return now;
    const Cycles next_at = next_ < items.size() ? items[next_].at : kNever;
    if (slice_length_ == 0) return next_at;
    slice_end_ = now + slice_length_;
    return std::min(slice_end_, next_at);   // (a record before the slice's end: one cut short)
}

bool Replayer::run_toward(Cycles t, bool inclusive, const std::function<bool()> *stop) {
    Engine &e = board_->engine;
    for (;;) {
        const Cycles next = prepare(t, inclusive);
        const Cycles to = std::min(next, t);
        if (to <= e.now()) break;
        if (stop) {
            if (e.run_until_cpu_stop(*stop, to)) return true;
        } else {
            e.run_until(to);
        }
        if (e.debug_stopped()) return false;   // a debugger's stop: the caller takes it
        if (e.stalled() || e.now() >= t) break;
    }
    return false;
}

void Replayer::run_to(Cycles t) { run_toward(t, false, nullptr); }

void Replayer::run_to_end() { run_toward(recording_.last_time(), true, nullptr); }

Cycles Replayer::next_stop(Cycles end) { return std::min(prepare(end, false), end); }

void Replayer::apply_due_now() { prepare(board_->engine.now(), true); }

uint64_t Replayer::run_to_instruction(uint64_t n) {
#ifdef TESMAR_HAVE_ISS
    start();
    IssCpu *cpu = board_->iss();
    if (!cpu) throw std::logic_error("run_to_instruction needs a chip image (the native back end counts no instructions)");
    cpu->stop_at_instruction(n);
    const std::function<bool()> reached = [cpu] { return cpu->instruction_stop_reached(); };
    // Past the recording's end the board runs on with no inputs, until the
    // count or a stop for good (a halted core, a dead board).
    while (!cpu->instruction_stop_reached() && cpu->fault().empty() && !board_->engine.stalled()) {
        const Cycles until = std::max(recording_.last_time(), board_->engine.now() + board_->engine.from_ns(1'000'000'000));
        if (run_toward(until, true, &reached)) break;
    }
    cpu->stop_at_instruction(IssCpu::kNoInstructionStop);
    return cpu->instructions_executed();
#else
    (void)n;
    throw std::logic_error("run_to_instruction needs the instruction-set back end, which this build lacks");
#endif
}

bool Replayer::run_to_debug_stop(uint64_t n) {
#ifdef TESMAR_HAVE_ISS
    start();
    IssCpu *cpu = board_->iss();
    if (!cpu) throw std::logic_error("run_to_debug_stop needs a chip image");
    Engine &e = board_->engine;
    cpu->stop_at_instruction(n);
    const std::function<bool()> reached = [cpu] { return cpu->instruction_stop_reached(); };
    bool stopped = false;
    while (!cpu->instruction_stop_reached() && cpu->fault().empty() && !e.stalled()) {
        const Cycles until = std::max(recording_.last_time(), e.now() + e.from_ns(1'000'000'000));
        if (run_toward(until, true, &reached)) break;
        if (e.debug_stopped()) {
            stopped = true;
            break;
        }
    }
    cpu->stop_at_instruction(IssCpu::kNoInstructionStop);
    return stopped;
#else
    (void)n;
    throw std::logic_error("run_to_debug_stop needs the instruction-set back end, which this build lacks");
#endif
}

}  // namespace tesmar::sim
