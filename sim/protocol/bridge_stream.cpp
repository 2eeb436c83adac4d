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

RequestFront front_of_requests(std::span<const uint8_t> in) {
    if (in.size() < kPrefixSize) return {RequestFront::kIncomplete, 0};
    const size_t length = prefix_of(in);
    if (length < kMinRequest || length > kMaxRequest) return {RequestFront::kRefused, length};
    if (in.size() < kPrefixSize + length) return {RequestFront::kIncomplete, length};
    return {RequestFront::kRequest, length};
}

std::optional<FromBridge> AnswerReader::next() {
    if (buffer_.size() < kPrefixSize) return std::nullopt;
    const size_t length = prefix_of(buffer_);
    FromBridge r;
    if (length == 0) {
        if (buffer_.size() < kNoticeSize) return std::nullopt;
        r.kind = FromBridge::kNotice;
        r.reason = buffer_[kPrefixSize];
        buffer_.erase(buffer_.begin(), buffer_.begin() + kNoticeSize);
        return r;
    }
    if (length < kMinAnswer || length > kMaxAnswer) {
        r.kind = FromBridge::kBroken;
        r.broken = "a length prefix of " + std::to_string(length) + " bytes: an answer has " + std::to_string(kMinAnswer) +
                   " to " + std::to_string(kMaxAnswer);
        return r;   // left in the buffer: every later call says the same
    }
    if (buffer_.size() < kPrefixSize + length) return std::nullopt;
    const auto end = buffer_.begin() + static_cast<long>(kPrefixSize + length);
    r.message.assign(buffer_.begin() + kPrefixSize, end);
    buffer_.erase(buffer_.begin(), end);
    return r;
}

}  // namespace tesmar::bridge_stream
