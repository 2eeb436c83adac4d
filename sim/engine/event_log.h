// The board's event log: what happened, when, in board time. Kept in memory
// for tests (the newest entries, up to a limit) and written to a file for
// people, one line per event:  "   1.234567890 uart2   tx 'H'".
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <string_view>

namespace tesmar::sim {

struct LogEntry {
    uint64_t cycles = 0;
    std::string source;
    std::string text;
};

class EventLog {
public:
    EventLog() = default;
    ~EventLog();
    EventLog(const EventLog &) = delete;
    EventLog &operator=(const EventLog &) = delete;

    void add(uint64_t cycles, std::string_view source, std::string text);
    // Write every later entry to this file (appended); false when it cannot be opened.
    bool open_file(const std::string &path, std::string *error);
    // Writes what the file's buffer holds. The first write error is kept
    // ("log file 'x' not written: reason"); nothing more is written then.
    void flush_file();
    void close_file();
    // While not empty, only entries from this source reach the file (a
    // board that re-runs what the file holds already: see docs/debugging.md).
    void set_file_only(std::string source) { file_only_ = std::move(source); }
    const std::string &file_error() const { return file_error_; }
    void set_cycle_rate(uint64_t hz) { hz_ = hz; }
    void set_echo(FILE *echo) { echo_ = echo; }
    // How many of the newest entries stay in memory (a long run keeps few).
    void set_limit(size_t limit) {
        limit_ = limit;
        while (entries_.size() > limit_) entries_.pop_front();
    }

    const std::deque<LogEntry> &entries() const { return entries_; }
    uint64_t total() const { return total_; }
    // Running digest of everything logged (for determinism checks).
    uint64_t digest() const { return digest_; }
    std::string format(const LogEntry &e) const;
    std::string board_time(uint64_t cycles) const;
    void clear() { entries_.clear(); }

private:
    std::deque<LogEntry> entries_;
    size_t limit_ = 200000;
    uint64_t total_ = 0;
    uint64_t digest_ = 1469598103934665603ull;
    uint64_t hz_ = 80000000;
    FILE *file_ = nullptr;
    std::string path_, file_error_, file_only_;
    FILE *echo_ = nullptr;
    void file_failed();
};

}  // namespace tesmar::sim
