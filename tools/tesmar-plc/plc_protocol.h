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
// --modem tcp:PORT) as a 2-byte big-endian length and the message bytes.
// Straight to a board's port 2 (tesmar-sim --port2 tcp:PORT, or a serial
// line) they travel in host frames, the client playing the modem's part:
//
//   0xCA, L (2 bytes, low first), 0x00, type, body, checksum (bytes 1..2+L)
//   data frame (type 0x68) to the board: selector 0, reply field at bytes
//     21..22, the message from byte 26
//   answer frame (type 0x60) from the board: 01 00 01 00 07 00 00 00 00,
//     the reply field at bytes 14..15, the answer message from byte 16
//   report (type 0x60, body 01 01 00) to the board: frees its channel
//   NOP frame (type 0x00) from the board, answered by a type 0x00 frame
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tesmar::plc {

using Bytes = std::vector<uint8_t>;

enum Command : uint8_t { kIdentify = 0, kWriteBits = 1, kReadBits = 2, kWriteWords = 3, kReadWords = 4 };

Bytes identify_request(uint16_t tag);
Bytes read_bits_request(uint8_t start, uint8_t count, uint16_t tag);
Bytes write_bits_request(uint8_t start, const std::vector<bool> &bits, uint16_t tag);
Bytes read_words_request(uint8_t start, uint8_t count, uint16_t tag);
Bytes write_words_request(uint8_t start, const std::vector<uint16_t> &values, uint16_t tag);

// The largest message a data frame carries (128-byte frame, 27 bytes around
// the message), and so the most values one write carries.
constexpr size_t kMaxMessage = 101;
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

// ---- the modem bridge's stream: 2-byte big-endian length, then the message.
// Instead of an answer the bridge may send a notice: length 00 00 and one
// byte, 01 refused (its queue is full, or the message cannot be carried),
// 02 no answer (the board did not answer).
Bytes length_prefixed(const Bytes &message);
constexpr uint8_t kNoticeRefused = 1;
constexpr uint8_t kNoticeNoAnswer = 2;
// The lengths an answer can have: its 6-byte header at least, and at most
// what an answer frame of 128 bytes carries (17 bytes around the message).
constexpr size_t kMinAnswer = 6;
constexpr size_t kMaxAnswer = 128 - 17;
struct Received {
    bool notice = false;
    uint8_t reason = 0;   // of a notice
    Bytes message;        // of an answer
    std::string broken;   // the stream cannot be read on: why (a length no answer has)
};
// Takes whole messages off the front of a received stream.
class MessageStream {
public:
    void feed(const uint8_t *data, size_t n) { buffer_.insert(buffer_.end(), data, data + n); }
    // The next whole answer or notice, if one has arrived. A length prefix
    // that no answer can have is reported at once (`broken`), since where
    // the next message starts is then lost; the stream stays broken.
    std::optional<Received> next();
    size_t buffered() const { return buffer_.size(); }

private:
    Bytes buffer_;
};

// ---- host frames
Bytes host_frame(uint8_t type, const Bytes &body);
Bytes data_frame(const Bytes &message, uint16_t reply);
Bytes release_report();   // 0xCA 05 00 00 60 01 01 00 67
Bytes nop_answer();       // 0xCA 02 00 00 00 02

// Takes whole host frames out of a byte stream: bytes before a start byte
// are skipped, frames with a bad checksum or a length beyond 124 dropped
// (and counted).
class FrameReader {
public:
    void feed(uint8_t byte);
    std::optional<Bytes> next();
    uint64_t dropped() const { return dropped_; }
    // Forgets a partial frame (after a silence within it).
    void reset() { partial_.clear(); }

private:
    Bytes partial_;
    std::vector<Bytes> ready_;
    uint64_t dropped_ = 0;
};

// The answer message and reply field of an answer frame; nothing if the
// frame is not an answer frame as the board builds them (`problem` says why).
struct AnswerFrame {
    uint16_t reply = 0;
    Bytes message;
};
std::optional<AnswerFrame> read_answer_frame(const Bytes &frame, std::string &problem);

}  // namespace tesmar::plc
