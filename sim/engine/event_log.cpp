#include "engine/event_log.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>

namespace tesmar::sim {

EventLog::~EventLog() {
    if (file_) std::fclose(file_);
}

bool EventLog::open_file(const std::string &path, std::string *error) {
    FILE *f = std::fopen(path.c_str(), "a");
    if (!f) {
        if (error) *error = "cannot open log file '" + path + "' for writing";
        return false;
    }
    if (file_) std::fclose(file_);
    file_ = f;
    path_ = path;
    file_error_.clear();
    return true;
}

void EventLog::file_failed() {
    if (file_error_.empty()) file_error_ = "log file '" + path_ + "' not written: " + std::strerror(errno ? errno : EIO);
}

void EventLog::flush_file() {
    if (file_ && file_error_.empty() && std::fflush(file_) != 0) file_failed();
}

void EventLog::close_file() {
    if (!file_) return;
    flush_file();
    errno = 0;
    if (std::fclose(file_) != 0) file_failed();
    file_ = nullptr;
}

std::string EventLog::board_time(uint64_t cycles) const {
    // Split at whole seconds so that no product overflows 64 bits.
    uint64_t ns = hz_ ? cycles / hz_ * 1000000000u + cycles % hz_ * 1000000000u / hz_ : 0;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%6" PRIu64 ".%09" PRIu64, ns / 1000000000u, ns % 1000000000u);
    return buf;
}

std::string EventLog::format(const LogEntry &e) const {
    char src[16];
    std::snprintf(src, sizeof src, "%-8s", e.source.c_str());
    return board_time(e.cycles) + " " + src + " " + e.text;
}

void EventLog::add(uint64_t cycles, std::string_view source, std::string text) {
    ++total_;
    auto mix = [this](std::string_view s) {
        for (unsigned char c : s) digest_ = (digest_ ^ c) * 1099511628211ull;
    };
    mix(std::string_view(reinterpret_cast<const char *>(&cycles), sizeof cycles));
    mix(source);
    mix(text);
    LogEntry e{cycles, std::string(source), std::move(text)};
    if (file_ || echo_) {
        std::string line = format(e);
        if (file_ && file_error_.empty() && (file_only_.empty() || file_only_ == source) && std::fprintf(file_, "%s\n", line.c_str()) < 0) file_failed();
        if (echo_) std::fprintf(echo_, "%s\r\n", line.c_str());
    }
    entries_.push_back(std::move(e));
    while (entries_.size() > limit_) entries_.pop_front();
}

}  // namespace tesmar::sim
