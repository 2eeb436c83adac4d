#include "debug/gdb_packet.h"

#include "protocol/byte_text.h"

namespace tesmar::sim::gdb {

namespace {

constexpr char kEscape = 0x7d, kInterruptByte = 0x03;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void PacketReader::feed(const char *data, size_t size, std::vector<PacketEvent> *out) {
    for (size_t i = 0; i < size; ++i) {
        const char c = data[i];
        switch (state_) {
        case kIdle:
            if (c == '$') {
                state_ = kPayload;
                payload_.clear();
                overlong_ = false;
            } else if (c == '+') {
                out->push_back({PacketEvent::kAck, {}});
            } else if (c == '-') {
                out->push_back({PacketEvent::kNak, {}});
            } else if (c == kInterruptByte) {
                out->push_back({PacketEvent::kInterrupt, {}});
            }
            break;
        case kPayload:
            if (c == '#') {
                state_ = kChecksum1;
                sum_digits_ = 0;
            } else if (payload_.size() < kMaxPayload) {
                payload_ += c;
            } else {
                overlong_ = true;   // kept reading to its end, then dropped
            }
            break;
        case kChecksum1:
        case kChecksum2: {
            const int v = hex_value(c);
            sum_digits_ = sum_digits_ * 16 + (v < 0 ? 0x100 : v);
            if (state_ == kChecksum1) {
                state_ = kChecksum2;
                break;
            }
            state_ = kIdle;
            if (overlong_) out->push_back({PacketEvent::kOverlong, {}});
            else if (sum_digits_ == checksum(payload_)) out->push_back({PacketEvent::kPacket, payload_});
            else out->push_back({PacketEvent::kBadChecksum, payload_});
            payload_.clear();
            break;
        }
        }
    }
}

uint8_t checksum(const std::string &payload) {
    unsigned sum = 0;
    for (char c : payload) sum += static_cast<uint8_t>(c);
    return static_cast<uint8_t>(sum);
}

std::string frame(const std::string &payload) {
    std::string body;
    body.reserve(payload.size() + 8);
    for (char c : payload) {
        if (c == '$' || c == '#' || c == kEscape || c == '*') {
            body += kEscape;
            body += static_cast<char>(c ^ 0x20);
        } else {
            body += c;
        }
    }
    static const char digits[] = "0123456789abcdef";
    const uint8_t cs = checksum(body);
    return "$" + body + "#" + digits[cs >> 4] + digits[cs & 15];
}

bool unescape_binary(const std::string &in, std::string *out) {
    out->clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != kEscape) {
            *out += in[i];
            continue;
        }
        if (++i == in.size()) return false;
        *out += static_cast<char>(in[i] ^ 0x20);
    }
    return true;
}

std::string to_hex(const std::string &bytes) { return byte_text::packed_hex(bytes); }

bool from_hex(const std::string &text, std::string *bytes) {
    if (text.size() % 2) return false;
    bytes->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        *bytes += static_cast<char>(hi * 16 + lo);
    }
    return true;
}

bool parse_hex32(const std::string &text, uint32_t *value) {
    if (text.empty() || text.size() > 8) return false;
    uint32_t v = 0;
    for (char c : text) {
        const int d = hex_value(c);
        if (d < 0) return false;
        v = v * 16 + static_cast<uint32_t>(d);
    }
    *value = v;
    return true;
}

std::string le_hex32(uint32_t value) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
    return to_hex(bytes);
}

}  // namespace tesmar::sim::gdb
