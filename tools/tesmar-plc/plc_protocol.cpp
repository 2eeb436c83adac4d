#include "plc_protocol.h"

#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace tesmar::plc {

namespace {

Bytes header(uint8_t command, uint16_t tag, const Bytes &data) {
    Bytes m = {command, 0, 0, static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag),
               static_cast<uint8_t>(data.size())};
    for (uint8_t b : data) m.push_back(b);
    return m;
}

}  // namespace

Bytes identify_request(uint16_t tag) { return header(kIdentify, tag, {}); }

Bytes read_bits_request(uint8_t start, uint8_t count, uint16_t tag) { return header(kReadBits, tag, {start, count}); }

Bytes write_bits_request(uint8_t start, const std::vector<bool> &bits, uint16_t tag) {
    Bytes data = {start, static_cast<uint8_t>(bits.size())};
    data.resize(2 + (bits.size() + 7) / 8, 0);
    for (size_t k = 0; k < bits.size(); ++k)
        if (bits[k]) data[2 + k / 8] = static_cast<uint8_t>(data[2 + k / 8] | (1u << (k % 8)));
    return header(kWriteBits, tag, data);
}

Bytes read_words_request(uint8_t start, uint8_t count, uint16_t tag) { return header(kReadWords, tag, {start, count}); }

Bytes write_words_request(uint8_t start, const std::vector<uint16_t> &values, uint16_t tag) {
    Bytes data = {start, static_cast<uint8_t>(values.size())};
    for (uint16_t v : values) {
        data.push_back(static_cast<uint8_t>(v >> 8));
        data.push_back(static_cast<uint8_t>(v));
    }
    return header(kWriteWords, tag, data);
}

std::string error_name(uint8_t code) {
    switch (code) {
    case 1: return "unrecognised command";
    case 2: return "out of range";
    case 3: return "wrong length";
    default: return "error " + std::to_string(code);
    }
}

Answer parse_answer(const Bytes &a, const Bytes &request) {
    Answer r;
    auto reject = [&](const std::string &why) {
        r.ok = false;
        r.problem = why;
        return r;
    };
    if (a.size() < 6) return reject("answer shorter than its 6-byte header");
    if (a.size() != 6u + a[5]) return reject("answer length " + std::to_string(a.size()) + " does not match its data length " + std::to_string(a[5]));
    if (!(a[0] & 0x80)) return reject("answer without the response flag");
    r.command = static_cast<uint8_t>(a[0] & 0x3F);
    r.device = static_cast<uint16_t>(a[1] << 8 | a[2]);
    r.tag = static_cast<uint16_t>(a[3] << 8 | a[4]);
    if (request.size() >= 5 && r.tag != (request[3] << 8 | request[4])) return reject("answer to another request (tag differs)");
    if (a[0] & 0x40) {
        if (a[5] < 1) return reject("error answer without a code");
        r.error = a[6];
        r.problem = error_name(r.error);
        return r;
    }
    if (!request.empty() && r.command != (request[0] & 0x3F)) return reject("answer to another command");
    switch (r.command) {
    case kIdentify:
        r.identity.assign(a.begin() + 6, a.end());
        break;
    case kReadBits:
        if (a[5] < 2) return reject("read-bits answer too short");
        r.start = a[6];
        r.count = a[7];
        if (a[5] != 2 + (r.count + 7) / 8) return reject("read-bits answer length does not match its count");
        for (unsigned k = 0; k < r.count; ++k) r.bits.push_back((a[8 + k / 8] >> (k % 8)) & 1u);
        break;
    case kReadWords:
        if (a[5] < 2) return reject("read-words answer too short");
        r.start = a[6];
        r.count = a[7];
        if (a[5] != 2 + 2 * r.count) return reject("read-words answer length does not match its count");
        for (unsigned k = 0; k < r.count; ++k) r.words.push_back(static_cast<uint16_t>(a[8 + 2 * k] << 8 | a[9 + 2 * k]));
        break;
    default:
        if (a[5] != 0) return reject("write answer with data");
        break;
    }
    r.ok = true;
    return r;
}

std::string to_hex(const Bytes &bytes) {
    std::string out;
    char buf[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
        out += buf;
    }
    return out;
}

Bytes from_hex(const std::string &text) {
    Bytes out;
    std::string digits;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c)) || c == ':' || c == ',') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) throw std::invalid_argument(std::string("'") + c + "' is not a hex digit");
        digits += c;
    }
    if (digits.size() % 2) throw std::invalid_argument("odd number of hex digits");
    for (size_t i = 0; i < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace tesmar::plc
