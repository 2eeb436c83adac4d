#include "options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "faults.h"

namespace tesmar::cli {

uint64_t parse_duration_ns(const std::string &text) {
    size_t i = 0;
    while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) ++i;
    std::string number = text.substr(0, i), unit = text.substr(i);
    if (number.empty() || number == "." || std::count(number.begin(), number.end(), '.') > 1)
        throw std::invalid_argument("'" + text + "' is not a time (try 500ms, 10s, 2h)");
    double value = std::strtod(number.c_str(), nullptr);
    double scale;
    if (unit == "ns") scale = 1;
    else if (unit == "us") scale = 1e3;
    else if (unit == "ms") scale = 1e6;
    else if (unit == "s") scale = 1e9;
    else if (unit == "min" || unit == "m") scale = 60e9;
    else if (unit == "h") scale = 3600e9;
    else if (unit.empty()) throw std::invalid_argument("time '" + text + "' needs a unit (ns, us, ms, s, min, h)");
    else throw std::invalid_argument("time '" + text + "' has an unknown unit '" + unit + "'");
    double ns = value * scale;
    if (ns > 1e18) throw std::invalid_argument("time '" + text + "' is too long");
    return static_cast<uint64_t>(ns + 0.5);
}

PortConnection parse_port(const std::string &text) {
    if (text == "none") return {PortConnection::kNone, 0};
    if (text == "stdio") return {PortConnection::kStdio, 0};
    if (text == "pty") return {PortConnection::kPty, 0};
    if (text.rfind("tcp:", 0) == 0) {
        std::string n = text.substr(4);
        char *end = nullptr;
        long port = std::strtol(n.c_str(), &end, 10);
        if (n.empty() || *end || port < 1 || port > 65535)
            throw std::invalid_argument("'" + text + "': the TCP port must be a number from 1 to 65535");
        return {PortConnection::kTcp, static_cast<int>(port)};
    }
    throw std::invalid_argument("'" + text + "' is not a port connection (stdio, pty, tcp:PORT or none)");
}

std::string unescape(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i >= text.size()) throw std::invalid_argument("text ends inside an escape: '" + text + "'");
        switch (text[i]) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '0': out += '\0'; break;
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case '\'': out += '\''; break;
        case 'x': {
            auto hex = [&](size_t k) { return k < text.size() && std::isxdigit(static_cast<unsigned char>(text[k])); };
            if (!hex(i + 1)) throw std::invalid_argument("\\x needs hex digits in '" + text + "'");
            size_t len = hex(i + 2) ? 2 : 1;
            out += static_cast<char>(std::stoi(text.substr(i + 1, len), nullptr, 16));
            i += len;
            break;
        }
        default:
            throw std::invalid_argument(std::string("unknown escape \\") + text[i] + " in '" + text + "'");
        }
    }
    return out;
}

Injection parse_send(const std::string &text) {
    // PORT@TIME:TEXT
    size_t at = text.find('@'), colon = text.find(':', at == std::string::npos ? 0 : at);
    if (at == std::string::npos || colon == std::string::npos)
        throw std::invalid_argument("--send '" + text + "' must look like PORT@TIME:TEXT, e.g. 2@1s:hello\\r");
    Injection inj;
    std::string port = text.substr(0, at);
    if (port != "1" && port != "2") throw std::invalid_argument("--send '" + text + "': the port is 1 or 2");
    inj.port = port[0] - '0';
    inj.at_ns = parse_duration_ns(text.substr(at + 1, colon - at - 1));
    inj.bytes = unescape(text.substr(colon + 1));
    return inj;
}

Fault parse_fault(const std::string &text) {
    Fault f;
    size_t at = text.find('@');
    f.name = text.substr(0, at);
    if (!find_fault(f.name)) throw std::invalid_argument("unknown fault '" + f.name + "' (known: " + fault_names() + ")");
    if (at != std::string::npos) {
        std::string when = text.substr(at + 1);
        size_t plus = when.find('+');
        f.at_ns = parse_duration_ns(when.substr(0, plus));
        if (plus != std::string::npos) f.duration_ns = parse_duration_ns(when.substr(plus + 1));
    }
    return f;
}

