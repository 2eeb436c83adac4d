// A value change dump (VCD) of the board's 1-bit signals, in board time, for
// logic-analyser tools (GTKWave, PulseView, sigrok-cli).
//
// Models report edges as they know them, possibly ahead of time (a UART knows
// every bit edge of a byte when it starts sending); the writer keeps them in
// time order and writes everything up to the board's present on flush, so
// large runs stream to disk instead of piling up in memory. Only signals
// asked for are written, and only inside the optional time window.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace tesmar::sim {

class VcdWriter {
public:
    // `resolution_ps`: the timescale (e.g. 1000 ps = 1 ns).
    VcdWriter(const std::string &path, uint64_t cycles_per_second, uint32_t resolution_ps = 1000);
    ~VcdWriter();
    VcdWriter(const VcdWriter &) = delete;
    VcdWriter &operator=(const VcdWriter &) = delete;

    bool ok() const { return file_ != nullptr; }
    const std::string &error() const { return error_; }
    // The first write error ("trace file 'x' not written: reason"), or "".
    const std::string &write_error() const { return write_error_; }

    // Declares a signal with its initial level; returns its handle, or -1 when
    // the user's selection leaves it out. All declarations come first.
    int declare(const std::string &name, bool initial);
    // Limit to these signal names (empty: all) and to [from, to) in cycles.
    void select(const std::vector<std::string> &names) { selection_ = names; }
    void window(uint64_t from_cycles, uint64_t to_cycles) {
        from_ = from_cycles;
        to_ = to_cycles;
    }

    // An edge at a board time (cycles); may lie in the future.
    void change(int signal, uint64_t cycles, bool level);
    // Writes every change up to and including `cycles`.
    void flush_until(uint64_t cycles);
    // Writes everything and closes the file.
    void finish(uint64_t end_cycles);

private:
    void write_header();
    uint64_t to_units(uint64_t cycles) const;
    struct Signal {
        std::string name;
        std::string id;
        bool level;
        bool written;
    };
    FILE *file_ = nullptr;
    std::string path_, error_, write_error_;
    void check_written(int result);
    uint64_t hz_;
    uint32_t resolution_ps_;
    std::vector<Signal> signals_;
    std::vector<std::string> selection_;
    std::multimap<uint64_t, std::pair<int, bool>> pending_;
    bool header_done_ = false;
    uint64_t last_time_ = ~uint64_t{0};
    uint64_t from_ = 0, to_ = ~uint64_t{0};
};

}  // namespace tesmar::sim
