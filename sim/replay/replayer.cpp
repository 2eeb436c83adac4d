#include "replay/replayer.h"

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

// Runs to an input's time, which the live board stopped at exactly.
void Replayer::reach(Cycles t) {
    Engine &e = board_->engine;
    if (e.now() < t) e.run_until(t);
    if (e.now() != t)
        throw std::runtime_error("the replay diverged: input " + std::to_string(next_ + 1) + " entered the recorded run at " +
                                 board_time(*board_, t) + ", and the replay is at " + board_time(*board_, e.now()));
}

void Replayer::apply_due(Cycles upto, bool inclusive) {
    start();
    const auto &inputs = recording_.inputs;
    while (next_ < inputs.size() && (inputs[next_].at < upto || (inclusive && inputs[next_].at == upto))) {
        reach(inputs[next_].at);
        BoardInputs::apply(*board_, inputs[next_], hooks_.external);
        ++next_;
    }
}

void Replayer::run_to(Cycles t) {
    apply_due(t, false);
    if (board_->engine.now() < t) board_->engine.run_until(t);
}

void Replayer::run_to_end() {
    const Cycles end = recording_.last_time();
    apply_due(end, true);
    if (board_->engine.now() < end) board_->engine.run_until(end);
}

uint64_t Replayer::run_to_instruction(uint64_t n) {
#ifdef TESMAR_HAVE_ISS
    start();
    IssCpu *cpu = board_->iss();
    if (!cpu) throw std::logic_error("run_to_instruction needs a chip image (the native back end counts no instructions)");
    Engine &e = board_->engine;
    const auto &inputs = recording_.inputs;
    cpu->stop_at_instruction(n);
    const std::function<bool()> reached = [cpu] { return cpu->instruction_stop_reached(); };
    while (!cpu->instruction_stop_reached() && cpu->fault().empty() && !e.stalled()) {
        const Cycles next_input = next_ < inputs.size() ? inputs[next_].at : kNever;
        if (e.now() < next_input && e.run_until(reached, next_input)) break;
        if (next_ >= inputs.size()) break;
        reach(next_input);
        apply_due(next_input, true);
    }
    cpu->stop_at_instruction(IssCpu::kNoInstructionStop);
    return cpu->instructions_executed();
#else
    (void)n;
    throw std::logic_error("run_to_instruction needs the instruction-set back end, which this build lacks");
#endif
}

}  // namespace tesmar::sim
