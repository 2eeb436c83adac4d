#include "gdb_monitor.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "options.h"

namespace tesmar::cli {

namespace {

constexpr size_t kDefaultLogLines = 20, kMaxLogLines = 1000;
constexpr unsigned long kMaxPowerCutMs = 60'000;
constexpr size_t kMaxSendBytes = 256;

const char kHelp[] =
    "monitor commands of the virtual board:\n"
    "  help                   this list\n"
    "  time                   board time\n"
    "  log [N]                the event log's last N lines (default 20, at most 1000)\n"
    "  fault NAME [on|off]    switch a fault now (default on); names as for --fault\n"
    "  reset                  reset the chip (as the reset button)\n"
    "  power-cut [MS]         cut the power for MS milliseconds (default 100)\n"
    "  send PORT TEXT         bytes into port 1 or 2 from its far end (C escapes: \\n \\xNN)\n"
    "While the chip is halted, what these start happens when it runs on.\n";

std::vector<std::string> split(const std::string &line, size_t max_words) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size() && out.size() + 1 < max_words) {
        while (i < line.size() && line[i] == ' ') ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ') ++j;
        if (j > i) out.push_back(line.substr(i, j - i));
        i = j;
    }
    while (i < line.size() && line[i] == ' ') ++i;
    if (i < line.size()) out.push_back(line.substr(i));
    return out;
}

bool parse_count(const std::string &text, unsigned long max, unsigned long *value) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    *value = std::strtoul(text.c_str(), nullptr, 10);
    return *value <= max;
}

MonitorOutcome refuse(const std::string &why) { return {why, false}; }

}  // namespace

MonitorOutcome run_monitor_command(const std::string &line, const FaultTarget &target, sim::BoardInputs *inputs,
                                   const std::string &no_changes) {
    sim::Board &board = target.board;
    sim::Engine &e = board.engine;
    const std::vector<std::string> w = split(line, 3);
    if (w.empty() || w[0] == "help") return {kHelp, true};
    const std::string &cmd = w[0];
    auto note = [&](const std::string &text) { e.log().add(e.now(), "gdb", "monitor: " + text); };
    if (cmd == "time") {
        if (w.size() != 1) return refuse("usage: monitor time");
        char text[96];
        std::snprintf(text, sizeof text, "board time %.6f s (%llu cycles)", e.to_seconds(e.now()),
                      static_cast<unsigned long long>(e.now()));
        return {text, true};
    }
    if (cmd == "log") {
        unsigned long n = kDefaultLogLines;
        if (w.size() > 2 || (w.size() == 2 && !parse_count(w[1], kMaxLogLines, &n)))
            return refuse("usage: monitor log [N], N from 0 to " + std::to_string(kMaxLogLines));
        const auto &entries = e.log().entries();
        std::string out;
        for (size_t i = entries.size() > n ? entries.size() - n : 0; i < entries.size(); ++i)
            out += e.log().format(entries[i]) + "\n";
        return {out.empty() ? "(the event log is empty)" : out, true};
    }
    if (!no_changes.empty() && (cmd == "fault" || cmd == "reset" || cmd == "power-cut" || cmd == "send"))
        return refuse(cmd + ": " + no_changes);
    if (cmd == "fault") {
        if (w.size() < 2) return refuse("usage: monitor fault NAME [on|off]; faults: " + fault_names());
        const std::vector<std::string> f = split(line, 4);
        if (f.size() > 3 || (f.size() == 3 && f[2] != "on" && f[2] != "off"))
            return refuse("usage: monitor fault NAME [on|off]");
        const FaultKind *kind = find_fault(f[1]);
        if (!kind) return refuse("unknown fault '" + f[1] + "'; faults: " + fault_names());
        const bool on = f.size() < 3 || f[2] == "on";
        if (std::string why = fault_switch_refusal(*kind, on, target.bridge != nullptr, target.root_thread,
                                                   e.powered_down());
            !why.empty())
            return refuse(why);
        if (inputs) inputs->enter(sim::Input{0, sim::Input::kFault, on ? 1u : 0u, kind->name, {}});
        else kind->set(target, on);
        note(std::string("fault ") + kind->name + (on ? " on" : " off"));
        return {std::string("fault ") + kind->name + (on ? " on" : " off"), true};
    }
    if (cmd == "reset") {
        if (w.size() != 1) return refuse("usage: monitor reset");
        if (e.powered_down()) return refuse("reset: the board is off; it powers up by itself");
        note("reset");
        if (inputs) inputs->reset("reset by the debugger");
        else e.request_reset("reset by the debugger");
        return {"the chip resets when it runs on", true};
    }
    if (cmd == "power-cut") {
        unsigned long ms = kPowerCutDefaultNs / 1'000'000;
        if (w.size() > 2 || (w.size() == 2 && (!parse_count(w[1], kMaxPowerCutMs, &ms) || ms == 0)))
            return refuse("usage: monitor power-cut [MS], MS from 1 to " + std::to_string(kMaxPowerCutMs));
        if (e.powered_down()) return refuse("power-cut: the board is off already");
        note("power cut for " + std::to_string(ms) + " ms");
        if (inputs) inputs->power_cut(e.from_ns(uint64_t{ms} * 1'000'000));
        else board.power_cut(e.now(), e.from_ns(uint64_t{ms} * 1'000'000));
        return {"power cut for " + std::to_string(ms) + " ms", true};
    }
    if (cmd == "send") {
        if (w.size() != 3) return refuse("usage: monitor send PORT TEXT");
        if (w[1] != "1" && w[1] != "2") return refuse("send: the port is 1 or 2, not '" + w[1] + "'");
        const int port = w[1][0] - '0';
        if (port == 2 && target.bridge) return refuse("send: port 2 carries the modem");
        std::string bytes;
        try {
            bytes = unescape(w[2]);
        } catch (const std::exception &ex) {
            return refuse(std::string("send: ") + ex.what());
        }
        if (bytes.size() > kMaxSendBytes) return refuse("send: at most " + std::to_string(kMaxSendBytes) + " bytes");
        if (inputs) inputs->send(port, bytes);
        else board.serial.far_end(port).send(bytes, e.now());
        note("send " + std::to_string(bytes.size()) + " bytes into port " + w[1]);
        return {std::to_string(bytes.size()) + " bytes into port " + w[1], true};
    }
    return refuse("unknown monitor command '" + cmd + "' (monitor help lists them)");
}

}  // namespace tesmar::cli
