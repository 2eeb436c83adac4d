// The reset code of a chip image, writable before the first run: where the
// tests take a start-up step back out by patching the flash the board runs.
#pragma once

#include <cstdint>
#include <vector>

#include "iss/iss_cpu.h"
#include "iss/mips_decode.h"

namespace tesmar::sim {

struct ResetCode {
    explicit ResetCode(IssCpu &cpu, uint32_t bytes = 0x400) : start(cpu.elf().symbol("_reset")->value) {
        for (uint32_t a = start; a < start + bytes; a += 4)
            words.push_back(reinterpret_cast<uint32_t *>(cpu.memory(a, 4)));
    }
    // Index of the first (or last) `mtc0 rt, reg, sel` (any rt, or only
    // `rt` when it is given); -1 when there is none.
    int find_mtc0(uint32_t reg, uint32_t sel, bool last = false, int rt = -1) const {
        int found = -1;
        for (size_t i = 0; i < words.size(); ++i)
            if (mips::is_mtc0(*words[i], reg, sel) && (rt < 0 || mips::rt(*words[i]) == static_cast<uint32_t>(rt))) {
                found = static_cast<int>(i);
                if (!last) break;
            }
        return found;
    }
    // The first move to CP0 `reg`, `sel` rewritten to move zero instead.
    bool zero_mtc0(uint32_t reg, uint32_t sel) {
        const int i = find_mtc0(reg, sel);
        if (i < 0) return false;
        *words[i] &= ~0x001F0000u;
        return true;
    }
    uint32_t start;
    std::vector<uint32_t *> words;
};

}  // namespace tesmar::sim
