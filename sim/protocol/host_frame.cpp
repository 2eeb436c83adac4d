#include "protocol/host_frame.h"

#include "protocol/byte_text.h"

#include <algorithm>
#include <cstdio>

namespace tesmar::host_frame {

namespace {

// The length field of a frame with at least three bytes.
size_t length_field(std::span<const uint8_t> f) { return static_cast<size_t>(f[1] | f[2] << 8); }

uint16_t big_endian(std::span<const uint8_t> f, size_t at) { return static_cast<uint16_t>(f[at] << 8 | f[at + 1]); }

bool has_answer_header(std::span<const uint8_t> f) {
    return f.size() > kAnswerReplyAt + 2 && f[4] == kTypeAnswer &&
           std::equal(std::begin(kAnswerFixed), std::end(kAnswerFixed), f.begin() + kAnswerFixedAt);
}

// An answer frame's own checks, once the envelope and the type are right.
Error check_answer(std::span<const uint8_t> f) {
    if (f.size() < kAnswerMessageAt + kMinAnswerMessage + 1) return Error::kAnswerTooShort;
    if (!std::equal(std::begin(kAnswerFixed), std::end(kAnswerFixed), f.begin() + kAnswerFixedAt))
        return Error::kAnswerHeader;
    const size_t data_length = f[kAnswerMessageAt + 5];
    if (length_field(f) != kAnswerMessageAt - 3 + kMinAnswerMessage + data_length) return Error::kAnswerLength;
    return Error::kNone;
}

std::string hex(std::span<const uint8_t> b) { return byte_text::spaced_hex(b); }

}  // namespace

uint8_t checksum(std::span<const uint8_t> without_checksum) {
    uint8_t sum = 0;
    for (size_t i = 1; i < without_checksum.size(); ++i) sum = static_cast<uint8_t>(sum + without_checksum[i]);
    return sum;
}

Bytes frame(uint8_t type, const Bytes &body) {
    const size_t length = kMinLength + body.size();
    Bytes f = {kStart, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), 0x00, type};
    f.insert(f.end(), body.begin(), body.end());
    f.push_back(checksum(f));
    return f;
}

Bytes data_frame(const Bytes &message, uint16_t reply) {
    Bytes body(kDataMessageAt - 5, 0);   // selector 0: the message at byte 26
    body[kDataReplyAt - 5] = static_cast<uint8_t>(reply >> 8);
    body[kDataReplyAt + 1 - 5] = static_cast<uint8_t>(reply);
    body.insert(body.end(), message.begin(), message.end());
    return frame(kTypeData, body);
}

Bytes answer_frame(uint16_t reply, const Bytes &message) {
    Bytes body(std::begin(kAnswerFixed), std::end(kAnswerFixed));
    body.push_back(static_cast<uint8_t>(reply >> 8));
    body.push_back(static_cast<uint8_t>(reply));
    body.insert(body.end(), message.begin(), message.end());
    return frame(kTypeAnswer, body);
}

Bytes report_status(uint8_t b7) { return frame(kTypeAnswer, {0x01, 0x01, b7}); }

Bytes report(bool error) { return report_status(error ? kReportNotAcknowledged : kReportDelivered); }

Bytes nop_frame() { return frame(kTypeNop, {}); }

Error check_envelope(std::span<const uint8_t> f) {
    if (f.size() < kNopSize) return Error::kTooShort;
    if (f[0] != kStart) return Error::kBadStart;
    const size_t length = length_field(f);
    if (length < kMinLength || length > kMaxLength) return Error::kBadLength;
    if (f.size() != length + 4) return Error::kSizeMismatch;
    if (checksum(f.first(f.size() - 1)) != f.back()) return Error::kBadChecksum;
    if (f[3] != 0x00) return Error::kByte3NotZero;
    return Error::kNone;
}

Error check_from_board(std::span<const uint8_t> f) {
    if (Error e = check_envelope(f); e != Error::kNone) return e;
    if (f[4] == kTypeNop) return f.size() == kNopSize ? Error::kNone : Error::kNopWithBody;
    if (f[4] == kTypeAnswer) return check_answer(f);
    return Error::kUnknownType;
}

