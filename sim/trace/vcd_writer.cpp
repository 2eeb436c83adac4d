#include "trace/vcd_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tesmar::sim {

VcdWriter::VcdWriter(const std::string &path, uint64_t cycles_per_second, uint32_t resolution_ps)
    : path_(path), hz_(cycles_per_second), resolution_ps_(resolution_ps) {
    file_ = std::fopen(path.c_str(), "w");
    if (!file_) error_ = "cannot write trace file '" + path + "': " + std::strerror(errno);
}

VcdWriter::~VcdWriter() {
    if (file_) std::fclose(file_);
}

void VcdWriter::check_written(int result) {
    if (result != 0 && write_error_.empty())
        write_error_ = "trace file '" + path_ + "' not written: " + std::strerror(errno ? errno : EIO);
}

int VcdWriter::declare(const std::string &name, bool initial) {
    if (header_done_) return -1;
    if (!selection_.empty() && std::find(selection_.begin(), selection_.end(), name) == selection_.end()) return -1;
    // Identifiers: printable characters from '!' on, one or two of them.
    size_t n = signals_.size();
    std::string id(1, static_cast<char>('!' + n % 90));
    if (n >= 90) id += static_cast<char>('!' + n / 90);
    signals_.push_back(Signal{name, id, initial, false});
    return static_cast<int>(n);
}

uint64_t VcdWriter::to_units(uint64_t cycles) const {
    // Split at whole seconds so that no product overflows 64 bits.
    const uint64_t units_per_second = 1'000'000'000'000ull / resolution_ps_;
    return cycles / hz_ * units_per_second + cycles % hz_ * units_per_second / hz_;
}

void VcdWriter::write_header() {
    header_done_ = true;
    if (!file_) return;
    std::fprintf(file_, "$version tesmar virtual board $end\n");
    std::fprintf(file_, "$timescale %u ps $end\n", resolution_ps_);
    std::fprintf(file_, "$scope module board $end\n");
    for (const Signal &s : signals_) std::fprintf(file_, "$var wire 1 %s %s $end\n", s.id.c_str(), s.name.c_str());
    std::fprintf(file_, "$upscope $end\n$enddefinitions $end\n");
}

void VcdWriter::change(int signal, uint64_t cycles, bool level) {
    if (signal < 0 || !file_) return;
    pending_.emplace(cycles, std::make_pair(signal, level));
}

void VcdWriter::flush_until(uint64_t cycles) {
    if (!header_done_) write_header();
    if (!file_) return;
    if (last_time_ == ~uint64_t{0} && from_ <= cycles) {
        // Initial values at the start of the window, as levels at that moment.
        while (!pending_.empty() && pending_.begin()->first <= from_) {
            auto [sig, level] = pending_.begin()->second;
            signals_[sig].level = level;
            pending_.erase(pending_.begin());
        }
        std::fprintf(file_, "#%llu\n$dumpvars\n", static_cast<unsigned long long>(to_units(from_)));
        for (const Signal &s : signals_) std::fprintf(file_, "%d%s\n", s.level ? 1 : 0, s.id.c_str());
        std::fprintf(file_, "$end\n");
        last_time_ = from_;
    }
    while (!pending_.empty() && pending_.begin()->first <= cycles) {
        auto it = pending_.begin();
        uint64_t t = it->first;
        auto [sig, level] = it->second;
        pending_.erase(it);
        if (t < from_ || last_time_ == ~uint64_t{0}) {
            signals_[sig].level = level;
            continue;
        }
        if (t >= to_) continue;
        if (signals_[sig].level == level) continue;
        signals_[sig].level = level;
        if (t != last_time_) {
            std::fprintf(file_, "#%llu\n", static_cast<unsigned long long>(to_units(t)));
            last_time_ = t;
        }
        std::fprintf(file_, "%d%s\n", level ? 1 : 0, signals_[sig].id.c_str());
    }
    // Each flush reaches the file, so a failed write (a full disk) shows now.
    check_written(std::fflush(file_));
}

void VcdWriter::finish(uint64_t end_cycles) {
    flush_until(end_cycles);
    if (!file_) return;
    uint64_t end = std::min(end_cycles, to_);
    if (last_time_ == ~uint64_t{0} || end > last_time_)
        std::fprintf(file_, "#%llu\n", static_cast<unsigned long long>(to_units(end)));
    errno = 0;
    check_written(std::fclose(file_));
    file_ = nullptr;
}

}  // namespace tesmar::sim
