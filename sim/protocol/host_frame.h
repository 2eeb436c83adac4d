// The host frames of the IT700 power-line modem: what the modem and the
// board's port 2 exchange. This is the one place their layout is written
// down; the modem model, tesmar-sim's modem bridge and web view, and
// tesmar-plc (--frames, --serial) all build and read frames here.
//
//   byte 0      0xCA, the start byte
//   1..2        length L, low byte first: bytes 3 up to the checksum (2 to 124)
//   3           0x00
//   4           frame type
//   5..         body
//   last        checksum: the sum of bytes 1 up to the checksum, modulo 256
//
//   data frame (type 0x68), the modem to the board: bytes 5..25 zero but
//     byte 20, the header-size selector (0: the message starts at byte 26),
//     and bytes 21..22, the reply field (big-endian) that numbers the
//     request; then the message
//   answer frame (type 0x60), the board to the modem: bytes 5..13 are
//     01 00 01 00 07 00 00 00 00, bytes 14..15 the reply field of the data
//     frame answered, the answer message from byte 16 (its byte 5 is its
//     data length: L = 13 + 6 + data length)
//   report (type 0x60, body b5 b6 b7), the modem to the board: b6 = 1 frees
//     the board's channel, b7 not 0 reports an error: on a shared power line
//     b7 says what became of the board's frame there (ReportStatus)
//   NOP frame (type 0x00, no body): the board asks whether the modem is
//     there; the modem answers with the same six bytes, which free the
//     board's channel too
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tesmar::host_frame {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kStart = 0xCA;
constexpr uint8_t kTypeNop = 0x00;
constexpr uint8_t kTypeAnswer = 0x60;   // answer frames and the modem's reports
constexpr uint8_t kTypeData = 0x68;

constexpr size_t kMaxFrame = 128;              // bytes, start byte and checksum included
constexpr size_t kMinLength = 2;               // byte 3 and the type
constexpr size_t kMaxLength = kMaxFrame - 4;   // 124
constexpr size_t kNopSize = 6;

constexpr size_t kDataSelectorAt = 20;
constexpr size_t kDataReplyAt = 21;
constexpr size_t kDataMessageAt = 26;
// The longest message a data frame carries: 101 bytes.
constexpr size_t kMaxDataMessage = kMaxFrame - kDataMessageAt - 1;

constexpr uint8_t kAnswerFixed[9] = {0x01, 0x00, 0x01, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00};
constexpr size_t kAnswerFixedAt = 5;
constexpr size_t kAnswerReplyAt = 14;
constexpr size_t kAnswerMessageAt = 16;
// An answer message has its 6-byte header at least, and fits the frame.
constexpr size_t kMinAnswerMessage = 6;
constexpr size_t kMaxAnswerMessage = kMaxFrame - kAnswerMessageAt - 1;   // 111

constexpr size_t kReportSize = 9;
constexpr size_t kReportReleasesAt = 6;
constexpr size_t kReportErrorAt = 7;

// ---------------------------------------------------------------- encoding

// Sum of bytes 1 up to the end of `without_checksum`, modulo 256.
uint8_t checksum(std::span<const uint8_t> without_checksum);

// Start byte, length, 0x00, type, body, checksum. The length field takes any
// body; whether the frame fits the modem's 128 bytes is the caller's affair
// (tests build frames beyond it on purpose).
Bytes frame(uint8_t type, const Bytes &body);
Bytes data_frame(const Bytes &message, uint16_t reply);
Bytes answer_frame(uint16_t reply, const Bytes &message);   // as the board builds them
// b7 of a report: what became of the board's frame on the power line.
enum ReportStatus : uint8_t { kReportDelivered = 0, kReportNotAcknowledged = 1, kReportLost = 2 };
Bytes report_status(uint8_t b7);                            // frees the channel: 01 01 b7
Bytes report(bool error);                                   // frees the channel: 01 01 00, or 01 01 01
Bytes nop_frame();                                          // CA 02 00 00 00 02

// Reply fields number requests 1, 2, ... 0xFFFF, 1, ...: 0 is never used.
constexpr uint16_t next_reply(uint16_t reply) { return reply == 0xFFFF ? 1 : static_cast<uint16_t>(reply + 1); }

// ---------------------------------------------------------------- decoding

// What is wrong with a frame, in the order the checks run. Every decoder
// reads only inside the bytes it is given.
enum class Error : uint8_t {
    kNone,
    // The envelope (check_envelope).
    kTooShort,        // fewer than the 6 bytes of the smallest frame
    kBadStart,        // byte 0 is not 0xCA
    kBadLength,       // length field outside 2..124
    kSizeMismatch,    // the bytes given are not length + 4
    kBadChecksum,
    kByte3NotZero,
    // A frame from the board (check_from_board), after the envelope.
    kUnknownType,     // neither 0x00 nor 0x60
    kNopWithBody,     // a type 0x00 frame of more than 6 bytes
    kAnswerTooShort,  // shorter than its header and a 6-byte message
    kAnswerHeader,    // bytes 5..13 differ from 01 00 01 00 07 00 00 00 00
    kAnswerLength,    // its length does not match its message's data length
    // Decoders of one kind of frame.
    kNotAnswer,       // not type 0x60
    kNotData,         // not type 0x68, or shorter than its header
    kNotReport,       // not a 9-byte type 0x60 frame
};

// The first thing wrong with the envelope: size, start byte, length field,
// checksum, byte 3.
Error check_envelope(std::span<const uint8_t> frame);

// The first thing wrong with a frame the board sent: the envelope, then the
// frame type and every byte its layout fixes (a NOP frame's six bytes; an
// answer frame's header and its message's length). The reply field is not
// checked: only the modem knows which requests are on the air.
Error check_from_board(std::span<const uint8_t> frame);

// The modem's words for what is wrong, with the figures of this frame
// (`frame` as given to the check that found it; for kBadLength, the first
// three bytes at least).
std::string describe(Error error, std::span<const uint8_t> frame);

// Whether the frame frees the board's channel: a type 0x00 frame, or a
// report (type 0x60) with byte 6 = 1.
bool releases_channel(std::span<const uint8_t> frame);

struct AnswerFrame {
    Error error = Error::kNone;   // the envelope's, kNotAnswer, or check_from_board's for an answer
    // Bytes 4..15 are an answer frame's header (type, bytes 5..13, reply
    // field): `reply` and `message` are read whatever `error` says of the
    // envelope or the message's length, which a client may leave to the
    // application layer to report in its own words.
    bool has_reply = false;
    uint16_t reply = 0;
    Bytes message;   // from byte 16 up to the checksum
};
AnswerFrame decode_answer(std::span<const uint8_t> frame);

struct DataFrame {
    Error error = Error::kNone;   // the envelope's, or kNotData
    uint8_t selector = 0;
    uint16_t reply = 0;
    Bytes message;   // from byte 26 up to the checksum
};
DataFrame decode_data(std::span<const uint8_t> frame);

struct Report {
    Error error = Error::kNone;   // the envelope's, or kNotReport
    bool releases = false;
    bool error_flag = false;
};
Report decode_report(std::span<const uint8_t> frame);

// Cuts host frames out of a byte stream, one byte at a time. Outside a
// frame every byte but the start byte is stray; a length field outside
// 2..124 ends the frame at its third byte. The assembler never times a
// frame out: the caller decides when a silence ends one (take()).
class Assembler {
public:
    enum class Step {
        kInside,      // the byte belongs to a frame not finished yet
        kStray,       // a byte outside a frame (dropped)
        kBadLength,   // the frame's length field is impossible: take() its 3 bytes
        kFrame,       // a whole frame by its length: take() it (checksum unchecked)
    };
    Step feed(uint8_t byte);
    // The bytes after kFrame or kBadLength (the next feed forgets them if
    // not taken), or of a frame left unfinished; the assembler then hunts
    // for the next start byte.
    Bytes take();
    // Within a frame not finished yet.
    bool inside() const { return !partial_.empty() && !complete_; }

private:
    Bytes partial_;
    size_t need_ = 0;
    bool complete_ = false;
};

}  // namespace tesmar::host_frame