std::string describe(Error error, std::span<const uint8_t> f) {
    switch (error) {
    case Error::kNone: return "no fault";
    case Error::kTooShort: return "frame of " + std::to_string(f.size()) + " bytes, shorter than any";
    case Error::kBadStart: return "frame without its start byte";
    case Error::kBadLength:
        return "length " + (f.size() >= 3 ? std::to_string(length_field(f)) : std::string("?")) + " outside " +
               std::to_string(kMinLength) + ".." + std::to_string(kMaxLength);
    case Error::kSizeMismatch: return "frame of " + std::to_string(f.size()) + " bytes against its length field";
    case Error::kBadChecksum: return "bad checksum";
    case Error::kByte3NotZero: return "byte 3 is not 0";
    case Error::kUnknownType:
        return "frame type " + (f.size() > 4 ? hex(f.subspan(4, 1)) : std::string("?")) + " is neither 0x00 nor 0x60";
    case Error::kNopWithBody: return "NOP frame of " + std::to_string(f.size()) + " bytes";
    case Error::kAnswerTooShort: return "answer frame shorter than its header and a 6-byte message";
    case Error::kAnswerHeader: return "answer frame bytes 5..13 differ from " + hex(kAnswerFixed);
    case Error::kAnswerLength:
        if (f.size() <= kAnswerMessageAt + 5) return "answer frame length does not match its message";
        return "answer frame length " + std::to_string(f.size() - 4) + " does not match its message (data length " +
               std::to_string(f[kAnswerMessageAt + 5]) + ")";
    case Error::kNotAnswer: return "not an answer frame";
    case Error::kNotData: return "not a data frame";
    case Error::kNotReport: return "not a report";
    }
    return "unknown fault";
}

bool releases_channel(std::span<const uint8_t> f) {
    return f.size() > 4 &&
           (f[4] == kTypeNop || (f[4] == kTypeAnswer && f.size() > kReportErrorAt && f[kReportReleasesAt] == 1));
}

AnswerFrame decode_answer(std::span<const uint8_t> f) {
    AnswerFrame a;
    a.has_reply = has_answer_header(f);
    if (a.has_reply) {
        a.reply = big_endian(f, kAnswerReplyAt);
        a.message.assign(f.begin() + kAnswerMessageAt, f.end() - 1);
    }
    a.error = check_envelope(f);
    if (a.error == Error::kNone) a.error = f[4] == kTypeAnswer ? check_answer(f) : Error::kNotAnswer;
    return a;
}

DataFrame decode_data(std::span<const uint8_t> f) {
    DataFrame d;
    d.error = check_envelope(f);
    if (d.error != Error::kNone) return d;
    if (f[4] != kTypeData || f.size() < kDataMessageAt + 1) {
        d.error = Error::kNotData;
        return d;
    }
    d.selector = f[kDataSelectorAt];
    d.reply = big_endian(f, kDataReplyAt);
    d.message.assign(f.begin() + kDataMessageAt, f.end() - 1);
    return d;
}

Report decode_report(std::span<const uint8_t> f) {
    Report r;
    r.error = check_envelope(f);
    if (r.error != Error::kNone) return r;
    if (f[4] != kTypeAnswer || f.size() != kReportSize) {
        r.error = Error::kNotReport;
        return r;
    }
    r.releases = f[kReportReleasesAt] == 1;
    r.error_flag = f[kReportErrorAt] == 1;
    return r;
}

Assembler::Step Assembler::feed(uint8_t byte) {
    if (complete_) take();   // the last frame or bad start, not taken: forgotten
    if (partial_.empty()) {
        if (byte != kStart) return Step::kStray;
        partial_.push_back(byte);
        return Step::kInside;
    }
    partial_.push_back(byte);
    if (partial_.size() < 3) return Step::kInside;
    if (partial_.size() == 3) {
        const size_t length = length_field(partial_);
        if (length < kMinLength || length > kMaxLength) {
            complete_ = true;
            return Step::kBadLength;
        }
        need_ = length + 4;
    }
    if (partial_.size() < need_) return Step::kInside;
    complete_ = true;
    return Step::kFrame;
}

Bytes Assembler::take() {
    Bytes out;
    out.swap(partial_);
    need_ = 0;
    complete_ = false;
    return out;
}

}  // namespace tesmar::host_frame
