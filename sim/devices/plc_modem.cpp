#include "devices/plc_modem.h"

#include <algorithm>
#include <cstdio>

namespace tesmar::sim {

namespace {
constexpr uint8_t kStart = 0xCA;
constexpr uint8_t kTypeNop = 0x00;
constexpr uint8_t kTypeAnswer = 0x60;
constexpr uint8_t kTypeData = 0x68;
constexpr size_t kPayloadOffset = 26;
constexpr size_t kMaxFrame = 128;
// Bytes 5..13 of every answer frame.
constexpr uint8_t kAnswerFixed[9] = {0x01, 0x00, 0x01, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00};
constexpr size_t kGivenUpKept = 16;

std::string hex(const Bytes &b) {
    std::string out;
    char buf[4];
    for (size_t i = 0; i < b.size(); ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", b[i]);
        out += buf;
    }
    return out;
}

std::string hex4(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04X", v);
    return buf;
}
}  // namespace

PlcModem::PlcModem(Hooks hooks) : hooks_(std::move(hooks)) {}

uint8_t PlcModem::checksum(const Bytes &f) {
    uint8_t sum = 0;
    for (size_t i = 1; i < f.size(); ++i) sum = static_cast<uint8_t>(sum + f[i]);
    return sum;
}

Bytes PlcModem::frame(uint8_t type, const Bytes &body) {
    size_t length = 2 + body.size();   // byte 3, type, body
    Bytes f = {kStart, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), 0x00, type};
    f.insert(f.end(), body.begin(), body.end());
    f.push_back(checksum(f));
    return f;
}

Bytes PlcModem::data_frame(const Bytes &message, uint16_t reply) {
    Bytes body(kPayloadOffset - 5, 0);   // bytes 5..25
    body[20 - 5] = 0;                    // header-size selector: message at byte 26
    body[21 - 5] = static_cast<uint8_t>(reply >> 8);
    body[22 - 5] = static_cast<uint8_t>(reply);
    body.insert(body.end(), message.begin(), message.end());
    return frame(kTypeData, body);
}

bool PlcModem::releases_channel(const Bytes &f) {
    return f.size() > 4 && (f[4] == kTypeNop || (f[4] == kTypeAnswer && f.size() > 7 && f[6] == 1));
}

// ---------------------------------------------------------------- to the board

void PlcModem::send(Bytes f, bool ignore_pause) {
    if (silent) return;
    if (corrupt) f.back() = static_cast<uint8_t>(f.back() + 1);
    uint64_t t = now();
    uint64_t start = std::max(t, line_free_at_);
    if (!ignore_pause && !no_pause) start = std::max(start, quiet_until_);
    line_free_at_ = start + byte_ns * f.size();
    if (releases_channel(f)) quiet_until_ = line_free_at_ + pause_after_release_ns;
    ++frames_to_board;
    if (start == t) {
        hooks_.to_board(f);
    } else {
        // Each frame starts after the one before has ended: the order holds.
        hooks_.later(start - t, [this, f = std::move(f)] { hooks_.to_board(f); });
    }
}

// A frame that frees the board's channel, with the faults that befall such
// frames; `then` runs when the modem is done with it (sent, or not).
void PlcModem::release(Bytes f, std::function<void()> then) {
    if (lost_reports) {
        ++reports_lost;
        if (hooks_.note) hooks_.note("fault: releasing frame lost (" + hex(f) + ")");
        if (then) then();
        return;
    }
    auto go = [this, f, then] {
        send(f);
        if (duplicate_reports) {
            ++reports_duplicated;
            if (hooks_.note) hooks_.note("fault: releasing frame sent twice");
            send(f, true);   // straight after the first, into the board's pause
        }
        if (then) then();
    };
    if (late_reports) {
        ++reports_late;
        if (hooks_.note) hooks_.note("fault: releasing frame held back " + std::to_string(late_report_ns / 1'000'000) + " ms");
        hooks_.later(late_report_ns, go);
        return;
    }
    go();
}

void PlcModem::submit(Bytes message, std::function<void(const Bytes &)> answer) {
    queue_.push_back(Pending{std::move(message), std::move(answer)});
    if (!on_air_) send_next();
}

