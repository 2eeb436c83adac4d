// A client's byte stream on the modem bridge: each request is a 2-byte
// big-endian length followed by that many message bytes. A data frame
// carries at most 101 message bytes (128 bytes, 27 of them around the
// message); a length of 0 or beyond 101 can never be served.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tesmar::cli {

constexpr size_t kMaxRequest = 101;

struct StreamFront {
    enum Kind {
        kIncomplete,   // not all of the next request has arrived
        kRequest,      // a whole request: `length` message bytes after the 2-byte length
        kRefused,      // a length no data frame can carry
    } kind;
    size_t length;
};

// What the front of a client's stream holds.
inline StreamFront front_of_stream(const std::string &in) {
    if (in.size() < 2) return {StreamFront::kIncomplete, 0};
    size_t length = static_cast<size_t>(static_cast<uint8_t>(in[0]) << 8 | static_cast<uint8_t>(in[1]));
    if (length == 0 || length > kMaxRequest) return {StreamFront::kRefused, length};
    if (in.size() < 2 + length) return {StreamFront::kIncomplete, length};
    return {StreamFront::kRequest, length};
}

}  // namespace tesmar::cli
