#include "iss/stack_report.h"

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

namespace tesmar::sim {

namespace {

constexpr const char *kFormat = "tesmar-stack-1";

using nlohmann::json;

// A whole number in [0, 2^32) from a JSON member; false when it is not one.
bool unsigned_member(const json &object, const char *name, uint32_t *out) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_number_unsigned()) return false;
    uint64_t v = it->get<uint64_t>();
    if (v > UINT32_MAX) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// One figure of the file; `what` names it in the problem.
bool read_figure(const json &object, bool with_entry, StaticStack *out, std::string *problem, const std::string &what) {
    if (!object.is_object()) {
        *problem = what + " is not an object";
        return false;
    }
    if (with_entry) {
        auto entry = object.find("entry");
        if (entry == object.end() || !entry->is_string() || entry->get<std::string>().empty()) {
            *problem = what + " has no entry name";
            return false;
        }
        out->entry = entry->get<std::string>();
    }
    auto bounded = object.find("bounded");
    if (!unsigned_member(object, "stack", &out->stack) || !unsigned_member(object, "worst", &out->worst) ||
        out->stack == 0 || bounded == object.end() || !bounded->is_boolean()) {
        *problem = what + " needs a stack size, a worst case and whether it is bounded";
        return false;
    }
    out->bounded = bounded->get<bool>();
    return true;
}

std::string figure_text(const StaticStack &f) {
    return (f.bounded ? "" : ">=") + std::to_string(f.worst);
}

}  // namespace

const StaticStack *StackReport::find(const ThreadStats &thread) const {
    if (!usable()) return nullptr;
    if (thread.context < 0) return interrupts ? &*interrupts : nullptr;
    for (const StaticStack &f : threads)
        if (!thread.entry.empty() && f.entry == thread.entry) return &f;
    return nullptr;
}

std::string stack_report_beside(const std::string &elf_path) {
    return (std::filesystem::path(elf_path).parent_path() / "tesmar.stack.json").string();
}

std::string file_fnv1a64(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    uint64_t h = 0xCBF29CE484222325ull;
    char buf[8192];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        for (std::streamsize i = 0; i < in.gcount(); ++i) {
            h ^= static_cast<uint8_t>(buf[i]);
            h *= 0x100000001B3ull;
        }
        if (in.eof()) break;
    }
    if (in.bad()) return "";
    char out[17];
    std::snprintf(out, sizeof out, "%016" PRIx64, h);
    return out;
}

StackReport load_stack_report(const std::string &path, const std::string &elf_path) {
    StackReport r;
    r.path = path;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        r.problem = "no stack report " + path;
        return r;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
    auto fail = [&](const std::string &why) {
        r.problem = path + ": " + why;
        r.threads.clear();
        r.interrupts.reset();
        return r;
    };
    if (doc.is_discarded()) return fail("not a JSON file");
    if (!doc.is_object()) return fail("not a stack report (a JSON object is expected)");
    auto format = doc.find("format");
    if (format == doc.end() || *format != kFormat) return fail(std::string("not a stack report of format ") + kFormat);
    auto digest = doc.find("elf_fnv1a64");
    if (digest == doc.end() || !digest->is_string()) return fail("no digest of the ELF file");
    std::string elf_digest = file_fnv1a64(elf_path);
    if (elf_digest.empty()) return fail("cannot read the image " + elf_path);
    if (digest->get<std::string>() != elf_digest)
        return fail("made for another build of the image (rebuild it with make target)");
    auto goal = doc.find("goal");
    if (goal == doc.end() || !goal->is_number() || !(goal->get<double>() > 0.0 && goal->get<double>() <= 1.0))
        return fail("the goal must be a share of the stack, above 0 and at most 1");
    r.goal = goal->get<double>();
    auto threads = doc.find("threads");
    if (threads == doc.end() || !threads->is_array()) return fail("no list of threads");
    std::string problem;
    for (size_t i = 0; i < threads->size(); ++i) {
        StaticStack f;
        if (!read_figure((*threads)[i], true, &f, &problem, "thread " + std::to_string(i))) return fail(problem);
        r.threads.push_back(f);
    }
    auto interrupts = doc.find("interrupts");
    if (interrupts != doc.end() && !interrupts->is_null()) {
        StaticStack f;
        if (!read_figure(*interrupts, false, &f, &problem, "the interrupt stack")) return fail(problem);
        r.interrupts = f;
    }
    return r;
}

StackVerdict stack_verdict(const ThreadStats &thread, const StaticStack *figure, double goal) {
    if (!figure || figure->stack != thread.stack_size) return StackVerdict::kUnknown;
    if (figure->bounded && thread.stack_used > figure->worst) return StackVerdict::kAboveStatic;
    if (figure->worst > goal * static_cast<double>(figure->stack)) return StackVerdict::kOverGoal;
    return StackVerdict::kWithin;
}

std::string stack_table(const std::vector<ThreadStats> &threads, const StackReport &report) {
    std::string out;
    if (threads.empty()) return out;
    out += "threads (stack in chip RAM: used = high-water mark from the kernel's fill pattern; static = the chip "
           "build's worst case";
    if (report.usable())
        out += ", " + report.path + "; free = stack - static):\n";
    else
        out += "):\nstatic: unknown: " + report.problem + "\n";
    const int goal_pct = static_cast<int>(report.goal * 100.0 + 0.5);
    char line[256];
    for (const ThreadStats &t : threads) {
        const StaticStack *f = report.find(t);
        std::string priority = t.context < 0 ? " -" : "";
        if (priority.empty()) {
            std::snprintf(line, sizeof line, "%2u", t.priority);
            priority = line;
        }
        std::snprintf(line, sizeof line, "  %-16s priority %s  stack %5zu  used %5zu", t.name.c_str(), priority.c_str(),
                      t.stack_size, t.stack_used);
        out += line;
        if (!report.usable()) {
            out += "  static unknown\n";
            continue;
        }
        if (!f) {
            out += "  static unknown (not in the report)\n";
            continue;
        }
        if (f->stack != t.stack_size) {
            out += "  static unknown (the report assumed a " + std::to_string(f->stack) + "-byte stack)\n";
            continue;
        }
        std::snprintf(line, sizeof line, "  static %6s  free %5lld", figure_text(*f).c_str(),
                      static_cast<long long>(f->stack) - static_cast<long long>(f->worst));
        out += line;
        switch (stack_verdict(t, f, report.goal)) {
        case StackVerdict::kAboveStatic:
            out += "  !! used above the static worst case: the analysis missed a path";
            break;
        case StackVerdict::kOverGoal:
            out += "  !! static worst case over " + std::to_string(goal_pct) + " % of the stack";
            break;
        default:
            break;
        }
        out += "\n";
    }
    return out;
}

}  // namespace tesmar::sim
