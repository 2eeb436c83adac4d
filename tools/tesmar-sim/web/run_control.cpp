#include "run_control.h"

namespace tesmar::web {

std::vector<std::string> command_words(const std::string &line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ') ++j;
        if (j > i) out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

std::string RunControl::apply(const std::vector<std::string> &w, uint64_t now, uint64_t short_length, uint64_t second) {
    const std::string &cmd = w[0];
    auto arity = [&](size_t n, const std::string &usage) -> std::string {
        return w.size() == n ? std::string() : "usage: " + usage;
    };
    if (cmd == "pause" || cmd == "run") {
        if (auto bad = arity(1, cmd); !bad.empty()) return bad;
        paused_ = cmd == "pause";
        step_until_ = 0;
        return {};
    }
    if (cmd == "step") {
        if (auto bad = arity(2, "step " + short_step_ + "|second"); !bad.empty()) return bad;
        if (w[1] != short_step_ && w[1] != "second") return "step: " + short_step_ + " or second, not '" + w[1] + "'";
        if (!paused_) return "step: pause the " + what_ + " first";
        if (step_until_ > now) return "step: a step is still running";
        step_until_ = now + (w[1] == short_step_ ? short_length : second);
        return {};
    }
    if (cmd == "speed") {
        if (auto bad = arity(2, "speed realtime|max"); !bad.empty()) return bad;
        if (w[1] != "realtime" && w[1] != "max") return "speed: realtime or max, not '" + w[1] + "'";
        realtime_ = w[1] == "realtime";
        return {};
    }
    return "unknown command '" + cmd + "'";
}

}  // namespace tesmar::web
