// Reading a profile in the collapsed-stack format ("root;frame;frame count"
// a line), as the profile tests check it.
#pragma once

#include <cstdint>
#include <map>
#include <sstream>
#include <string>

namespace tesmar::test {

struct CollapsedStacks {
    std::map<std::string, uint64_t> counts;   // stack -> cycles
    std::string error;                        // the first line that does not parse, with why
    uint64_t total() const {
        uint64_t sum = 0;
        for (const auto &[stack, n] : counts) sum += n;
        return sum;
    }
    // Cycles per root (the stack's first frame).
    std::map<std::string, uint64_t> roots() const {
        std::map<std::string, uint64_t> out;
        for (const auto &[stack, n] : counts) out[stack.substr(0, stack.find(';'))] += n;
        return out;
    }
};

inline CollapsedStacks parse_collapsed(const std::string &text) {
    CollapsedStacks out;
    std::istringstream in(text);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        auto bad = [&](const char *why) {
            if (out.error.empty()) out.error = "line " + std::to_string(number) + " '" + line + "': " + why;
        };
        const size_t space = line.rfind(' ');
        if (space == std::string::npos || space == 0 || space + 1 == line.size()) {
            bad("no stack and count");
            continue;
        }
        const std::string stack = line.substr(0, space), count = line.substr(space + 1);
        if (count.find_first_not_of("0123456789") != std::string::npos) bad("the count is not a number");
        else if (stack.find(";;") != std::string::npos || stack.front() == ';' || stack.back() == ';')
            bad("an empty frame");
        else if (out.counts.count(stack)) bad("a stack given twice");
        else out.counts[stack] = std::stoull(count);
    }
    return out;
}

}  // namespace tesmar::test
