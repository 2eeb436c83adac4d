// tesmar-plc: a network client of the Tesmar register protocol. It reaches a
// board through its power-line modem (tesmar-sim --modem tcp:PORT), or in
// host frames straight to the board's port 2 over TCP (tesmar-sim --port2
// tcp:PORT) or a serial line, and reads or writes registers once or polls
// them. See --help and docs/running.md.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "plc_link.h"
#include "plc_output.h"
#include "plc_poll.h"
#include "plc_session.h"
#include "plc_protocol.h"

using namespace tesmar::plc;

namespace {

const char *kExitHelp =
    "Exit status:\n"
    "  0  every request was answered\n"
    "  1  the device answered a request with an error code\n"
    "  2  wrong options or arguments\n"
    "  3  no connection: unknown host, connection refused, no such device; or the modem bridge\n"
    "     refused the request (its queue is full)\n"
    "  4  the connection was closed (or the serial line failed) while waiting\n"
    "  5  no answer within the time-out, after the retries\n"
    "  6  an answer that does not match its request (command, first register, count, length)\n"
    "  7  the output could not be written (a closed pipe, a full disk): the program stops\n"
    "  130, 143  interrupted by SIGINT (Ctrl-C) or SIGTERM; only whole readings were printed\n"
    "When polling, failures of kinds 1, 5 and 6 are reported and polling goes on; the status is that\n"
    "of the last failure. A closed connection, or an answer stream that cannot be read on, ends polling.\n";

volatile sig_atomic_t interrupted = 0;   // the signal that asked the program to stop, or 0
void on_signal(int sig) { interrupted = sig; }

// A standard descriptor closed at start would be the number the first file
// or socket gets: output meant for the terminal would go to the board's
// connection. Each closed one is opened on /dev/null first.
void keep_standard_descriptors_taken() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int null = ::open("/dev/null", O_RDWR);
        if (null < 0) std::_Exit(kUsage);   // nothing safe to write to, and no way to say so
        if (null != fd) {                   // a lower one was opened meanwhile: cannot happen, but be exact
            ::dup2(null, fd);
            ::close(null);
        }
    }
}

// Everything printed so far reached standard output; else says why and
// gives the status to end with. A reader that went away (EPIPE, SIGPIPE
// being ignored) or a full disk ends the program: polling on would only
// talk to the board for nobody.
int output_status() {
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return kOk;
    std::fprintf(stderr, "tesmar-plc: cannot write the output: %s\n", errno ? std::strerror(errno) : "write error");
    return kOutputLost;
}

// An IPv6 address may be given in brackets, as in URLs: [::1].
std::string bare_host(const std::string &host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

[[noreturn]] void usage_error(const std::string &message) {
    std::fprintf(stderr, "tesmar-plc: %s\n", message.c_str());
    std::exit(kUsage);
}

long number_or_die(const std::string &text, long lo, long hi, const std::string &what) {
    auto v = parse_number(text, lo, hi);
    if (!v)
        usage_error(what + " '" + text + "' must be a number from " + std::to_string(lo) + " to " + std::to_string(hi) +
                    " (decimal, or hexadecimal after 0x)");
    return *v;
}

double seconds_or_die(const std::string &text, double lo, double hi, const std::string &what) {
    char *end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end || !std::isfinite(v) || v < lo || v > hi) {
        char range[96];
        std::snprintf(range, sizeof range, " must be a number of seconds from %g to %g", lo, hi);
        usage_error(what + " '" + text + "'" + range);
    }
    return v;
}

}  // namespace

