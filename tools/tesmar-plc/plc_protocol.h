// Application messages of the Tesmar register protocol, as a network client
// builds requests and reads answers.
//
//   byte 0   command: 0 identify, 1 write bits, 2 read bits, 3 write words,
//            4 read words; answers set 0x80, error answers 0xC0
//   1..2     device identifier (answers carry the device's own)
//   3..4     returned unchanged (the client uses them as a request tag)
//   5        data length n; data follows from byte 6
//   data     first register, count, then packed bits (LSB first) or
//            big-endian words
//
// Messages travel between tesmar-plc and the board's modem (tesmar-sim
// --modem tcp:PORT) in the modem bridge's stream (protocol/bridge_stream.h),
// or straight to a board's port 2 in host frames (protocol/host_frame.h),
// the client playing the modem's part (plc_link.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/host_frame.h"

namespace tesmar::plc {

using Bytes = std::vector<uint8_t>;

enum Command : uint8_t { kIdentify = 0, kWriteBits = 1, kReadBits = 2, kWriteWords = 3, kReadWords = 4 };

Bytes identify_request(uint16_t tag);
Bytes read_bits_request(uint8_t start, uint8_t count, uint16_t tag);
Bytes write_bits_request(uint8_t start, const std::vector<bool> &bits, uint16_t tag);
Bytes read_words_request(uint8_t start, uint8_t count, uint16_t tag);
Bytes write_words_request(uint8_t start, const std::vector<uint16_t> &values, uint16_t tag);

// The largest message a data frame carries, and so the most values one
// write carries.
constexpr size_t kMaxMessage = host_frame::kMaxDataMessage;
constexpr size_t kMaxWriteWords = (kMaxMessage - 8) / 2;   // 46
constexpr size_t kMaxWriteBits = 255;                      // the count is one byte

struct Answer {
    bool ok = false;              // a well-formed answer without the error flag
    bool device_error = false;    // a well-formed error answer (code in `error`)
    uint8_t command = 0;          // the request's command (flags removed)
    uint16_t device = 0;
    uint16_t tag = 0;
    uint8_t error = 0;            // error code when the error flag is set
    std::string problem;          // why a malformed answer was rejected
    std::string identity;         // identify
    uint8_t start = 0, count = 0;
    std::vector<bool> bits;       // read bits
    std::vector<uint16_t> words;  // read words
};

// Checks the answer against its request: response flag, tag, command,
// first register and count, lengths.
Answer parse_answer(const Bytes &answer, const Bytes &request);

// "unrecognised command", "out of range", "wrong length", or "error N".
std::string error_name(uint8_t code);

std::string to_hex(const Bytes &bytes);
// Hex digits with optional spaces ("04 00 00 00 00 02 05 02"); throws on bad input.
Bytes from_hex(const std::string &text);

// Numbers as people type them: decimal, or hexadecimal after 0x. A leading
// zero is still decimal ("010" is ten). Nothing when the text is not such a
// number or lies outside lo..hi.
std::optional<long> parse_number(const std::string &text, long lo, long hi);

// Register lists: "5", "5-8", "1,3,5-9" (ranges inclusive). Runs of
// consecutive registers, in the order given; duplicates are kept. Throws
// std::invalid_argument naming what is wrong.
struct Run {
    unsigned start = 0, count = 0;
};
std::vector<Run> parse_registers(const std::string &text, unsigned limit);

}  // namespace tesmar::plc
