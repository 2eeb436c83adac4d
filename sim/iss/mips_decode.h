// What the instruction-set back end needs to know about single MIPS32r2
// instruction words, from the encoding tables of "MIPS32 Architecture for
// Programmers Volume II: The MIPS32 Instruction Set" (opcode, SPECIAL,
// REGIMM and COP0 tables): which words have a delay slot, which load or
// store and where, which can raise which exception, and which move to or
// from the CP0 registers the back end keeps itself.
#pragma once

#include <cstdint>

namespace tesmar::sim::mips {

constexpr uint32_t opcode(uint32_t w) { return w >> 26; }
constexpr uint32_t rs(uint32_t w) { return (w >> 21) & 31; }
constexpr uint32_t rt(uint32_t w) { return (w >> 16) & 31; }
constexpr uint32_t rd(uint32_t w) { return (w >> 11) & 31; }
constexpr uint32_t funct(uint32_t w) { return w & 63; }
constexpr int32_t simm16(uint32_t w) { return static_cast<int16_t>(w & 0xFFFF); }

// Branches and jumps: the next instruction is their delay slot.
constexpr bool has_delay_slot(uint32_t w) {
    switch (opcode(w)) {
    case 0x00: return funct(w) == 0x08 || funct(w) == 0x09;   // jr, jalr (and their .hb forms)
    case 0x01: {                                                // REGIMM: bltz bgez bltzl bgezl, the -al forms
        const uint32_t r = rt(w);
        return r <= 0x03 || (r >= 0x10 && r <= 0x13);
    }
    case 0x02: case 0x03:                                       // j, jal
    case 0x04: case 0x05: case 0x06: case 0x07:                 // beq bne blez bgtz
    case 0x14: case 0x15: case 0x16: case 0x17:                 // the branch-likely forms
        return true;
    case 0x11: case 0x12: return rs(w) == 0x08;                 // bc1x, bc2x
    default: return false;
    }
}

// A data access: bytes and whether it writes. size 0: not a load or store.
struct Access {
    unsigned size = 0;
    bool store = false;
    bool aligned_only = true;   // lwl/lwr/swl/swr never raise an address error
};

constexpr Access data_access(uint32_t w) {
    switch (opcode(w)) {
    case 0x20: case 0x24: return {1, false, true};     // lb lbu
    case 0x21: case 0x25: return {2, false, true};     // lh lhu
    case 0x23: case 0x30: return {4, false, true};     // lw ll
    case 0x22: case 0x26: return {4, false, false};    // lwl lwr
    case 0x28: return {1, true, true};                 // sb
    case 0x29: return {2, true, true};                 // sh
    case 0x2B: case 0x38: return {4, true, true};      // sw sc
    case 0x2A: case 0x2E: return {4, true, false};     // swl swr
    default: return {};
    }
}

// Exception codes (Cause.ExcCode), from the architecture's Cause register table.
enum ExcCode : uint32_t {
    kExcInt = 0,
    kExcAdEL = 4,    // address error, load or instruction fetch
    kExcAdES = 5,    // address error, store
    kExcIBE = 6,     // bus error, instruction fetch
    kExcDBE = 7,     // bus error, data load or store
    kExcSys = 8,
    kExcBp = 9,
    kExcRI = 10,
    kExcCpU = 11,
    kExcOv = 12,
    kExcTr = 13,
};

// The code's name, as people say it.
const char *exception_name(uint32_t code);

// The conditional traps (teq tge tgeu tlt tltu tne and the immediate forms).
bool is_trap(uint32_t w);
// Whether the trap fires with the operands `a` (rs) and `b` (rt or the immediate).
bool trap_fires(uint32_t w, uint32_t a, uint32_t b);
// add, addi, sub: the instructions that raise an overflow exception; true
// when they would with these operands.
bool is_overflow_checked(uint32_t w);
bool overflows(uint32_t w, uint32_t a, uint32_t b);
// Instructions for coprocessors 1-3 (no floating point unit on the M4K).
bool is_coprocessor_1_3(uint32_t w);

// Moves between a general register and CP0 (rd = CP0 register, sel = low 3 bits).
constexpr bool is_mfc0(uint32_t w, uint32_t reg, uint32_t sel) {
    return (w & 0xFFE0FFFFu) == (0x40000000u | (reg << 11) | sel);
}
constexpr bool is_mtc0(uint32_t w, uint32_t reg, uint32_t sel) {
    return (w & 0xFFE0FFFFu) == (0x40800000u | (reg << 11) | sel);
}

// Where the branch or jump at `pc` goes with these registers; false when a
// conditional branch falls through (its delay slot runs, then pc + 8).
bool branch_taken(uint32_t w, uint32_t pc, const uint32_t regs[32], uint32_t *target);

constexpr uint32_t kWait = 0x42000020u;
constexpr uint32_t kEret = 0x42000018u;

// Calls: jal, jalr with a link register, and the linking REGIMM branches
// (bltzal, bgezal, bal, and their likely forms); their return address is
// the instruction after the delay slot.
constexpr bool is_call(uint32_t w) {
    switch (opcode(w)) {
    case 0x00: return funct(w) == 0x09 && rd(w) != 0;          // jalr
    case 0x01: return rt(w) >= 0x10 && rt(w) <= 0x13;          // bltzal bgezal bltzall bgezall
    case 0x03: return true;                                    // jal
    default: return false;
    }
}
// The target of a call at `pc` that does not depend on registers (jal and
// the linking branches); false for jalr.
constexpr bool static_call_target(uint32_t w, uint32_t pc, uint32_t *target) {
    if (opcode(w) == 0x03) {
        *target = ((pc + 4) & 0xF0000000u) | ((w & 0x03FFFFFFu) << 2);
        return true;
    }
    if (opcode(w) == 0x01) {
        *target = pc + 4 + (static_cast<uint32_t>(simm16(w)) << 2);
        return true;
    }
    return false;
}
// The return: jr ra (and jr.hb ra).
constexpr bool is_return(uint32_t w) { return (w & 0xFFFFFBFFu) == 0x03E00008u; }

}  // namespace tesmar::sim::mips