void PlcModem::send_next() {
    if (queue_.empty()) return;
    const Bytes &m = queue_.front().message;
    if (kPayloadOffset + m.size() + 1 > kMaxFrame) {
        if (hooks_.note) hooks_.note("request of " + std::to_string(m.size()) + " bytes does not fit a frame: dropped");
        queue_.pop_front();
        send_next();
        return;
    }
    on_air_ = true;
    uint64_t serial = ++air_serial_;
    air_reply_ = next_reply_++;
    if (next_reply_ == 0) next_reply_ = 1;
    send(data_frame(m, air_reply_));
    hooks_.later(give_up_ns, [this, serial] {
        if (!on_air_ || air_serial_ != serial || queue_.empty()) return;
        if (hooks_.note) hooks_.note("no answer from the board to request " + hex4(air_reply_) + ": request dropped");
        given_up_.push_back(air_reply_);
        if (given_up_.size() > kGivenUpKept) given_up_.erase(given_up_.begin());
        queue_.pop_front();
        on_air_ = false;
        send_next();
    });
}

// ---------------------------------------------------------------- from the board

void PlcModem::violation(const std::string &what, const Bytes &bytes) {
    ++violations;
    if (hooks_.note) hooks_.note("malformed from the board: " + what + ": " + hex(bytes));
}

void PlcModem::from_board(uint8_t byte) {
    if (silent) return;
    if (rx_.empty()) {
        if (byte != kStart) {
            violation("byte outside a frame", {byte});
            return;
        }
        rx_.push_back(byte);
    } else {
        rx_.push_back(byte);
        if (rx_.size() == 3) rx_need_ = 4 + (rx_[1] | (rx_[2] << 8));
        if (rx_.size() == 3 && (rx_need_ < 6 || rx_need_ > kMaxFrame)) {
            Bytes f;
            f.swap(rx_);
            violation("length " + std::to_string(rx_need_ - 4) + " outside 2.." + std::to_string(kMaxFrame - 4), f);
            return;
        }
        if (rx_.size() >= 3 && rx_.size() == rx_need_) {
            end_of_frame();
            return;
        }
    }
    // The frame must go on within the inter-byte time-out.
    uint64_t serial = ++rx_serial_;
    hooks_.later(inter_byte_timeout_ns, [this, serial] {
        if (rx_serial_ != serial || rx_.empty()) return;
        Bytes f;
        f.swap(rx_);
        violation("frame unfinished after " + std::to_string(inter_byte_timeout_ns / 1'000'000) + " ms without a byte", f);
    });
}

void PlcModem::end_of_frame() {
    Bytes f;
    f.swap(rx_);
    ++rx_serial_;   // no time-out for a finished frame
    if (checksum(Bytes(f.begin(), f.end() - 1)) != f.back()) return violation("bad checksum", f);
    if (f[3] != 0x00) return violation("byte 3 is not 0", f);
    if (f[4] == kTypeNop) {
        if (f.size() != 6) return violation("NOP frame of " + std::to_string(f.size()) + " bytes", f);
    } else if (f[4] == kTypeAnswer) {
        if (f.size() < 23) return violation("answer frame shorter than its header and a 6-byte message", f);
        if (!std::equal(std::begin(kAnswerFixed), std::end(kAnswerFixed), f.begin() + 5))
            return violation("answer frame bytes 5..13 differ from 01 00 01 00 07 00 00 00 00", f);
        size_t length = f.size() - 4;
        if (length != 13u + 6u + f[16 + 5])
            return violation("answer frame length " + std::to_string(length) + " does not match its message (data length " +
                                 std::to_string(f[16 + 5]) + ")",
                             f);
    } else {
        return violation("frame type " + hex({f[4]}) + " is neither 0x00 nor 0x60", f);
    }
    ++frames_from_board;
    handle_frame(f);
}

void PlcModem::handle_frame(const Bytes &f) {
    if (f[4] == kTypeNop) {
        ++nops_answered;
        if (hooks_.note) hooks_.note("NOP frame: answered");
        release(frame(kTypeNop, {}), nullptr);
        return;
    }
    uint16_t reply = static_cast<uint16_t>(f[14] << 8 | f[15]);
    if (!on_air_ || reply != air_reply_ || queue_.empty()) {
        if (std::find(given_up_.begin(), given_up_.end(), reply) != given_up_.end()) {
            ++late_answers;
            if (hooks_.note) hooks_.note("answer to request " + hex4(reply) + ", given up before: dropped");
            return;
        }
        return violation("answer frame with reply field " + hex4(reply) + ", which numbers no request on the air", f);
    }
    Bytes answer(f.begin() + 16, f.end() - 1);
    ++air_serial_;   // the give-up timer of this request no longer applies
    auto done = std::move(queue_.front().answer);
    queue_.pop_front();
    if (done) done(answer);
    // The modem transmits on the power line, then reports and frees the channel.
    hooks_.later(air_time_ns, [this] {
        release(frame(kTypeAnswer, {0x01, 0x01, static_cast<uint8_t>(error_reports ? 1 : 0)}), [this] {
            on_air_ = false;
            send_next();
        });
    });
}

}  // namespace tesmar::sim
