// The chip build's worst-case stack figures (tesmar.stack.json, written by
// `make target` beside each tesmar.elf) and the summary's stack table, which
// puts each thread's high-water mark measured in chip RAM beside them.
//
// The file holds, for one ELF file (named by the 64-bit FNV-1a hash of its
// bytes), each thread's entry function, the stack size the analysis assumed
// and its worst case, and the same for the kernel's interrupt stack. Figures
// are used only for the very file they were computed from; anything missing,
// malformed or stale makes them unknown, never wrong.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace tesmar::sim {

struct StaticStack {
    std::string entry;      // the thread's entry function; empty for the interrupt stack
    uint32_t stack = 0;     // the stack size the analysis assumed, bytes
    uint32_t worst = 0;     // worst case, bytes
    bool bounded = true;    // false: `worst` is only a lower bound
};

struct StackReport {
    std::string path;
    std::string problem;    // why the figures are unknown; empty when they are usable
    double goal = 0.75;     // share of its stack a thread's worst case may use
    std::vector<StaticStack> threads;
    std::optional<StaticStack> interrupts;

    bool usable() const { return problem.empty(); }
    // The figures for a thread of the summary (its entry; context -1: the
    // interrupt stack), or nullptr.
    const StaticStack *find(const ThreadStats &thread) const;
};

// IMAGE_FOLDER/tesmar.stack.json for IMAGE_FOLDER/whatever.elf.
std::string stack_report_beside(const std::string &elf_path);

// 64-bit FNV-1a of a file's bytes, 16 lower-case hex digits; empty when the
// file cannot be read.
std::string file_fnv1a64(const std::string &path);

// Reads the report at `path` for the ELF file at `elf_path`. Never throws:
// a missing, unreadable, malformed or stale file gives a report whose
// `problem` says which.
StackReport load_stack_report(const std::string &path, const std::string &elf_path);

// How a thread's measured mark compares with the static figure.
enum class StackVerdict {
    kUnknown,         // no usable figure for this thread
    kWithin,          // measured <= static, static within the goal
    kOverGoal,        // static worst case over the goal share of the stack
    kAboveStatic,     // measured above a bounded static worst case: the analysis missed a path
};
StackVerdict stack_verdict(const ThreadStats &thread, const StaticStack *figure, double goal);

// The summary's thread table: one line a thread with its priority, stack
// size, measured mark and static worst case, and a flag for each thread
// whose verdict is kOverGoal or kAboveStatic.
std::string stack_table(const std::vector<ThreadStats> &threads, const StackReport &report);

}  // namespace tesmar::sim