void parse_web_address(const std::string &text, std::string *host, int *port) {
    parse_listen_address("--web", text, host, port);
}

void parse_listen_address(const std::string &option, const std::string &text, std::string *host, int *port) {
    std::string h = "127.0.0.1", p = text;
    size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        h = text.substr(0, colon);
        p = text.substr(colon + 1);
        if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
        if (h.empty() || h.find_first_of(" /?#@[]") != std::string::npos ||
            (h.find(':') != std::string::npos && text[0] != '['))
            throw std::invalid_argument(option + " '" + text + "': give [HOST:]PORT, e.g. 8080 or 127.0.0.1:8080 or [::1]:8080");
    }
    char *end = nullptr;
    long n = std::strtol(p.c_str(), &end, 10);
    if (p.empty() || *end || n < 0 || n > 65535)
        throw std::invalid_argument(option + " '" + text + "': the port must be a number from 0 to 65535");
    *host = h;
    *port = static_cast<int>(n);
}

std::string format_duration(double seconds) {
    char buf[64];
    if (seconds < 1) {
        std::snprintf(buf, sizeof buf, "%.3f ms", seconds * 1e3);
        return buf;
    }
    if (seconds < 120) {
        std::snprintf(buf, sizeof buf, "%.3f s", seconds);
        return buf;
    }
    // Round to tenths first, then split: 119.96 s is "2 min 0.0 s".
    auto tenths = static_cast<uint64_t>(seconds * 10 + 0.5);
    uint64_t minutes = tenths / 600, rest = tenths % 600;
    if (minutes < 60)
        std::snprintf(buf, sizeof buf, "%llu min %llu.%llu s", static_cast<unsigned long long>(minutes),
                      static_cast<unsigned long long>(rest / 10), static_cast<unsigned long long>(rest % 10));
    else
        std::snprintf(buf, sizeof buf, "%llu h %llu min %llu.%llu s", static_cast<unsigned long long>(minutes / 60),
                      static_cast<unsigned long long>(minutes % 60), static_cast<unsigned long long>(rest / 10),
                      static_cast<unsigned long long>(rest % 10));
    return buf;
}

std::string resolve_image(const std::string &name) {
    if (name.find('/') != std::string::npos) return name;
    std::error_code ec;
    if (std::filesystem::is_regular_file(name, ec)) return "./" + name;
    return name;
}

std::string default_eeprom_path() {
    const char *state = std::getenv("XDG_STATE_HOME");
    std::string dir;
    if (state && *state) dir = state;
    else if (const char *home = std::getenv("HOME"); home && *home) dir = std::string(home) + "/.local/state";
    else dir = ".";
    return dir + "/tesmar/eeprom.bin";
}

void take_recorded_options(Options &o, const std::vector<std::string> &recorded) {
    for (const std::string &text : recorded) {
        if (text.rfind("--send=", 0) == 0) o.sends.push_back(parse_send(text.substr(7)));
        else if (text.rfind("--fault=", 0) == 0) o.faults.push_back(parse_fault(text.substr(8)));
        else if (text == "--modem") o.modem = {PortConnection::kTcp, 0};
        else throw std::invalid_argument("the recording holds an option this tesmar-sim does not know: '" + text + "'");
    }
    o.board_options = recorded;
}

