#include "plc_protocol.h"

#include "protocol/byte_text.h"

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
    if (!request.empty() && r.command != (request[0] & 0x3F))
        return reject("answer to command " + std::to_string(r.command) + ", asked command " + std::to_string(request[0] & 0x3F));
    if (a[0] & 0x40) {
        if (a[5] < 1) return reject("error answer without a code");
        r.error = a[6];
        r.device_error = true;
        r.problem = error_name(r.error);
        return r;
    }
    // A read answer names the registers it carries: they must be those asked.
    if ((r.command == kReadBits || r.command == kReadWords) && request.size() >= 8 && a[5] >= 2) {
        if (a[6] != request[6])
            return reject("answer for registers from " + std::to_string(a[6]) + ", asked from " + std::to_string(request[6]));
        if (a[7] != request[7])
            return reject("answer with " + std::to_string(a[7]) + " registers, asked " + std::to_string(request[7]));
    }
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

std::string to_hex(const Bytes &bytes) { return byte_text::spaced_hex(bytes); }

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

std::optional<long> parse_number(const std::string &text, long lo, long hi) {
    if (text.empty() || text.size() > 20) return std::nullopt;
    int base = 10;
    size_t i = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        i = 2;
    }
    long v = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        v = v * base + d;
        if (v > hi) return std::nullopt;   // also keeps v from overflowing
    }
    if (v < lo) return std::nullopt;
    return v;
}

std::vector<Run> parse_registers(const std::string &text, unsigned limit) {
    std::vector<Run> runs;
    auto number = [&](const std::string &t) {
        auto v = parse_number(t, 0, static_cast<long>(limit) - 1);
        if (!v) throw std::invalid_argument("register '" + t + "' must be a number from 0 to " + std::to_string(limit - 1));
        return static_cast<unsigned>(*v);
    };
    size_t at = 0;
    do {
        size_t comma = text.find(',', at);
        std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        at = comma == std::string::npos ? std::string::npos : comma + 1;
        if (item.empty()) throw std::invalid_argument("empty item in the register list '" + text + "'");
        size_t dash = item.find('-');
        unsigned first = number(item.substr(0, dash)), last = first;
        if (dash != std::string::npos) last = number(item.substr(dash + 1));
        if (last < first) throw std::invalid_argument("range '" + item + "' runs backwards");
        // Joins a register that continues the run before it.
        if (!runs.empty() && runs.back().start + runs.back().count == first && runs.back().count + (last - first + 1) <= 255)
            runs.back().count += last - first + 1;
        else
            runs.push_back({first, last - first + 1});
    } while (at != std::string::npos);
    return runs;
}

}  // namespace tesmar::plc
