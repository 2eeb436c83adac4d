// What a debugger asks the CPU to stop at, and why it stopped: breakpoints
// (addresses checked against the PC at each instruction boundary; nothing is
// written to flash), watched address ranges, a single step and a halt
// request. One small plain struct, so that a second board (a replayed copy)
// can carry the same stops.
//
// The CPU back end consults it at instruction boundaries only when
// `armed()` holds; watched ranges reach the CPU as memory hooks on those
// ranges alone (installed when `generation` changes), so a board with
// nothing set pays one flag test per instruction.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tesmar::sim {

enum class WatchKind : uint8_t { kWrite = 1, kRead = 2, kAccess = 3 };

struct WatchRange {
    uint32_t address = 0;   // as the debugger gives it (virtual)
    uint32_t length = 0;
    WatchKind kind = WatchKind::kWrite;
    // KSEG0 and KSEG1 reach the same memory: compared by physical address.
    bool covers(uint32_t a, uint32_t n) const {
        const uint64_t p = a & kPhysicalMask, w = address & kPhysicalMask;
        return p < w + length && w < p + n;
    }
    static constexpr uint32_t kPhysicalMask = 0x1FFFFFFFu;
};

enum class StopKind : uint8_t { kNone, kHalt, kBreakpoint, kStep, kWatch };

struct StopReason {
    StopKind kind = StopKind::kNone;
    uint32_t pc = 0;
    WatchKind watch = WatchKind::kWrite;   // kWatch: how the range was touched
    uint32_t watch_address = 0;            // kWatch: the watched range's start
};

struct DebugStops {
    // Capacities the server offers (the M4K's debug unit has 6 instruction
    // and 2 data breakpoints; host-side checks allow more).
    static constexpr size_t kMaxBreakpoints = 64;
    static constexpr size_t kMaxWatches = 16;

    std::vector<uint32_t> breakpoints;   // sorted, unique
    std::vector<WatchRange> watches;
    uint64_t generation = 0;             // bumped on every change of `watches`
    bool step = false;                   // stop at the next instruction boundary after one has run
    bool step_done = false;              // (CPU) the step's instruction ran or an interrupt was entered
    uint32_t resume_pc = 1;              // (CPU) the boundary resumed from: its breakpoint is passed once
    StopReason pending;                  // (CPU) a watch hit waiting for the next boundary
    StopReason stopped;                  // why the CPU stopped last

    bool armed() const { return !breakpoints.empty() || step || pending.kind != StopKind::kNone; }
    bool is_breakpoint(uint32_t pc) const { return std::binary_search(breakpoints.begin(), breakpoints.end(), pc); }
    bool add_breakpoint(uint32_t pc) {
        auto it = std::lower_bound(breakpoints.begin(), breakpoints.end(), pc);
        if (it != breakpoints.end() && *it == pc) return true;
        if (breakpoints.size() >= kMaxBreakpoints) return false;
        breakpoints.insert(it, pc);
        return true;
    }
    void remove_breakpoint(uint32_t pc) {
        auto it = std::lower_bound(breakpoints.begin(), breakpoints.end(), pc);
        if (it != breakpoints.end() && *it == pc) breakpoints.erase(it);
    }
    bool add_watch(const WatchRange &w) {
        if (watches.size() >= kMaxWatches) return false;
        watches.push_back(w);
        ++generation;
        return true;
    }
    bool remove_watch(const WatchRange &w) {
        for (auto it = watches.begin(); it != watches.end(); ++it)
            if (it->address == w.address && it->length == w.length && it->kind == w.kind) {
                watches.erase(it);
                ++generation;
                return true;
            }
        return false;
    }
    void clear() {
        breakpoints.clear();
        if (!watches.empty()) ++generation;
        watches.clear();
        step = step_done = false;
        pending = {};
    }
    // A data access of `n` bytes at `a`; records the first watch it touches.
    void note_access(uint32_t a, uint32_t n, bool write) {
        if (pending.kind != StopKind::kNone) return;
        for (const WatchRange &w : watches) {
            const bool wanted = write ? w.kind != WatchKind::kRead : w.kind != WatchKind::kWrite;
            if (wanted && w.covers(a, n)) {
                pending.kind = StopKind::kWatch;
                pending.watch = w.kind;
                pending.watch_address = w.address;
                return;
            }
        }
    }
};

}  // namespace tesmar::sim
