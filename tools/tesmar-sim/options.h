// Command-line options of tesmar-sim, parsed and checked before anything
// starts: a wrong option is one clear message and exit status 2.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tesmar::cli {

struct PortConnection {
    // kOutput: the board's output on stdout, no input (a replay's console).
    enum Kind { kNone, kStdio, kPty, kTcp, kOutput } kind = kNone;
    int tcp_port = 0;
};

struct Injection {
    int port = 2;              // 1 or 2
    uint64_t at_ns = 0;        // board time
    std::string bytes;
};

struct Fault {
    std::string name;          // a name from the fault table (faults.h)
    uint64_t at_ns = 0;
    std::optional<uint64_t> duration_ns;
};

struct Options {
    std::string image = "delivered";
    // A chip image: the seed of what reset leaves undefined, and interrupts
    // at every instruction boundary (slower) instead of block starts.
    uint64_t reset_seed = 1;
    bool precise_interrupts = false;
    std::string eeprom;                    // empty: the default state file
    std::optional<uint64_t> for_ns;        // run length in board time
    enum Speed { kAuto, kRealtime, kMax } speed = kAuto;
    PortConnection port1{PortConnection::kPty, 0};
    PortConnection port2{PortConnection::kStdio, 0};
    PortConnection modem;                        // tcp: the modem model on port 2, its clients on TCP
    std::string capture1, capture2, log;
    std::vector<Injection> sends;
    std::vector<Fault> faults;
    bool quiet = false;
    // The chip build's worst-case stack figures for a chip image (empty:
    // tesmar.stack.json beside the image).
    std::string stack_report;
    // A chip image's profile: collapsed stacks written to this file at the end.
    std::string profile;
    // Logic-analyser trace (VCD): file, signal names (empty: all), window.
    std::string trace;
    std::vector<std::string> trace_signals;
    uint64_t trace_from_ns = 0;
    std::optional<uint64_t> trace_to_ns;
    // The web view: --web [HOST:]PORT (host 127.0.0.1 unless given; port 0: any free one).
    bool web = false;
    std::string web_host = "127.0.0.1";
    int web_port = 0;
    // A power-line network (network_run.h): a count of boards or a JSON
    // file; the seed of its line's random draws; its output folder.
    std::string network;
    uint64_t seed = 1;
    std::string out;
    // The GDB server for a chip image: --gdb [HOST:]PORT, and --gdb-wait
    // (the chip waits at its reset vector until GDB attaches).
    bool gdb = false;
    std::string gdb_host = "127.0.0.1";
    int gdb_port = 0;
    bool gdb_wait = false;
    // Recording and replaying a run (docs/recording.md): the file, and
    // whether --image was given (a replay takes the recording's otherwise).
    std::string record, replay;
    bool image_given = false;
    // The options that schedule inputs or change the board, as given
    // ("--send=2@1s:A", "--fault=power-cut@2s", "--modem"): a recording's
    // header holds them, and a replay reads them back with the same parser.
    std::vector<std::string> board_options;
};

// A replay takes the recorded run's options (board_options); throws
// std::invalid_argument on one it does not know.
void take_recorded_options(Options &options, const std::vector<std::string> &recorded);

// Throws std::invalid_argument with a message that names the problem.
uint64_t parse_duration_ns(const std::string &text);
PortConnection parse_port(const std::string &text);
Injection parse_send(const std::string &text);
Fault parse_fault(const std::string &text);
// [HOST:]PORT, HOST a name or address ([::1] for IPv6), PORT 0..65535.
void parse_web_address(const std::string &text, std::string *host, int *port);
// The same for any listening option (its name for messages).
void parse_listen_address(const std::string &option, const std::string &text, std::string *host, int *port);
std::string unescape(const std::string &text);   // C escapes: \n \r \t \\ \xHH \0 \"

// Parses argv. On --help prints usage and exits 0; on error prints one line
// naming the problem and exits 2.
Options parse_options(int argc, char **argv);

std::string default_eeprom_path();

// "12.500 ms", "3.250 s", "2 min 0.0 s", "24 h 0 min 0.0 s".
std::string format_duration(double seconds);

// --image NAME: a path with a slash, or a file of that name in the current
// folder, is a file (returned as a path); anything else names a built-in image.
std::string resolve_image(const std::string &name);

}  // namespace tesmar::cli