int main(int argc, char **argv) {
    keep_standard_descriptors_taken();
    CLI::App app{"tesmar-plc: reads and writes the registers of a Tesmar board through its power-line modem,\n"
                 "once or polling. Numbers are decimal, or hexadecimal after 0x.",
                 "tesmar-plc"};
    app.footer(kExitHelp);
    std::string host = "127.0.0.1", port_text = "5020", timeout_text = "5", interval_text = "1", count_text = "1",
                retries_text = "0", baud_text = "58140", serial, format_text = "text", stamp_text = "wall";
    bool frames = false, hex = false, continuous = false;
    app.add_option("-H,--host", host,
                   "host of the modem bridge or port: a name, an IPv4 or an IPv6 address, bracketed or not "
                   "(default 127.0.0.1)");
    app.add_option("-p,--port", port_text, "TCP port, 1 to 65535 (default 5020)");
    auto *frames_flag = app.add_flag("--frames", frames,
                                     "speak host frames to a board's port 2 (tesmar-sim --port2 tcp:PORT) instead of the "
                                     "modem bridge's messages");
    auto *serial_option = app.add_option("--serial", serial, "speak host frames on this serial line (e.g. /dev/ttyUSB0)");
    app.add_option("--baud", baud_text, "serial line rate, any the driver takes (default 58140, the board's port 2)");
    serial_option->excludes(frames_flag);
    app.add_option("-t,--timeout", timeout_text, "seconds to wait for each answer (default 5)");
    app.add_option("-r,--retries", retries_text, "send a request that got no answer again, up to this many times (default 0)");
    auto *count_option = app.add_option("-c,--count", count_text, "number of polls (default 1)");
    auto *continuous_flag = app.add_flag("-C,--continuous", continuous, "poll until interrupted (Ctrl-C)");
    continuous_flag->excludes(count_option);
    app.add_option("-i,--interval", interval_text, "seconds from the start of one poll to the next (default 1)");
    app.add_option("-f,--format", format_text, "text (default), values, csv or json (one JSON object a line)");
    auto *stamp_option = app.add_option(
        "--stamp", stamp_text,
        "time stamp of each poll: wall (UTC clock of this computer), board (the board's time of day, word registers "
        "1 to 3, read with each poll) or none. csv and json lines carry wall stamps unless told otherwise; text and "
        "values only when asked: text then starts each poll with a line 'time T', values with T");
    app.add_flag("--hex", hex, "print each request and answer message in hex");
    std::string node_text;
    auto *node_option = app.add_option("--node", node_text,
                                       "address the request to this node of a network (tesmar-sim --network with "
                                       "--modem): 1 to 65535");
    app.require_subcommand(1);
    app.fallthrough();   // options of the tool may follow the subcommand

    std::vector<std::string> args;
    auto *identify = app.add_subcommand("identify", "ask the device for its identity");
    auto *read_bits = app.add_subcommand("read-bits", "read bit registers: START COUNT, or a list such as 2-5,9");
    auto *read_words = app.add_subcommand("read-words", "read word registers: START COUNT, or a list such as 8-10,20");
    auto *write_bits = app.add_subcommand("write-bits", "write bit registers from START: one 0 or 1 per register");
    auto *write_words = app.add_subcommand("write-words", "write word registers from START: one value (0 to 65535) per register");
    auto *send = app.add_subcommand("send", "send a raw application message given in hex; prints the answer");
    auto *poll_nodes = app.add_subcommand("poll", "ask every node of a network in turn to identify itself; a table of "
                                                  "who answered, identifier, latency, retries and errors");
    std::string nodes_text;
    poll_nodes->add_option("--nodes", nodes_text, "the nodes: addresses and ranges, such as 1-100 or 3,5,9-12")->required();
    read_bits->add_option("REGISTERS", args, "START COUNT, or one list of registers and ranges (2-5,9)")->required()->expected(1, 2);
    read_words->add_option("REGISTERS", args, "START COUNT, or one list of registers and ranges (8-10,20)")->required()->expected(1, 2);
    std::string start_text;
    std::vector<std::string> values;
    write_bits->add_option("START", start_text, "first register")->required();
    write_bits->add_option("BITS", values, "0 or 1 for each register from START on")->required()->expected(1, -1);
    write_words->add_option("START", start_text, "first register")->required();
    write_words->add_option("VALUES", values, "a value for each register from START on")->required()->expected(1, -1);
    send->add_option("HEX", args, "the message bytes in hex (spaces, colons or commas between bytes allowed)")
        ->required()
        ->expected(1, -1);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        std::fprintf(stderr, "tesmar-plc: %s\nRun with --help for more information.\n", e.what());
        return kUsage;
    }

    const int port = static_cast<int>(number_or_die(port_text, 1, 65535, "--port"));
    const double timeout_s = seconds_or_die(timeout_text, 0.001, 3600, "--timeout");
    const double interval_s = seconds_or_die(interval_text, 0, 86400, "--interval");
    const long count = continuous ? 0 : number_or_die(count_text, 1, 1000000000, "--count");
    const int retries = static_cast<int>(number_or_die(retries_text, 0, 100, "--retries"));
    const unsigned baud = static_cast<unsigned>(number_or_die(baud_text, 50, 4000000, "--baud"));
    const std::optional<Format> format = format_named(format_text);
    if (!format) usage_error("--format '" + format_text + "': text, values, csv or json");
    StampSource stamp = StampSource::kNone;
    if (stamp_text == "wall") stamp = StampSource::kWall;
    else if (stamp_text == "board") stamp = StampSource::kBoard;
    else if (stamp_text != "none") usage_error("--stamp '" + stamp_text + "': wall, board or none");
    // csv and json are stamped by default, text and values only when asked.
    if (*format < Format::kCsv && stamp_option->count() == 0) stamp = StampSource::kNone;
    host = bare_host(host);

    // What to ask, as requests without their tags yet.
    using Planned = PlannedRequest;
    auto planned = [](Reading::Kind kind, unsigned start = 0, unsigned n = 0) {
        Planned p;
        p.kind = kind;
        p.start = start;
        p.count = n;
        return p;
    };
    std::vector<Planned> plan;
    try {
        if (*identify) {
            plan.push_back(planned(Reading::kIdentify));
        } else if (*read_bits || *read_words) {
            bool bits = read_bits->parsed();
            std::vector<Run> runs;
            if (args.size() == 2) {
                unsigned start = static_cast<unsigned>(number_or_die(args[0], 0, 255, "START"));
                unsigned n = static_cast<unsigned>(number_or_die(args[1], 0, 255, "COUNT"));
                runs.push_back({start, n});
            } else {
                runs = parse_registers(args[0], 256);
            }
            for (const Run &r : runs) {
                // A read answer must fit a frame: at most 46 words in one request.
                unsigned most = bits ? 255u : static_cast<unsigned>(kMaxWriteWords);
                for (unsigned done = 0; done < r.count || (r.count == 0 && done == 0);) {
                    unsigned n = std::min(most, r.count - done);
                    plan.push_back(planned(bits ? Reading::kBits : Reading::kWords, r.start + done, n));
                    done += n;
                    if (n == 0) break;
                }
            }
        } else if (*write_bits) {
            unsigned start = static_cast<unsigned>(number_or_die(start_text, 0, 255, "START"));
            Planned p = planned(Reading::kWriteBits, start);
            for (const std::string &v : values) p.bits.push_back(number_or_die(v, 0, 1, "bit") != 0);
            if (p.bits.size() > kMaxWriteBits)
                usage_error("write-bits: at most " + std::to_string(kMaxWriteBits) + " bits in one request, not " +
                            std::to_string(p.bits.size()));
            plan.push_back(p);
        } else if (*write_words) {
            unsigned start = static_cast<unsigned>(number_or_die(start_text, 0, 255, "START"));
            Planned p = planned(Reading::kWriteWords, start);
            for (const std::string &v : values) p.words.push_back(static_cast<uint16_t>(number_or_die(v, 0, 65535, "value")));
            if (p.words.size() > kMaxWriteWords)
                usage_error("write-words: " + std::to_string(p.words.size()) + " values do not fit a frame: at most " +
                            std::to_string(kMaxWriteWords) + " in one request");
            plan.push_back(p);
        } else if (*send) {
            std::string joined;
            for (auto &a : args) joined += a + " ";
            Planned p = planned(Reading::kSend);
            p.raw = from_hex(joined);
            if (p.raw.empty() || p.raw.size() > kMaxMessage)
                usage_error("send: a message has 1 to " + std::to_string(kMaxMessage) + " bytes, not " +
                            std::to_string(p.raw.size()));
            plan.push_back(p);
        }
    } catch (const std::invalid_argument &e) {
        usage_error(e.what());
    }

    std::vector<uint16_t> nodes;
    std::optional<uint16_t> node;
    if (*poll_nodes) {
        try {
            nodes = parse_nodes(nodes_text);
        } catch (const std::invalid_argument &e) {
            usage_error("--nodes: " + std::string(e.what()));
        }
        if (node_option->count()) usage_error("--node and poll --nodes: give the nodes to poll with --nodes");
    }
    if (node_option->count()) node = static_cast<uint16_t>(number_or_die(node_text, 1, 65535, "--node"));
    if ((node || *poll_nodes) && (frames || !serial.empty()))
        usage_error("nodes are addressed through a network's concentrator (the modem bridge), not in host frames");

    std::string error;
    std::unique_ptr<Link> link = !serial.empty() ? open_frames_serial(serial, baud, error)
                                 : frames        ? open_frames_tcp(host, port, error)
                                                 : open_bridge(host, port, error);
    if (!link) {
        std::fprintf(stderr, "tesmar-plc: %s%s\n", error.c_str(),
                     serial.empty() ? (frames ? " (is tesmar-sim running with --port2 tcp:" + std::to_string(port) + "?)"
                                              : " (is tesmar-sim running with --modem tcp:" + std::to_string(port) + "?)")
                                          .c_str()
                                    : "");
        return kNoConnection;
    }

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (node) link->set_node(node);
    Client client(*link, timeout_s, retries, hex, interrupted);
    PollPrinter printer(*format, hex);
    int status = kOk;
    if (*poll_nodes) {
        auto next_start = std::chrono::steady_clock::now();
        for (long poll = 0; (count == 0 || poll < count) && !interrupted; ++poll) {
            if (poll > 0) {
                next_start += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(interval_s));
                while (!interrupted && std::chrono::steady_clock::now() < next_start)
                    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                        next_start - std::chrono::steady_clock::now(), std::chrono::milliseconds(50)));
                if (interrupted) break;
            }
            std::vector<NodeResult> table;
            bool ended = false;
            for (uint16_t n : nodes) {
                if (interrupted) break;
                link->set_node(n);
                Answer a;
                const int asked = client.ask(request_for(PlannedRequest{}, client.next_tag()), a);
                if (asked == kInterrupted) break;
                NodeResult r;
                r.node = n;
                r.answered = asked == kOk;
                r.id = a.device;
                r.identity = a.identity;
                const Client::Last &last = client.last();
                if (last.board_latency_us) r.board_latency_ms = *last.board_latency_us / 1000.0;
                r.wall_latency_ms = last.wall_s * 1000.0;
                r.retries = static_cast<unsigned>(last.sends - 1) + last.line_retries;
                r.error = r.answered ? "" : last.error;
                table.push_back(r);
                if (asked != kOk) status = asked;
                if (asked == kClosed || client.broken()) {
                    ended = true;
                    break;
                }
            }
            if (interrupted) break;
            print_lines(stdout, poll_table_lines(*format, table, poll == 0));
            if (int lost = output_status(); lost != kOk) return lost;
            if (ended) break;
        }
        if (interrupted) return kSignalBase + interrupted;
        return status;
    }
    auto next_start = std::chrono::steady_clock::now();
    for (long poll = 0; (count == 0 || poll < count) && !interrupted; ++poll) {
        if (poll > 0) {
            next_start += std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(interval_s));
            while (!interrupted && std::chrono::steady_clock::now() < next_start)
                std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                    next_start - std::chrono::steady_clock::now(), std::chrono::milliseconds(50)));
            if (interrupted) break;
        }
        // A reading is printed only when every request of the poll (and the
        // board's time for its stamp) was answered: a signal or a failure
        // part-way leaves nothing half printed.
        Reading reading;
        const int poll_status = poll_once(client, plan, stamp, reading);
        const bool whole = poll_status == kOk || (plan[0].kind == Reading::kSend && poll_status == kDeviceError);
        if (poll_status == kInterrupted) break;
        if (!whole) {
            status = poll_status;
            if (poll_status == kClosed || client.broken()) break;
            continue;
        }
        if (poll_status != kOk) status = poll_status;   // a raw message answered with an error

        print_lines(stdout, printer.lines(reading));
        if (int lost = output_status(); lost != kOk) return lost;
    }
    if (int lost = output_status(); lost != kOk) return lost;   // --hex lines of a failed poll
    if (interrupted) return kSignalBase + interrupted;
    return status;
}
