#include "iss/mips_decode.h"

namespace tesmar::sim::mips {

const char *exception_name(uint32_t code) {
    switch (code) {
    case kExcInt: return "interrupt";
    case 1: case 2: case 3: return "TLB exception";
    case kExcAdEL: return "address error on a load or instruction fetch";
    case kExcAdES: return "address error on a store";
    case kExcIBE: return "bus error on an instruction fetch";
    case kExcDBE: return "bus error on a data load or store";
    case kExcSys: return "system call";
    case kExcBp: return "breakpoint";
    case kExcRI: return "reserved instruction";
    case kExcCpU: return "coprocessor unusable";
    case kExcOv: return "arithmetic overflow";
    case kExcTr: return "trap";
    default: return "exception";
    }
}

bool is_trap(uint32_t w) {
    if (opcode(w) == 0x00) return funct(w) >= 0x30 && funct(w) <= 0x36 && funct(w) != 0x35;   // tge tgeu tlt tltu teq tne
    if (opcode(w) == 0x01) return rt(w) >= 0x08 && rt(w) <= 0x0E && rt(w) != 0x0D;            // the -i forms
    return false;
}

bool trap_fires(uint32_t w, uint32_t a, uint32_t b) {
    const int32_t sa = static_cast<int32_t>(a), sb = static_cast<int32_t>(b);
    const uint32_t kind = opcode(w) == 0x00 ? funct(w) - 0x30 : rt(w) - 0x08;
    switch (kind) {
    case 0: return sa >= sb;   // tge
    case 1: return a >= b;     // tgeu
    case 2: return sa < sb;    // tlt
    case 3: return a < b;      // tltu
    case 4: return a == b;     // teq
    case 6: return a != b;     // tne
    default: return false;
    }
}

bool is_overflow_checked(uint32_t w) {
    return opcode(w) == 0x08 || (opcode(w) == 0x00 && (funct(w) == 0x20 || funct(w) == 0x22));
}

bool overflows(uint32_t w, uint32_t a, uint32_t b) {
    const bool subtract = opcode(w) == 0x00 && funct(w) == 0x22;
    const int64_t r = subtract ? int64_t{static_cast<int32_t>(a)} - static_cast<int32_t>(b)
                               : int64_t{static_cast<int32_t>(a)} + static_cast<int32_t>(b);
    return r != static_cast<int32_t>(r);
}

bool is_coprocessor_1_3(uint32_t w) {
    const uint32_t op = opcode(w);
    return op == 0x11 || op == 0x12 || op == 0x13 || op == 0x31 || op == 0x32 || op == 0x35 || op == 0x36 ||
           op == 0x39 || op == 0x3A || op == 0x3D || op == 0x3E;
}

bool branch_taken(uint32_t w, uint32_t pc, const uint32_t regs[32], uint32_t *target) {
    const int32_t a = static_cast<int32_t>(regs[rs(w)]), b = static_cast<int32_t>(regs[rt(w)]);
    *target = pc + 4 + (static_cast<uint32_t>(simm16(w)) << 2);
    switch (opcode(w)) {
    case 0x00: *target = regs[rs(w)]; return true;                                   // jr, jalr
    case 0x02: case 0x03: *target = ((pc + 4) & 0xF0000000u) | ((w & 0x03FFFFFFu) << 2); return true;
    case 0x04: case 0x14: return a == b;
    case 0x05: case 0x15: return a != b;
    case 0x06: case 0x16: return a <= 0;
    case 0x07: case 0x17: return a > 0;
    case 0x01: return (rt(w) & 1) ? a >= 0 : a < 0;                                  // bgez.. / bltz..
    default: return false;
    }
}

}  // namespace tesmar::sim::mips
