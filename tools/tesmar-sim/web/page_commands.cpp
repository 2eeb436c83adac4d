// The page's commands (see board_view.h): each is checked whole before it
// acts, so a refused one changes nothing.
#include <cstdlib>

#include "board_view.h"

namespace tesmar::web {

namespace {

constexpr size_t kMaxInput = 256;             // bytes per input command
constexpr uint64_t kTickNs = 2'000'000, kSecondNs = 1'000'000'000;

bool parse_uint(const std::string &text, unsigned long max, unsigned long *value) {
    if (text.empty() || text.size() > 10) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
    if (v > max) return false;
    *value = v;
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string BoardView::apply(const std::string &line) {
    if (line.size() > 1024) return "command too long";
    std::vector<std::string> w = command_words(line);
    if (w.empty()) return "empty command";
    const std::string &cmd = w[0];
    sim::Engine &e = board_.engine;
    auto arity = [&](size_t n, const char *usage) -> std::string {
        return w.size() == n ? std::string() : std::string("usage: ") + usage;
    };
    if (cmd == "input") {
        if (auto bad = arity(3, "input PORT HEX"); !bad.empty()) return bad;
        if (w[1] != "1" && w[1] != "2") return "input: the port is 1 or 2, not '" + w[1] + "'";
        int port = w[1][0] - '0';
        if (port == 2 && modem()) return "input: port 2 carries the modem; use the register table";
        const std::string &hex = w[2];
        if (hex.size() % 2 || hex.size() / 2 > kMaxInput) return "input: 1 to 256 bytes as hex digits";
        std::string bytes;
        for (size_t i = 0; i < hex.size(); i += 2) {
            int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
            if (hi < 0 || lo < 0) return "input: '" + hex + "' is not hex";
            bytes += static_cast<char>(hi * 16 + lo);
        }
        // Typed before the firmware has switched the UART on: it waits for that.
        if (!held_input_[port].empty() || !board_.serial.board_receives(port)) {
            if (held_input_[port].size() + bytes.size() > kMaxHeldInput)
                return "input: port " + w[1] + " is not receiving yet, and " + std::to_string(held_input_[port].size()) +
                       " bytes wait for it already";
            held_input_[port] += bytes;
            return {};
        }
        setup_.inputs->send(port, bytes);
        return {};
    }
    if (cmd == "fault") {
        if (auto bad = arity(3, "fault NAME on|off"); !bad.empty()) return bad;
        if (w[2] != "on" && w[2] != "off") return "fault: say on or off, not '" + w[2] + "'";
        return set_fault(w[1], w[2] == "on");
    }
    if (cmd == "reset" || cmd == "power-cycle") {
        if (auto bad = arity(1, cmd.c_str()); !bad.empty()) return bad;
        if (e.powered_down()) return cmd + ": the board is off; it powers up by itself";
        if (cmd == "reset") {
            note("reset button");
            setup_.inputs->reset("reset button");
        } else {
            note("power cycle");
            setup_.inputs->power_cut(e.from_ns(cli::kPowerCutDefaultNs));
        }
        // Faults that last until the next reset end with it.
        for (const cli::FaultKind &f : cli::fault_kinds())
            if (f.ends_with_reset && faults_.count(f.name)) faults_[f.name] = false;
        return {};
    }
    if (RunControl::is_command(cmd)) {
        // A tick is Timer 1's period as the firmware set it (the kernel counts
        // it as 2 ms); before the timer runs, 2 ms.
        sim::Cycles tick = board_.chip.timer1.period_cycles();
        if (tick == 0) tick = e.from_ns(kTickNs);
        return run_.apply(w, e.now(), tick, e.from_ns(kSecondNs));
    }
    if (cmd == "registers" || cmd == "write-word" || cmd == "write-bit") {
        if (!modem()) return cmd + ": needs the communicator image with its modem (--image communicator --modem tcp:PORT)";
        if (cmd == "registers") {
            if (auto bad = arity(2, "registers on|off"); !bad.empty()) return bad;
            if (w[1] != "on" && w[1] != "off") return "registers: on or off, not '" + w[1] + "'";
            registers_->set_polling(w[1] == "on");
            return {};
        }
        unsigned long reg = 0, value = 0;
        const bool words = cmd == "write-word";
        const unsigned registers = words ? RegisterPoller::kWordRegisters : RegisterPoller::kBitRegisters;
        if (auto bad = arity(3, words ? "write-word REG VALUE" : "write-bit BIT 0|1"); !bad.empty()) return bad;
        if (!parse_uint(w[1], registers - 1, &reg))
            return cmd + ": register '" + w[1] + "' is not in 0.." + std::to_string(registers - 1);
        if (!parse_uint(w[2], words ? 65535 : 1, &value))
            return cmd + ": value '" + w[2] + "' is not in 0.." + (words ? "65535" : "1");
        if (std::string why = registers_->write(words, static_cast<unsigned>(reg), static_cast<unsigned>(value)); !why.empty())
            return cmd + ": " + why;
        note(cmd + " " + w[1] + " " + w[2]);
        return {};
    }
    return "unknown command '" + cmd + "'";
}

std::string BoardView::set_fault(const std::string &name, bool on) {
    const cli::FaultKind *kind = cli::find_fault(name);
    if (!kind) return "unknown fault '" + name + "'";
    if (std::string why = cli::fault_refusal(*kind, modem(), setup_.root_thread); !why.empty()) {
        if (kind->needs == cli::FaultKind::kModem) return "fault " + name + " needs the modem (--image communicator --modem tcp:PORT)";
        return why;
    }
    bool &state = faults_[name];
    if (state == on) return "fault " + name + " is already " + (on ? "on" : "off");
    if (std::string why = cli::fault_switch_refusal(*kind, on, modem(), setup_.root_thread, board_.engine.powered_down());
        !why.empty())
        return why;
    setup_.inputs->enter(sim::Input{0, sim::Input::kFault, on ? 1u : 0u, name, {}});
    note("fault " + name + (on ? " on" : " off"));
    // A fault that ends by itself (a power cut) shows as a moment, not a state.
    state = on && (kind->can_switch_off || kind->ends_with_reset);
    if (on && kind->ends_with_reset) on_since_boot_[name] = board_.engine.boots();
    return {};
}

}  // namespace tesmar::web
