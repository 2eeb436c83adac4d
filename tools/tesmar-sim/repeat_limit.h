// A notice that a client can make happen as often as it likes (a request
// refused, a connection turned away) must not flood the event log: the first
// goes to the log at once, the rest within the next second of board time are
// only counted, and the count is logged once that second is over.
#pragma once

#include <cstdint>
#include <string>

#include "engine/engine.h"

namespace tesmar::cli {

class RepeatLimit {
public:
    static constexpr uint64_t kPeriodNs = 1'000'000'000;

    // The line to log for this occurrence, or "" when it is only counted.
    // `what` names the kind in the plural ("requests refused").
    std::string admit(const sim::Engine &engine, sim::Cycles now, const std::string &text, const std::string &what) {
        if (logged_ && now < last_ + engine.from_ns(kPeriodNs)) {
            ++held_;
            return {};
        }
        std::string line = text;
        if (held_) line += " (after " + std::to_string(held_) + " more " + what + " not logged one by one)";
        logged_ = true;
        last_ = now;
        held_ = 0;
        return line;
    }
    // Whether overdue() has something to say now.
    bool due(const sim::Engine &engine, sim::Cycles now, bool at_end = false) const {
        return held_ != 0 && (at_end || now >= last_ + engine.from_ns(kPeriodNs));
    }
    // The count of those only counted, once their second is over (or at the
    // end of the run: `at_end`); "" when there is nothing to say yet.
    std::string overdue(const sim::Engine &engine, sim::Cycles now, const std::string &what, bool at_end = false) {
        if (held_ == 0 || (!at_end && now < last_ + engine.from_ns(kPeriodNs))) return {};
        std::string line = std::to_string(held_) + " more " + what + " within a second, not logged one by one";
        held_ = 0;
        logged_ = false;   // the next one is news again
        return line;
    }

private:
    bool logged_ = false;
    sim::Cycles last_ = 0;
    uint64_t held_ = 0;
};

}  // namespace tesmar::cli
