// A virtual board: the engine, the simulated chip, the board's devices and a
// firmware image. Tests and the command-line program drive it.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "board_i2c.h"
#include "board_serial.h"
#include "chip/chip.h"
#include "engine/engine.h"
#include "engine/image.h"
#include "engine/native_cpu.h"

namespace tesmar::sim {
class ElfFile;
class IssCpu;
}

namespace tesmar::sim {

// How the instruction-set back end runs a chip image (ignored for host images).
struct ChipOptions {
    uint64_t reset_seed = 1;    // what reset leaves undefined: registers, RAM at power-on
    bool precise = false;       // interrupts at every instruction boundary, not block starts
    bool oscillator_start = true;   // two-speed start-up on the FRC oscillator, as the chip does
};

class Board {
public:
    // `image`: a short name ("delivered"), a path to a host image file, or a
    // path to a chip image (MIPS ELF, run by the instruction-set back end).
    explicit Board(const std::string &image, const ChipOptions &chip_options = {});
    // Whether this build has the instruction-set back end.
    static bool has_instruction_set_backend();
    ~Board();
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    Engine engine;
    Chip chip;
    SerialParts serial;   // RS-485 transceiver, port far ends
    I2cParts i2c;         // bus, EEPROM, real-time clock

    // Start the chip (restore RAM, reset models, run nothing yet). Running
    // powers on by itself; call this first to set firmware variables at boot.
    void power_on();
    // The board loses power at `at` for `off_for` cycles: the chip stops and
    // loses its RAM, the EEPROM finishes nothing (a page in its write cycle
    // keeps old or new bytes), the clock runs on its battery; then the
    // firmware starts as from power-on.
    void power_cut(Cycles at, Cycles off_for);
    // For long runs: the far ends and the bus keep counts instead of every
    // byte and edge, and the event log keeps only its newest entries in
    // memory (its file, if any, gets everything).
    void keep_histories(bool keep);
    void run_for_ms(double ms) { engine.run_for(cycles_ms(ms)); }
    void run_for_us(double us) { engine.run_for(cycles_us(us)); }
    // A duration in cycles, rounded. Negative, not-a-number or too long for the
    // cycle count throws std::out_of_range: converting such a double to the
    // unsigned count is undefined (x86-64 happens to wrap, 32-bit MIPS does not).
    Cycles cycles_ms(double ms) const { return to_cycles(ms * engine.sysclk_hz() / 1000.0 + 0.5, ms, "ms"); }
    Cycles cycles_us(double us) const { return to_cycles(us * engine.sysclk_hz() / 1e6 + 0.5, us, "us"); }
    double now_ms() const { return engine.now() * 1000.0 / engine.sysclk_hz(); }
    static Cycles to_cycles(double cycles, double value, const char *unit) {
        if (!(cycles >= 0.0 && cycles < 18446744073709551616.0))   // 2^64
            throw std::out_of_range("duration out of range: " + std::to_string(value) + " " + unit);
        return static_cast<Cycles>(cycles);
    }

    // The host image (throws on a board running a chip image).
    Image &image();
    // The native CPU running a host image, or nullptr.
    NativeCpu *native() { return native_.get(); }
    // The instruction-set CPU running a chip image, or nullptr.
    IssCpu *iss() { return iss_.get(); }
    // Where a firmware variable lives: in the host image, or in chip RAM or
    // flash for a chip image (same byte order, 32-bit words). nullptr when
    // the image lacks it.
    void *symbol(const char *name);
    // A firmware variable by its symbol name; throws when the image lacks it.
    template <class T>
    T &fw(const char *name) {
        T *p = static_cast<T *>(symbol(name));
        if (!p) throw std::runtime_error(std::string("firmware image has no symbol ") + name);
        return *p;
    }
    EventLog &log() { return engine.log(); }

private:
    std::unique_ptr<NativeCpu> native_;
    std::unique_ptr<ElfFile> elf_;
    std::unique_ptr<IssCpu> iss_;
    Subscription power_listener_;
    Subscription chip_reset_listener_;
};

}  // namespace tesmar::sim
