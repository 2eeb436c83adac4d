#include "board_view.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "devices/plc_modem.h"
#include "plc_protocol.h"
#include "trace/board_trace.h"

namespace tesmar::web {

namespace {

constexpr int kRf0 = 0, kRf1 = 1, kRb3 = 3, kRb4 = 4;
// The registers a request can reach: the communicator refuses a request whose
// first register plus count reaches its limit (43 words, 34 bits).
constexpr unsigned kWordRegisters = 42, kBitRegisters = 33;
constexpr size_t kMaxEdges = 200000;          // per signal between two updates
constexpr size_t kMaxInput = 256;             // bytes per input command
constexpr uint64_t kTickNs = 2'000'000, kSecondNs = 1'000'000'000;
constexpr uint64_t kPollNs = 500'000'000;     // register table refresh, board time
constexpr size_t kMaxFrames = 40;

std::vector<std::string> split(const std::string &line) {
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

std::string number(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

}  // namespace

std::string json_string(const std::string &bytes) {
    // Bytes are ISO 8859-1 characters: each becomes the code point of the
    // same value, so the page shows "ú" for 0xFA.
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string to_hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

const std::vector<BoardView::FaultSwitch> &BoardView::fault_switches() {
    static const std::vector<FaultSwitch> switches = {
        {"eeprom-absent", "EEPROM absent from the bus", false, true},
        {"eeprom-silent", "EEPROM never acknowledges", false, true},
        {"rtc-absent", "clock chip absent from the bus", false, true},
        {"scl-stuck", "a device holds SCL low", false, true},
        {"rs485-no-echo", "RS-485 transceiver gives no echo", false, true},
        {"watchdog-starve", "root thread stops running (until the next reset)", false, false},
        {"modem-silent", "modem hears and says nothing", true, true},
        {"modem-corrupt", "frames to the board with a wrong checksum", true, true},
        {"modem-errors", "modem reports carry the error byte", true, true},
    };
    return switches;
}

BoardView::BoardView(sim::Board &board, Setup setup) : board_(board), setup_(std::move(setup)) {
    realtime_ = setup_.realtime;
    board.power_on();
    sim::Chip &chip = board.chip;
    const auto &names = sim::BoardTrace::signal_names();
    edges_.resize(names.size());
    strip_.resize(names.size());
    levels_.assign(names.size(), true);
    auto index = [&names](const char *name) {
        return static_cast<int>(std::find(names.begin(), names.end(), name) - names.begin());
    };
    auto serial = [this, &index](const char *name, sim::SerialSignal &line) {
        int id = index(name);
        levels_[id] = line.level();
        subscriptions_.push_back(line.listen([this, id](bool level, sim::Cycles when) { record(id, level, when); }));
    };
    serial("U1TX", chip.uart1.tx());
    serial("U1RX", chip.uart1.rx());
    serial("U2TX", chip.uart2.tx());
    serial("U2RX", chip.uart2.rx());
    u2tx_ = index("U2TX");
    u2rx_ = index("U2RX");
    int rf0 = index("RF0"), rf1 = index("RF1"), rb3 = index("RB3"), rb4 = index("RB4");
    int scl = index("SCL"), sda = index("SDA");
    levels_[rf0] = chip.portf.pin(kRf0);
    levels_[rf1] = chip.portf.pin(kRf1);
    levels_[rb3] = chip.portb.pin(kRb3);
    levels_[rb4] = chip.portb.pin(kRb4);
    levels_[scl] = board.i2c.bus().scl();
    levels_[sda] = board.i2c.bus().sda();
    subscriptions_.push_back(chip.portb.observe([this, rb3, rb4](int pin, bool level, sim::Cycles when) {
        if (pin == kRb3) record(rb3, level, when);
        if (pin == kRb4) record(rb4, level, when);
    }));
    subscriptions_.push_back(chip.portf.observe([this, rf0, rf1](int pin, bool level, sim::Cycles when) {
        if (pin == kRf0) record(rf0, level, when);
        if (pin == kRf1) record(rf1, level, when);
    }));
    subscriptions_.push_back(board.i2c.bus().observe([this, scl, sda](bool scl_level, bool sda_level, sim::Cycles when) {
        record(scl, scl_level, when);
        record(sda, sda_level, when);
    }));
    for (int p = 1; p <= 2; ++p) {
        if (p == 2 && setup_.modem) continue;
        subscriptions_.push_back(board.serial.far_end(p).observe_chars([this, p](const sim::SerialEndpoint::Heard &h) {
            std::string &history = port_history_[p];
            if (history.size() >= 2 * kHistoryBytes) history.erase(0, history.size() - kHistoryBytes);
            history += static_cast<char>(h.value);
            std::string &out = port_out_[p];
            if (out.size() >= kMaxBytesPerUpdate) {
                ++port_dropped_[p];
                return;
            }
            out += static_cast<char>(h.value);
        }));
    }
    for (const FaultSwitch &f : fault_switches())
        if (!f.needs_modem || setup_.modem) faults_[f.name] = false;
    for (const std::string &name : setup_.active_faults)
        if (faults_.count(name)) faults_[name] = true;
    log_seen_ = board.log().total();   // earlier entries reach a page with its hello
    for (const sim::LogEntry &entry : board.log().entries()) keep_log_entry(entry);
}

void BoardView::keep_log_entry(const sim::LogEntry &entry) {
    const bool byte = entry.source.rfind("uart", 0) == 0 && (entry.text.rfind("tx ", 0) == 0 || entry.text.rfind("rx ", 0) == 0);
    std::deque<KeptEntry> &kept = byte ? kept_bytes_ : kept_events_;
    kept.push_back({kept_order_++, entry});
    if (kept.size() > (byte ? kKeptByteEntries : kKeptEvents)) kept.pop_front();
}

void BoardView::record(int signal, bool level, sim::Cycles at) {
    if (levels_[signal] == level) return;
    levels_[signal] = level;
    if (setup_.modem && (signal == u2tx_ || signal == u2rx_)) decode_edge(signal == u2tx_ ? 0 : 1, level, at);
    std::vector<Edge> &e = edges_[signal];
    if (e.size() >= kMaxEdges) {
        // Keep the newest half: older edges have left the strip anyway.
        e.erase(e.begin(), e.begin() + static_cast<long>(e.size() / 2));
    }
    e.push_back({at, level});
}

void BoardView::decode_edge(int line, bool level, sim::Cycles at) {
    LineDecoder &d = decoders_[line];
    sim::Cycles bit = board_.chip.uart2.bit_cycles();
    if (d.in_char && at >= d.start + 10 * bit - bit / 2) finish_char(line);
    if (!d.in_char) {
        if (level) return;                 // only a falling edge starts a character
        d.in_char = true;
        d.start = at;
        d.edges.clear();
    }
    d.edges.push_back({at, level});
}

void BoardView::finish_char(int line) {
    LineDecoder &d = decoders_[line];
    d.in_char = false;
    sim::Cycles bit = board_.chip.uart2.bit_cycles();
    // Sample the middle of each data bit, LSB first (8N1).
    uint8_t byte = 0;
    for (int i = 0; i < 8; ++i) {
        sim::Cycles t = d.start + bit * static_cast<sim::Cycles>(i + 1) + bit / 2;
        bool level = false;
        for (const Edge &e : d.edges)
            if (e.at <= t) level = e.level;
        if (level) byte = static_cast<uint8_t>(byte | (1u << i));
    }
    frame_byte(line, byte);
}

void BoardView::frame_byte(int line, uint8_t byte) {
    LineDecoder &d = decoders_[line];
    if (d.frame.empty() && byte != 0xCA) return;   // hunting for a start byte
    d.frame.push_back(byte);
    if (d.frame.size() == 3) d.need = 4 + (d.frame[1] | (d.frame[2] << 8));
    if (d.frame.size() < 3 || d.frame.size() < d.need) {
        if (d.frame.size() > 300) d.frame.clear();
        return;
    }
    std::vector<uint8_t> f;
    f.swap(d.frame);
    std::string checksum = sim::PlcModem::checksum(std::vector<uint8_t>(f.begin(), f.end() - 1)) == f.back() ? "good" : "bad";
    uint8_t type = f.size() > 4 ? f[4] : 0xFF;
    std::string what, message;
    plc::Bytes m;
    if (type == 0x68 && f.size() > 27) {
        what = "data frame";
        m.assign(f.begin() + 26, f.end() - 1);
    } else if (type == 0x60 && f.size() > 17) {
        what = "answer frame";
        m.assign(f.begin() + 16, f.end() - 1);
    } else if (type == 0x60) {
        what = f.size() > 7 ? std::string("modem report") + (f[7] ? " (error)" : "") : "modem report";
    } else if (type == 0x00) {
        what = "NOP frame";
    } else {
        char buf[32];
        std::snprintf(buf, sizeof buf, "frame of type 0x%02x", type);
        what = buf;
    }
    if (m.size() >= 6) {
        static const char *const names[] = {"identify", "write bits", "read bits", "write words", "read words"};
        unsigned command = m[0] & 0x3F;
        bool answer = m[0] & 0x80, error = (m[0] & 0xC0) == 0xC0;
        message = std::string(command < 5 ? names[command] : "command " + std::to_string(command)) +
                  (error ? " error: " + plc::error_name(m.size() > 6 ? m[6] : 0) : answer ? " answer" : " request") +
                  ", device " + std::to_string(m[1] << 8 | m[2]) + ", tag " + std::to_string(m[3] << 8 | m[4]) + ", " +
                  std::to_string(m[5]) + " data bytes";
        if (!answer && m.size() >= 8 && command >= 1) message += ", from " + std::to_string(m[6]) + " count " + std::to_string(m[7]);
    }
    if (frames_.size() >= kMaxFrames) {
        frames_.pop_front();
        ++frames_dropped_;
    }
    std::string hex = to_hex(std::string(f.begin(), f.end()));
    if (hex.size() > 96) hex = hex.substr(0, 96) + "...";
    frames_.push_back("{\"t\":" + json_string(board_.log().board_time(board_.engine.now())) + ",\"dir\":" +
                      json_string(line == 0 ? "from" : "to") + ",\"what\":" + json_string(what) +
                      ",\"length\":" + std::to_string(f.size()) + ",\"checksum\":" + json_string(checksum) +
                      ",\"message\":" + json_string(message) + ",\"hex\":" + json_string(hex) + "}");
}

void BoardView::note(const std::string &text) { board_.log().add(board_.engine.now(), "page", text); }

sim::Cycles BoardView::allowed(sim::Cycles proposed) {
    sim::Engine &e = board_.engine;
    poll_registers();
    for (int p = 1; p <= 2; ++p)
        if (!held_input_[p].empty() && board_.serial.board_receives(p)) {
            board_.serial.far_end(p).send(held_input_[p], e.now());
            held_input_[p].clear();
        }
    if (!paused_) return proposed;
    if (step_until_ > e.now()) return std::min(proposed, step_until_);
    return e.now();
}

std::string BoardView::apply(const std::string &line) {
    if (line.size() > 1024) return "command too long";
    std::vector<std::string> w = split(line);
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
        if (port == 2 && setup_.modem) return "input: port 2 carries the modem; use the register table";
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
        board_.serial.far_end(port).send(bytes, e.now());
        return {};
    }
    if (cmd == "fault") {
        if (auto bad = arity(3, "fault NAME on|off"); !bad.empty()) return bad;
        if (w[2] != "on" && w[2] != "off") return "fault: say on or off, not '" + w[2] + "'";
        return set_fault(w[1], w[2] == "on");
    }
    if (cmd == "reset" || cmd == "power-cycle") {
        if (auto bad = arity(1, cmd.c_str()); !bad.empty()) return bad;
        note(cmd == "reset" ? "reset button" : "power cycle");
        e.request_reset(cmd == "reset" ? "reset button" : "power cycle");
        // Faults that last until the next reset end with it.
        faults_["watchdog-starve"] = false;
        return {};
    }
    if (cmd == "pause" || cmd == "run") {
        if (auto bad = arity(1, cmd.c_str()); !bad.empty()) return bad;
        paused_ = cmd == "pause";
        step_until_ = 0;
        return {};
    }
    if (cmd == "step") {
        if (auto bad = arity(2, "step tick|second"); !bad.empty()) return bad;
        if (w[1] != "tick" && w[1] != "second") return "step: tick or second, not '" + w[1] + "'";
        if (!paused_) return "step: pause the board first";
        if (step_until_ > e.now()) return "step: a step is still running";
        // A tick is Timer 1's period as the firmware set it (the kernel counts
        // it as 2 ms); before the timer runs, 2 ms.
        sim::Cycles tick = board_.chip.timer1.period_cycles();
        if (tick == 0) tick = e.from_ns(kTickNs);
        step_until_ = e.now() + (w[1] == "tick" ? tick : e.from_ns(kSecondNs));
        return {};
    }
    if (cmd == "speed") {
        if (auto bad = arity(2, "speed realtime|max"); !bad.empty()) return bad;
        if (w[1] != "realtime" && w[1] != "max") return "speed: realtime or max, not '" + w[1] + "'";
        realtime_ = w[1] == "realtime";
        return {};
    }
    if (cmd == "registers" || cmd == "write-word" || cmd == "write-bit") {
        if (!setup_.modem) return cmd + ": needs the communicator image with its modem (--image communicator --modem tcp:PORT)";
        if (cmd == "registers") {
            if (auto bad = arity(2, "registers on|off"); !bad.empty()) return bad;
            if (w[1] != "on" && w[1] != "off") return "registers: on or off, not '" + w[1] + "'";
            poll_registers_ = w[1] == "on";
            next_poll_ = e.now();
            return {};
        }
        unsigned long reg = 0, value = 0;
        bool words = cmd == "write-word";
        if (auto bad = arity(3, words ? "write-word REG VALUE" : "write-bit BIT 0|1"); !bad.empty()) return bad;
        if (!parse_uint(w[1], (words ? kWordRegisters : kBitRegisters) - 1, &reg))
            return cmd + ": register '" + w[1] + "' is not in 0.." + std::to_string((words ? kWordRegisters : kBitRegisters) - 1);
        if (!parse_uint(w[2], words ? 65535 : 1, &value))
            return cmd + ": value '" + w[2] + "' is not in 0.." + (words ? "65535" : "1");
        uint16_t tag = tag_++;
        plc::Bytes request = words ? plc::write_words_request(static_cast<uint8_t>(reg), {static_cast<uint16_t>(value)}, tag)
                                   : plc::write_bits_request(static_cast<uint8_t>(reg), {value != 0}, tag);
        note(cmd + " " + w[1] + " " + w[2]);
        setup_.modem->submit(request, [this, request](const plc::Bytes &answer) {
            plc::Answer a = plc::parse_answer(answer, request);
            register_error_ = a.ok ? "" : !a.problem.empty() ? a.problem : plc::error_name(a.error);
            next_poll_ = board_.engine.now();
        });
        return {};
    }
    return "unknown command '" + cmd + "'";
}

std::string BoardView::set_fault(const std::string &name, bool on) {
    auto it = faults_.find(name);
    if (it == faults_.end()) {
        for (const FaultSwitch &f : fault_switches())
            if (name == f.name) return "fault " + name + " needs the modem (--image communicator --modem tcp:PORT)";
        return "unknown fault '" + name + "'";
    }
    if (it->second == on) return "fault " + name + " is already " + (on ? "on" : "off");
    sim::I2cParts &i2c = board_.i2c;
    if (name == "eeprom-absent") i2c.set_eeprom_absent(on);
    else if (name == "eeprom-silent") i2c.set_eeprom_silent(on);
    else if (name == "rtc-absent") i2c.set_clock_absent(on);
    else if (name == "rs485-no-echo") board_.serial.rs485.set_echo_missing(on);
    else if (name == "scl-stuck") {
        if (on) i2c.hold_scl_low(board_.engine.now(), sim::kNever);
        else i2c.bus().hold_scl(false);
    } else if (name == "watchdog-starve") {
        if (!on) return "watchdog-starve lasts until the next reset: press reset or power-cycle";
        board_.engine.hang_thread("Main", board_.engine.now());
    } else if (name == "modem-silent") setup_.modem->silent = on;
    else if (name == "modem-corrupt") setup_.modem->corrupt = on;
    else if (name == "modem-errors") setup_.modem->error_reports = on;
    note("fault " + name + (on ? " on" : " off"));
    it->second = on;
    return {};
}

void BoardView::poll_registers() {
    sim::Engine &e = board_.engine;
    if (!setup_.modem || !poll_registers_ || request_out_ || e.now() < next_poll_) return;
    // Requests before the board's receiver runs are held back by the modem
    // bridge; the table waits for the same moment.
    if (e.now() < e.from_ns(500'000'000)) return;
    request_out_ = true;
    next_poll_ = e.now() + e.from_ns(kPollNs);
    uint16_t tag_words = tag_++, tag_bits = tag_++;
    plc::Bytes words = plc::read_words_request(0, kWordRegisters, tag_words);
    plc::Bytes bits = plc::read_bits_request(0, kBitRegisters, tag_bits);
    setup_.modem->submit(words, [this, words](const plc::Bytes &answer) {
        plc::Answer a = plc::parse_answer(answer, words);
        if (a.ok) words_ = a.words;
        else register_error_ = !a.problem.empty() ? a.problem : plc::error_name(a.error);
    });
    setup_.modem->submit(bits, [this, bits](const plc::Bytes &answer) {
        plc::Answer a = plc::parse_answer(answer, bits);
        if (a.ok) {
            bits_ = a.bits;
            register_error_.clear();
        } else {
            register_error_ = !a.problem.empty() ? a.problem : plc::error_name(a.error);
        }
        request_out_ = false;
    });
    // A request the board never answers is dropped by the modem after its
    // give-up time; poll again after that.
    e.at(e.now() + e.from_ns(setup_.modem->give_up_ns * 2 + kPollNs), [this] { request_out_ = false; });
}

std::string BoardView::hello_json() const {
    std::string out = "{\"type\":\"hello\",\"image\":" + json_string(setup_.image);
    out += ",\"window\":" + number(kWindowSeconds, 1);
    out += ",\"modem\":" + std::string(setup_.modem ? "true" : "false");
    out += ",\"words\":" + std::to_string(kWordRegisters) + ",\"bits\":" + std::to_string(kBitRegisters);
    out += ",\"signals\":[";
    const auto &names = sim::BoardTrace::signal_names();
    for (size_t i = 0; i < names.size(); ++i) out += (i ? "," : "") + json_string(names[i]);
    out += "],\"faults\":[";
    bool first = true;
    for (const FaultSwitch &f : fault_switches()) {
        if (f.needs_modem && !setup_.modem) continue;
        out += first ? "" : ",";
        first = false;
        out += "{\"name\":" + json_string(f.name) + ",\"what\":" + json_string(f.what) +
               ",\"off\":" + (f.can_switch_off ? "true" : "false") + "}";
    }
    out += "]";
    for (int p = 1; p <= 2; ++p) {
        const std::string &h = port_history_[p];
        size_t from = h.size() > kHistoryBytes ? h.size() - kHistoryBytes : 0;
        // Bytes already in the history but not yet in an update come with the next update.
        size_t to = h.size() - std::min(h.size() - from, port_out_[p].size());
        out += ",\"history" + std::to_string(p) + "\":" + json_string(h.substr(from, to - from));
    }
    std::string mem(sim::Eeprom::kSize, '\0');
    for (unsigned a = 0; a < sim::Eeprom::kSize; ++a) mem[a] = static_cast<char>(board_.i2c.eeprom().at(a));
    out += ",\"eeprom\":\"" + to_hex(mem) + "\"";
    // The strip as the updates so far drew it.
    out += ",\"strip\":[";
    for (size_t s = 0; s < strip_.size(); ++s) {
        out += s ? ",[" : "[";
        for (size_t i = 0; i < strip_[s].size(); ++i)
            out += (i ? "," : "") + number(board_.engine.to_seconds(strip_[s][i].at), 6) + (strip_[s][i].level ? ",1" : ",0");
        out += "]";
    }
    out += "]";
    // The log entries kept so far, in order (the next update brings the rest).
    const sim::EventLog &log = board_.log();
    out += ",\"log\":[";
    auto event = kept_events_.begin(), byte = kept_bytes_.begin();
    for (bool first = true; event != kept_events_.end() || byte != kept_bytes_.end(); first = false) {
        bool take_event = byte == kept_bytes_.end() || (event != kept_events_.end() && event->order < byte->order);
        const sim::LogEntry &entry = (take_event ? event++ : byte++)->entry;
        out += first ? "" : ",";
        out += "[" + json_string(log.board_time(entry.cycles)) + "," + json_string(entry.source) + "," + json_string(entry.text) + "]";
    }
    return out + "]}";
}

std::string BoardView::update_json(double speed) {
    sim::Engine &e = board_.engine;
    sim::Cycles now = e.now();
    std::string out = "{\"type\":\"update\",\"t\":" + number(e.to_seconds(now), 6);
    out += ",\"speed\":" + number(speed, 2);
    out += std::string(",\"paused\":") + (paused() ? "true" : "false");
    out += std::string(",\"realtime\":") + (realtime_ ? "true" : "false");
    out += ",\"boots\":" + std::to_string(e.boots());
    out += ",\"levels\":[";
    for (size_t i = 0; i < levels_.size(); ++i) out += (i ? "," : "") + std::string(levels_[i] ? "1" : "0");
    out += "]";
    // Edges inside the strip's window, thinned to about one per 2 ms per
    // signal: first and last edge of each bucket, so activity still shows.
    sim::Cycles window = e.from_ns(static_cast<uint64_t>(kWindowSeconds * 1e9));
    sim::Cycles from = now > window ? now - window : 0;
    sim::Cycles bucket = e.from_ns(2'000'000);
    out += ",\"edges\":[";
    for (size_t s = 0; s < edges_.size(); ++s) {
        out += s ? ",[" : "[";
        bool first = true;
        const std::vector<Edge> &list = edges_[s];
        auto start = std::lower_bound(list.begin(), list.end(), from, [](const Edge &x, sim::Cycles t) { return x.at < t; });
        for (auto it = start; it != list.end(); ++it) {
            auto next = it + 1;
            bool last_in_bucket = next == list.end() || next->at / bucket != it->at / bucket;
            bool first_in_bucket = it == start || (it - 1)->at / bucket != it->at / bucket;
            if (!first_in_bucket && !last_in_bucket) continue;
            out += first ? "" : ",";
            first = false;
            out += number(e.to_seconds(it->at), 6) + (it->level ? ",1" : ",0");
            strip_[s].push_back(*it);
        }
        out += "]";
        edges_[s].clear();
        auto kept = std::lower_bound(strip_[s].begin(), strip_[s].end(), from,
                                     [](const Edge &x, sim::Cycles t) { return x.at < t; });
        strip_[s].erase(strip_[s].begin(), kept);
    }
    out += "]";
    for (int p = 1; p <= 2; ++p) {
        if (!port_out_[p].empty()) out += ",\"port" + std::to_string(p) + "\":" + json_string(port_out_[p]);
        if (port_dropped_[p]) out += ",\"dropped" + std::to_string(p) + "\":" + std::to_string(port_dropped_[p]);
        port_out_[p].clear();
        port_dropped_[p] = 0;
    }
    // Event log entries since the last update (the newest ones when many).
    const sim::EventLog &log = board_.log();
    uint64_t fresh = log.total() - log_seen_;
    log_seen_ = log.total();
    size_t take = static_cast<size_t>(std::min<uint64_t>({fresh, log.entries().size(), kMaxLogPerUpdate}));
    if (take) {
        out += ",\"log\":[";
        for (size_t i = log.entries().size() - take; i < log.entries().size(); ++i) {
            const sim::LogEntry &entry = log.entries()[i];
            keep_log_entry(entry);
            out += (i + take == log.entries().size() ? "" : ",");
            out += "[" + json_string(log.board_time(entry.cycles)) + "," + json_string(entry.source) + "," + json_string(entry.text) + "]";
        }
        out += "]";
        if (fresh > take) out += ",\"log_skipped\":" + std::to_string(fresh - take);
    }
    // The EEPROM, whole, when any byte changed.
    sim::Eeprom &eeprom = board_.i2c.eeprom();
    std::string mem(sim::Eeprom::kSize, '\0');
    for (unsigned a = 0; a < sim::Eeprom::kSize; ++a) mem[a] = static_cast<char>(eeprom.at(a));
    if (first_update_ || std::string(eeprom_seen_.begin(), eeprom_seen_.end()) != mem) {
        out += ",\"eeprom\":\"" + to_hex(mem) + "\"";
        eeprom_seen_.assign(mem.begin(), mem.end());
    }
    out += std::string(",\"eeprom_busy\":") + (eeprom.in_write_cycle() ? "true" : "false");
    sim::RealTimeClock &rtc = board_.i2c.clock();
    std::string regs;
    for (unsigned r = 0; r < 7; ++r) regs += static_cast<char>(rtc.reg(r));
    out += ",\"rtc\":\"" + to_hex(regs) + "\"";
    out += ",\"faults\":{";
    bool first = true;
    for (const auto &[name, on] : faults_) {
        out += first ? "" : ",";
        first = false;
        out += json_string(name) + (on ? ":true" : ":false");
    }
    out += "}";
    if (setup_.modem) {
        // A character whose stop bit has passed is complete even if no edge follows.
        for (int line = 0; line < 2; ++line)
            if (decoders_[line].in_char && now >= decoders_[line].start + 10 * board_.chip.uart2.bit_cycles()) finish_char(line);
        out += std::string(",\"registers\":{\"polling\":") + (poll_registers_ ? "true" : "false") + ",\"words\":[";
        for (size_t i = 0; i < words_.size(); ++i) out += (i ? "," : "") + std::to_string(words_[i]);
        out += "],\"bits\":[";
        for (size_t i = 0; i < bits_.size(); ++i) out += (i ? "," : "") + std::string(bits_[i] ? "1" : "0");
        out += "],\"error\":" + json_string(register_error_) + "}";
        if (!frames_.empty()) {
            out += ",\"frames\":[";
            for (size_t i = 0; i < frames_.size(); ++i) out += (i ? "," : "") + frames_[i];
            out += "]";
            frames_.clear();
        }
    }
    first_update_ = false;
    return out + "}";
}

}  // namespace tesmar::web
