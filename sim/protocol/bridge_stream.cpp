#include "protocol/bridge_stream.h"

#include <algorithm>

namespace tesmar::bridge_stream {

namespace {

size_t prefix_of(std::span<const uint8_t> in) { return static_cast<size_t>(in[0] << 8 | in[1]); }

}  // namespace

Bytes message(std::span<const uint8_t> m) {
    Bytes out(kPrefixSize + m.size());
    out[0] = static_cast<uint8_t>(m.size() >> 8);
    out[1] = static_cast<uint8_t>(m.size());
    std::copy(m.begin(), m.end(), out.begin() + kPrefixSize);
    return out;
}

Bytes notice(Notice why) { return {0, 0, static_cast<uint8_t>(why)}; }

Bytes addressed_request(uint16_t node, std::span<const uint8_t> m) {
    Bytes out = {static_cast<uint8_t>((kAddressedFlag | m.size()) >> 8), static_cast<uint8_t>(m.size()),
                 static_cast<uint8_t>(node >> 8), static_cast<uint8_t>(node)};
    out.insert(out.end(), m.begin(), m.end());
    return out;
}

Bytes addressed_answer(uint16_t node, uint32_t latency_us, uint8_t retries, std::span<const uint8_t> m) {
    Bytes out = {static_cast<uint8_t>((kAddressedFlag | m.size()) >> 8),
                 static_cast<uint8_t>(m.size()),
                 static_cast<uint8_t>(node >> 8),
                 static_cast<uint8_t>(node),
                 static_cast<uint8_t>(latency_us >> 24),
                 static_cast<uint8_t>(latency_us >> 16),
                 static_cast<uint8_t>(latency_us >> 8),
                 static_cast<uint8_t>(latency_us),
                 retries};
    out.insert(out.end(), m.begin(), m.end());
    return out;
}

RequestFront front_of_requests(std::span<const uint8_t> in) {
    if (in.size() < kPrefixSize) return {RequestFront::kIncomplete, 0};
    const size_t prefix = prefix_of(in);
    const bool addressed = (prefix & kAddressedFlag) != 0;
    const size_t length = prefix & ~size_t{kAddressedFlag};
    const size_t header = addressed ? kAddressedRequestHeader : kPrefixSize;
    // Refused with the prefix as it came (what the bridge's log reports).
    if (length < kMinRequest || length > kMaxRequest) return {RequestFront::kRefused, prefix, addressed};
    if (in.size() < header) return {RequestFront::kIncomplete, length, addressed};
    const uint16_t node = addressed ? static_cast<uint16_t>(in[2] << 8 | in[3]) : 0;
    if (in.size() < header + length) return {RequestFront::kIncomplete, length, addressed, node, header};
    return {RequestFront::kRequest, length, addressed, node, header};
}

std::optional<FromBridge> AnswerReader::next() {
    if (buffer_.size() < kPrefixSize) return std::nullopt;
    const size_t prefix = prefix_of(buffer_);
    FromBridge r;
    r.addressed = (prefix & kAddressedFlag) != 0;
    const size_t length = prefix & ~size_t{kAddressedFlag};
    const size_t header = r.addressed ? kAddressedAnswerHeader : kPrefixSize;
    if (prefix == 0) {
        if (buffer_.size() < kNoticeSize) return std::nullopt;
        r.kind = FromBridge::kNotice;
        r.reason = buffer_[kPrefixSize];
        buffer_.erase(buffer_.begin(), buffer_.begin() + kNoticeSize);
        return r;
    }
    if (length < kMinAnswer || length > kMaxAnswer) {
        r.kind = FromBridge::kBroken;
        r.broken = "a length prefix of " + std::to_string(prefix) + " bytes: an answer has " + std::to_string(kMinAnswer) +
                   " to " + std::to_string(kMaxAnswer);
        return r;   // left in the buffer: every later call says the same
    }
    if (buffer_.size() < header + length) return std::nullopt;
    if (r.addressed) {
        r.node = static_cast<uint16_t>(buffer_[2] << 8 | buffer_[3]);
        r.latency_us = static_cast<uint32_t>(buffer_[4]) << 24 | static_cast<uint32_t>(buffer_[5]) << 16 |
                       static_cast<uint32_t>(buffer_[6]) << 8 | buffer_[7];
        r.retries = buffer_[8];
    }
    const auto end = buffer_.begin() + static_cast<long>(header + length);
    r.message.assign(buffer_.begin() + static_cast<long>(header), end);
    buffer_.erase(buffer_.begin(), end);
    return r;
}

}  // namespace tesmar::bridge_stream
