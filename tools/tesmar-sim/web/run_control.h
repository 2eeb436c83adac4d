// What the two pages (one board's, a network's) share of their commands:
// splitting a command line into words, and the run's pause, steps and pace
// ("pause", "run", "step SHORT|second", "speed realtime|max"), kept in the
// run's own time unit (cycles of one board, nanoseconds of a network).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace tesmar::web {

// The words of a command line, split at spaces.
std::vector<std::string> command_words(const std::string &line);

class RunControl {
public:
    // `what` names the run in refusals ("board", "network"); `short_step`
    // is the name of the shorter of the two steps ("tick", "window").
    RunControl(bool realtime, std::string what, std::string short_step)
        : realtime_(realtime), what_(std::move(what)), short_step_(std::move(short_step)) {}

    static bool is_command(const std::string &word) {
        return word == "pause" || word == "run" || word == "step" || word == "speed";
    }
    // One of those commands at time `now`; `short_length` and `second` are
    // the two steps' lengths in the run's unit. "" when done, else why it
    // was refused (nothing changed then).
    std::string apply(const std::vector<std::string> &w, uint64_t now, uint64_t short_length, uint64_t second);

    // How far the run may go from `now`: `proposed` while running, the end
    // of a step while stepping, `now` while paused.
    uint64_t allowed(uint64_t now, uint64_t proposed) const {
        if (!paused_) return proposed;
        return step_until_ > now ? std::min(proposed, step_until_) : now;
    }
    bool paused(uint64_t now) const { return paused_ && step_until_ <= now; }
    bool realtime() const { return realtime_; }

private:
    bool paused_ = false;
    bool realtime_;
    uint64_t step_until_ = 0;
    std::string what_, short_step_;
};

}  // namespace tesmar::web
