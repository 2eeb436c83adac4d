// The two back ends a whole-image test runs on: the native build of an image
// and, where this build has the instruction-set back end and the chip image
// of the same firmware is built (build-target/NAME/tesmar.elf, from `make
// target`), that chip image.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "board.h"
#include "iss/iss_cpu.h"

namespace tesmar::sim {

struct Backend {
    std::string name;    // "native", or "chip..." for a chip image: the tests' name suffix
    std::string image;   // what Board() takes
    // How far a write made right after an interrupt may move with the point
    // where the interrupt was taken. Natively a due interrupt is taken at the
    // first hook after it falls due, or when a masked stretch ends: the
    // longest wait is a kernel call that switches threads with interrupts
    // masked (its masking and the switch), longer than any single hook. On
    // the instruction-set back end: the end of the running basic block.
    Cycles interrupt_jitter;
    // The longest stretch of straight-line code between two register writes
    // a few statements apart: natively two register accesses and a call.
    Cycles few_statements;
    ChipOptions chip = {};   // how the chip image runs (reset seed)
    bool is_chip() const { return name.rfind("chip", 0) == 0; }
};

inline Backend native_backend(const std::string &image) {
    const CpuCosts c;   // the native build's hook costs
    const Cycles longest_hook = std::max({c.function_entry, c.function_exit, c.register_access, c.kernel_call,
                                          c.kernel_pure, c.context_switch});
    const Cycles masked_switch = Cycles{c.kernel_pure} + c.context_switch;
    return {"native", image, std::max(longest_hook, masked_switch),
            Cycles{2} * c.register_access + c.function_entry + c.function_exit};
}

// The same bounds in the instruction-set back end's costs: the block an
// interrupt waits for is at most ten instructions from flash, each a load or
// store, three of them to registers; a few statements are at most fifteen
// instructions from flash.
inline Backend chip_backend(const std::string &name, const std::string &image, const ChipOptions &chip) {
    const IssCosts c;
    constexpr Cycles kBlockInstructions = 10, kBlockRegisterAccesses = 3, kFewStatementsInstructions = 15;
    return {name, image,
            kBlockInstructions * (c.flash_fetch + c.data_access) + kBlockRegisterAccesses * c.peripheral_access,
            kFewStatementsInstructions * c.flash_fetch, chip};
}

// The chip image is there when `make target` has built it (`make test` does
// so before the tests; CTest lists the tests when it runs them, so a chip
// image built after this test program still counts).
inline std::vector<Backend> backends_for(const std::string &native_image, const char *chip_image) {
    std::vector<Backend> out = {native_backend(native_image)};
    // The chip image from two reset seeds: nothing the firmware does may
    // depend on what reset leaves undefined.
    // A third run takes interrupts at every instruction boundary, as the
    // core does, instead of at block starts.
    if (chip_image && *chip_image && std::filesystem::exists(chip_image)) {
        ChipOptions second, precise;
        second.reset_seed = 0x5EED2;
        precise.reset_seed = 3;
        precise.precise = true;
        out.push_back(chip_backend("chip", chip_image, {}));
        out.push_back(chip_backend("chip_seed2", chip_image, second));
        out.push_back(chip_backend("chip_precise", chip_image, precise));
    }
    return out;
}

inline void PrintTo(const Backend &b, std::ostream *os) { *os << b.name << " (" << b.image << ")"; }

inline std::string backend_name(const ::testing::TestParamInfo<Backend> &info) { return info.param.name; }

}  // namespace tesmar::sim

#ifdef TESMAR_CHIP_IMAGE_DIR
#define TESMAR_CHIP_DELIVERED TESMAR_CHIP_IMAGE_DIR "/delivered/tesmar.elf"
#define TESMAR_CHIP_COMMUNICATOR TESMAR_CHIP_IMAGE_DIR "/communicator/tesmar.elf"
#else
#define TESMAR_CHIP_DELIVERED ""
#define TESMAR_CHIP_COMMUNICATOR ""
#endif
