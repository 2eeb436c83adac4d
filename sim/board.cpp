#include "board.h"

#include "iss/elf_file.h"
#ifdef TESMAR_HAVE_ISS
#include "iss/iss_cpu.h"
#endif

namespace tesmar::sim {

#ifndef TESMAR_HAVE_ISS
// Only the name is needed where the back end is not built.
class IssCpu {};
#endif

namespace {

bool is_chip_image(const std::string &name) {
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".elf") == 0) return true;
    return name.find('/') != std::string::npos && ElfFile::looks_like_elf(name);
}

}  // namespace

bool Board::has_instruction_set_backend() {
#ifdef TESMAR_HAVE_ISS
    return true;
#else
    return false;
#endif
}

Board::Board(const std::string &image, const ChipOptions &chip_options) : chip(engine), serial(engine, chip), i2c(engine, chip) {
    std::string error;
    power_listener_ = engine.on_power([this](bool on) { i2c.set_powered(on); });
    if (is_chip_image(image)) {
#ifdef TESMAR_HAVE_ISS
        elf_ = std::make_unique<ElfFile>();
        if (!elf_->load(image, &error)) throw std::runtime_error(error);
        iss_ = std::make_unique<IssCpu>(engine, *elf_);
        iss_->attach_interrupt_controller(&chip.intc);
        iss_->attach_bus_matrix(&chip.bmx);
        iss_->set_reset_seed(chip_options.reset_seed);
        iss_->set_precise(chip_options.precise);
        iss_->set_oscillator_start(chip_options.oscillator_start);
        engine.set_cpu(iss_.get());
        chip_reset_listener_ = engine.on_chip_reset([this] {
            chip.apply_configuration(iss_->devcfg(1), iss_->devcfg(2));
            if (engine.cold_boot()) chip.system.power_on();
        });
        return;
#else
        (void)chip_options;
        throw std::runtime_error(image + ": this build has no instruction-set back end (Unicorn was not found)");
#endif
    }
    native_ = std::make_unique<NativeCpu>(engine, Image::path_for(image));
    engine.set_cpu(native_.get());
    chip_reset_listener_ = engine.on_chip_reset([this] {
        chip.apply_configuration(native_->image().devcfg1(), native_->image().devcfg2());
        if (engine.cold_boot()) chip.system.power_on();
    });
}

void Board::power_cut(Cycles at, Cycles off_for) {
    engine.at(at, [this, at, off_for] { engine.power_cut(at + off_for); });
}

void Board::keep_histories(bool keep) {
    serial.station.set_keep_history(keep);
    serial.console.set_keep_history(keep);
    serial.rs485.set_keep_history(keep);
    if (!keep) log().set_limit(1000);
}


Board::~Board() { engine.set_cpu(nullptr); }

Image &Board::image() {
    if (!native_) throw std::logic_error("this board runs a chip image, not a host image");
    return native_->image();
}

void *Board::symbol(const char *name) {
    if (native_) return native_->image().symbol(name);
#ifdef TESMAR_HAVE_ISS
    const ElfFile::Symbol *s = elf_->symbol(name);
    if (!s) return nullptr;
    return iss_->memory(s->value, s->size ? s->size : 1);
#else
    return nullptr;
#endif
}

void Board::power_on() { engine.power_on(); }

}  // namespace tesmar::sim
