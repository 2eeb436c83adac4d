// The modem bridge's stream (tesmar-sim --modem tcp:PORT): what a client and
// the bridge exchange over TCP. This is the one place its format is written
// down; tesmar-sim's modem bridge and tesmar-plc both use it.
//
//   each message: a 2-byte big-endian length n, then the n message bytes
//   client to bridge: requests of 1 to 101 bytes (what a data frame carries);
//     any other length cannot be served: the bridge refuses it and closes
//   bridge to client: answers of 6 to 111 bytes (what an answer frame
//     carries), or instead a notice: the length 00 00, which no answer has,
//     and one byte saying why (Notice)
//
// Addressed messages, for a network of boards (tesmar-sim --network): the
// length's top bit set (0x8000 | n, which no plain message has), then
//   client to bridge: the node's address (2 bytes, big-endian), then the
//     request of n bytes, for the board at that address;
//   bridge to client, answering an addressed request: the node's address
//     (2 bytes), the board time from the request to its answer in
//     microseconds (4 bytes, big-endian), the times the concentrator sent
//     the request again (1 byte), then the answer of n bytes.
// Notices stay as they are. A bridge of one board takes an addressed
// request as a plain one (its board is every node) and answers it plainly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/host_frame.h"

namespace tesmar::bridge_stream {

using Bytes = std::vector<uint8_t>;

constexpr size_t kPrefixSize = 2;
constexpr size_t kMinRequest = 1;
constexpr size_t kMaxRequest = host_frame::kMaxDataMessage;      // 101
constexpr size_t kMinAnswer = host_frame::kMinAnswerMessage;     // 6
constexpr size_t kMaxAnswer = host_frame::kMaxAnswerMessage;     // 111
constexpr size_t kNoticeSize = 3;
constexpr uint16_t kAddressedFlag = 0x8000;
constexpr size_t kAddressedRequestHeader = kPrefixSize + 2;      // prefix, node
constexpr size_t kAddressedAnswerHeader = kPrefixSize + 2 + 4 + 1;   // prefix, node, latency, retries

enum class Notice : uint8_t {
    kRefused = 1,    // the queue is full, or the request cannot be carried
    kNoAnswer = 2,   // the board did not answer
};

// ---------------------------------------------------------------- encoding

// The length and the message (requests and answers alike).
Bytes message(std::span<const uint8_t> message);
Bytes notice(Notice why);   // 00 00 and the reason
Bytes addressed_request(uint16_t node, std::span<const uint8_t> message);
Bytes addressed_answer(uint16_t node, uint32_t latency_us, uint8_t retries, std::span<const uint8_t> message);

// ---------------------------------------------------------------- the bridge reads requests

struct RequestFront {
    enum Kind {
        kIncomplete,   // not all of the next request has arrived
        kRequest,      // a whole request: `length` message bytes after the prefix
        kRefused,      // a length no data frame can carry (0, or beyond 101)
    } kind;
    size_t length;     // the message's once the prefix is in; a refused one's prefix as it came
    bool addressed = false;
    uint16_t node = 0;              // an addressed request's, once it is in
    size_t header = kPrefixSize;    // bytes before the message
};
// What the front of a client's stream holds; reads no further than `in`.
RequestFront front_of_requests(std::span<const uint8_t> in);

// ---------------------------------------------------------------- the client reads answers

struct FromBridge {
    enum Kind {
        kAnswer,   // `message` holds the answer
        kNotice,   // `reason` holds the notice's byte (a Notice, or one unknown)
        kBroken,   // a length no answer has: where the next message starts is lost
    } kind = kAnswer;
    uint8_t reason = 0;
    Bytes message;
    // An answer to an addressed request.
    bool addressed = false;
    uint16_t node = 0;
    uint32_t latency_us = 0;
    uint8_t retries = 0;
    std::string broken;   // for kBroken: "a length prefix of N bytes: an answer has 6 to 111"
};

// Takes whole answers and notices off the front of what the bridge sent.
class AnswerReader {
public:
    void feed(const uint8_t *data, size_t n) { buffer_.insert(buffer_.end(), data, data + n); }
    // The next answer or notice once all of it has arrived. A length prefix
    // no answer can have is reported as soon as its two bytes are in, and
    // the stream stays broken: every later call says the same.
    std::optional<FromBridge> next();
    size_t buffered() const { return buffer_.size(); }

private:
    Bytes buffer_;
};

}  // namespace tesmar::bridge_stream