Options parse_options(int argc, char **argv) {
    Options o;
    CLI::App app{"tesmar-sim: boots a Tesmar firmware image on the virtual board"};
    app.set_version_flag("--version", "tesmar-sim 0.1");
    std::string for_text, speed_text = "auto", port1_text = "pty", port2_text = "stdio", modem_text;
    std::vector<std::string> send_texts, fault_texts;
    app.add_option("--image", o.image,
                   "firmware image: a file (a path with a slash, or a file of that name here), else a built-in "
                   "image: delivered (default) or communicator");
    app.add_option("--eeprom", o.eeprom, "EEPROM contents file, 8192 bytes; created erased when missing");
    app.add_option("--reset-seed", o.reset_seed,
                   "chip image: seed of the registers and RAM that reset leaves undefined (default 1)");
    app.add_flag("--precise-interrupts", o.precise_interrupts,
                 "chip image: take interrupts at every instruction boundary, delay slots included (slower)");
    auto *for_option =
        app.add_option("--for", for_text, "stop after this much board time (500ms, 10s, 2h); default: until interrupted");
    app.add_option("--speed", speed_text, "realtime or max; default: realtime with a terminal or connection attached");
    app.add_option("--port1", port1_text, "port 1 (RS-485): stdio, pty, tcp:PORT or none (default pty)");
    app.add_option("--port2", port2_text, "port 2 (console): stdio, pty, tcp:PORT or none (default stdio)");
    auto *port2_option = app.get_option("--port2");
    app.add_option("--modem", modem_text, "tcp:PORT: the power-line modem on port 2, its clients (tesmar-plc) on TCP");
    app.add_option("--capture1", o.capture1, "write every byte the board sends on port 1 to this file");
    app.add_option("--capture2", o.capture2, "write every byte the board sends on port 2 to this file");
    app.add_option("--send", send_texts, "inject PORT@TIME:TEXT (C escapes allowed), repeatable");
    app.add_option("--log", o.log, "event log with board time stamps");
    app.add_option("--fault", fault_texts, "NAME[@TIME[+DURATION]], repeatable: " + fault_usage());
    std::string web_text;
    app.add_option("--web", web_text, "[HOST:]PORT: serve the board's page (host 127.0.0.1 unless given; 0 picks a free port)");
    std::string gdb_text;
    app.add_option("--gdb", gdb_text,
                   "[HOST:]PORT: a chip image serves GDB's remote protocol (target remote; host 127.0.0.1 unless "
                   "given); interrupts are then taken at every instruction boundary");
    app.add_flag("--gdb-wait", o.gdb_wait, "with --gdb: the chip waits at its reset vector until GDB attaches");
    app.add_flag("--quiet,-q", o.quiet, "no start banner and no summary");
    app.add_option("--stack-report", o.stack_report,
                   "a chip image's worst-case stack per thread, for the summary (default: tesmar.stack.json beside "
                   "the image, written by make target)");
    app.add_option("--network", o.network,
                   "N or FILE: N boards of the communicator image on one power line (identifiers and addresses 1..N), "
                   "or the network a JSON file describes; --modem is then the concentrator's modem");
    app.add_option("--seed", o.seed, "network: seed of the power line's random draws (back-off, losses; default 1)");
    app.add_option("--out", o.out, "network: folder for each board's EEPROM file and console, and the merged event log");
    app.add_option("--profile", o.profile,
                   "a chip image's board cycles per call stack, as collapsed stacks (flamegraph.pl, speedscope), "
                   "written to this file at the end; the summary then shows the load per thread and handler");
    std::string trace_signals, trace_from, trace_to;
    app.add_option("--trace", o.trace, "write a logic-analyser trace (VCD) of the board's pins to this file");
    app.add_option("--trace-signals", trace_signals,
                   "comma-separated signals to trace (default all): U1TX,U1RX,RF1,U2TX,U2RX,SCL,SDA,RB3,RB4,RF0");
    app.add_option("--trace-from", trace_from, "start the trace at this board time (e.g. 1s)");
    app.add_option("--trace-to", trace_to, "end the trace at this board time");
    app.add_option("--record", o.record,
                   "write every input from outside, with its board time, to this file, for --replay");
    app.add_option("--replay", o.replay,
                   "run a recording again: the same image and inputs, to the same result; live input off, outputs as "
                   "usual, until the recorded end unless --for");
    try {
        app.parse(argc, argv);
        // An empty name is a mistake (a shell variable left unset), never
        // "the default" or "none".
        const std::pair<const char *, const std::string *> paths[] = {
            {"--image", &o.image}, {"--eeprom", &o.eeprom}, {"--capture1", &o.capture1}, {"--capture2", &o.capture2},
            {"--log", &o.log},     {"--trace", &o.trace},   {"--stack-report", &o.stack_report},
            {"--profile", &o.profile}, {"--record", &o.record}, {"--replay", &o.replay}};
        for (const auto &[name, value] : paths)
            if (app.get_option(name)->count() && value->empty())
                throw std::invalid_argument(std::string(name) + " needs a file name, not an empty one");
        if (for_option->count()) o.for_ns = parse_duration_ns(for_text);
        if (app.get_option("--network")->count() && o.network.empty())
            throw std::invalid_argument("--network needs a count of boards or a file name");
        if (o.network.empty()) {
            for (const char *name : {"--seed", "--out"})
                if (app.get_option(name)->count()) throw std::invalid_argument(std::string(name) + " goes with --network");
        } else {
            // A network's boards have no ports of their own on the host.
            for (const char *name : {"--image", "--eeprom", "--port1", "--port2", "--capture1", "--capture2", "--send",
                                     "--fault", "--trace", "--stack-report", "--reset-seed"})
                if (app.get_option(name)->count())
                    throw std::invalid_argument(std::string(name) + " does not go with --network (see docs/running.md)");
            if (app.get_option("--out")->count() && o.out.empty()) throw std::invalid_argument("--out needs a folder name");
        }
        o.image_given = app.get_option("--image")->count() > 0;
        if (!o.replay.empty()) {
            // The recording fixes the image's settings and every input; the
            // board's output still goes where the options say.
            if (!o.record.empty()) throw std::invalid_argument("--record and --replay together: copy the recording instead");
            for (const char *live : {"--port1", "--port2", "--modem", "--web"})
                if (app.get_option(live)->count())
                    throw std::invalid_argument(std::string("--replay takes its input from the recording, not from ") +
                                                live + " (the board's output: --capture1, --capture2, --log, --trace)");
            for (const char *fixed : {"--send", "--fault", "--reset-seed", "--precise-interrupts"})
                if (app.get_option(fixed)->count())
                    throw std::invalid_argument(std::string("--replay: the recording fixes ") + fixed);
            port1_text = "none";
            port2_text = "none";
        }
        o.image = resolve_image(o.image);
        if (speed_text == "realtime") o.speed = Options::kRealtime;
        else if (speed_text == "max") o.speed = Options::kMax;
        else if (speed_text == "auto") o.speed = Options::kAuto;
        else throw std::invalid_argument("--speed must be realtime or max, not '" + speed_text + "'");
        o.port1 = parse_port(port1_text);
        o.port2 = parse_port(port2_text);
        if (o.port1.kind == PortConnection::kStdio && o.port2.kind == PortConnection::kStdio)
            throw std::invalid_argument("only one port can use stdio");
        if (o.port1.kind == PortConnection::kTcp && o.port2.kind == PortConnection::kTcp && o.port1.tcp_port == o.port2.tcp_port)
            throw std::invalid_argument("both ports ask for TCP port " + std::to_string(o.port1.tcp_port));
        if (app.get_option("--web")->count()) {
            o.web = true;
            parse_web_address(web_text, &o.web_host, &o.web_port);
        }
        if (app.get_option("--gdb")->count()) {
            o.gdb = true;
            parse_listen_address("--gdb", gdb_text, &o.gdb_host, &o.gdb_port);
            o.precise_interrupts = true;
        }
        if (o.gdb_wait && !o.gdb) throw std::invalid_argument("--gdb-wait goes with --gdb [HOST:]PORT");
        for (auto &s : send_texts) {
            o.sends.push_back(parse_send(s));
            o.board_options.push_back("--send=" + s);
        }
        for (auto &f : fault_texts) {
            o.faults.push_back(parse_fault(f));
            o.board_options.push_back("--fault=" + f);
        }
        if (!modem_text.empty()) o.board_options.push_back("--modem");
        if (!o.replay.empty()) o.port2 = {PortConnection::kOutput, 0};
        if (!modem_text.empty()) {
            o.modem = parse_port(modem_text);
            if (o.modem.kind != PortConnection::kTcp) throw std::invalid_argument("--modem takes tcp:PORT, not '" + modem_text + "'");
            if (port2_option->count()) throw std::invalid_argument("--modem puts the modem on port 2: leave out --port2");
            if (o.port1.kind == PortConnection::kTcp && o.port1.tcp_port == o.modem.tcp_port)
                throw std::invalid_argument("port 1 and the modem both ask for TCP port " + std::to_string(o.modem.tcp_port));
            o.port2 = {PortConnection::kNone, 0};
            if (!o.capture2.empty()) throw std::invalid_argument("--capture2: port 2 carries the modem's frames, not a console");
            for (const Injection &inj : o.sends)
                if (inj.port == 2) throw std::invalid_argument("--send 2@...: port 2 carries the modem; send requests with tesmar-plc");
        }
        // The image's root thread is known only once it is loaded (see main).
        for (const Fault &f : o.faults)
            if (const FaultKind *kind = find_fault(f.name); kind->needs == FaultKind::kModem)
                if (std::string why = fault_refusal(*kind, o.modem.kind != PortConnection::kNone, ""); !why.empty())
                    throw std::invalid_argument(why);
        // What the run would never reach is refused rather than silently skipped.
        if (o.for_ns) {
            for (size_t i = 0; i < o.sends.size(); ++i)
                if (o.sends[i].at_ns >= *o.for_ns)
                    throw std::invalid_argument("--send '" + send_texts[i] + "' would never be sent: the run ends at --for " +
                                                for_text);
            for (size_t i = 0; i < o.faults.size(); ++i)
                if (o.faults[i].at_ns > 0 && o.faults[i].at_ns >= *o.for_ns)
                    throw std::invalid_argument("--fault '" + fault_texts[i] + "' would never start: the run ends at --for " +
                                                for_text);
        }
        for (size_t start = 0; !trace_signals.empty() && start <= trace_signals.size();) {
            size_t comma = std::min(trace_signals.find(',', start), trace_signals.size());
            std::string name = trace_signals.substr(start, comma - start);
            if (name.empty()) throw std::invalid_argument("--trace-signals '" + trace_signals + "' has an empty name");
            o.trace_signals.push_back(name);
            start = comma + 1;
        }
        if (!trace_from.empty()) o.trace_from_ns = parse_duration_ns(trace_from);
        if (!trace_to.empty()) o.trace_to_ns = parse_duration_ns(trace_to);
        if (o.trace_to_ns && *o.trace_to_ns <= o.trace_from_ns)
            throw std::invalid_argument("--trace-to must come after --trace-from");
        if (o.trace.empty() && (!o.trace_signals.empty() || !trace_from.empty() || !trace_to.empty()))
            throw std::invalid_argument("--trace-signals, --trace-from and --trace-to need --trace FILE");
    } catch (const CLI::CallForHelp &) {
        std::fputs(app.help().c_str(), stdout);
        std::exit(0);
    } catch (const CLI::CallForVersion &) {
        std::puts("tesmar-sim 0.1");
        std::exit(0);
    } catch (const CLI::ParseError &e) {
        std::fprintf(stderr, "tesmar-sim: %s\n", e.what());
        std::exit(2);
    } catch (const std::invalid_argument &e) {
        std::fprintf(stderr, "tesmar-sim: %s\n", e.what());
        std::exit(2);
    }
    return o;
}

}  // namespace tesmar::cli
