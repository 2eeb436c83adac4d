// What tesmar-plc prints: each poll's reading in one of its formats, the
// time stamps, and the --hex lines. Every line is printed as a C string and
// a newline (so a NUL in a device's identity ends its line).
//
//   text    identify "device 4: Bravial V1.00"; reads one line a register,
//           "bit   2 = 1", "word   8 =   100 (0x0064)"; writes
//           "device 4: written"; send "answer: 84 00 ..." (unless --hex
//           printed it); a stamp as a line "time T" first
//   values  one line a poll: the identity, the values separated by spaces,
//           the count written, or the answer in hex; a stamp as "T " first
//   csv     a header before the first poll, then a line a poll; a stamp as
//           the first column, "time"
//   json    one object a poll: "time" (a stamp), "device", then "identity",
//           "bits"/"words" (register: value), "written", or "answer"
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plc_protocol.h"

namespace tesmar::plc {

enum class Format { kText, kValues, kCsv, kJson };
// "text", "values", "csv" or "json".
std::optional<Format> format_named(const std::string &name);

// What one poll gave.
struct Reading {
    enum Kind { kIdentify, kBits, kWords, kWriteBits, kWriteWords, kSend } kind = kIdentify;
    std::optional<std::string> stamp;                     // when the poll is stamped
    uint16_t device = 0;
    std::string identity;                                 // identify
    std::vector<std::pair<unsigned, unsigned>> values;    // reads: register, value
    unsigned written = 0;                                 // writes: registers written
    Bytes raw;                                            // send: the answer message
};

class PollPrinter {
public:
    // `hex_shown`: --hex printed each answer already (text then leaves a
    // raw message's answer out).
    PollPrinter(Format format, bool hex_shown) : format_(format), hex_shown_(hex_shown) {}
    // The lines of one poll; csv's header comes with the first.
    std::vector<std::string> lines(const Reading &reading);

private:
    Format format_;
    bool hex_shown_;
    bool header_done_ = false;
};

void print_lines(std::FILE *out, const std::vector<std::string> &lines);

// --hex: "request: 04 00 ..." and "answer:  84 00 ...".
std::string hex_request_line(const Bytes &request);
std::string hex_answer_line(const Bytes &answer);

// UTC with milliseconds: 2026-12-18T12:00:00.123Z.
std::string wall_stamp(std::chrono::system_clock::time_point when);
// The board's time of day from word registers 1 to 3: 12:00:59.
std::string board_stamp(unsigned hours, unsigned minutes, unsigned seconds);

// A JSON string; bytes outside printable ASCII as \u00XX (the device
// speaks ISO 8859-1).
std::string json_string(const std::string &text);

}  // namespace tesmar::plc
