#include "devices/plc_modem.h"

#include <cstdio>

namespace tesmar::sim {

namespace {
constexpr uint8_t kStart = 0xCA;
constexpr uint8_t kTypeNop = 0x00;
constexpr uint8_t kTypeAnswer = 0x60;
constexpr uint8_t kTypeData = 0x68;
constexpr size_t kPayloadOffset = 26;
constexpr size_t kMaxFrame = 128;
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

void PlcModem::send(Bytes f) {
    if (silent) return;
    if (corrupt) f.back() = static_cast<uint8_t>(f.back() + 1);
    ++frames_to_board;
    hooks_.to_board(f);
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
    send(data_frame(m, next_reply_++));
    hooks_.later(give_up_ns, [this, serial] {
        if (!on_air_ || air_serial_ != serial || queue_.empty()) return;
        if (hooks_.note) hooks_.note("no answer from the board: request dropped");
        queue_.pop_front();
        on_air_ = false;
        send_next();
    });
}

void PlcModem::from_board(uint8_t byte) {
    if (silent) return;
    if (rx_.empty()) {
        if (byte != kStart) return;   // hunting for a start byte
        rx_.push_back(byte);
        return;
    }
    rx_.push_back(byte);
    if (rx_.size() == 3) rx_need_ = 4 + (rx_[1] | (rx_[2] << 8));
    if (rx_.size() >= 3 && rx_.size() == rx_need_) {
        Bytes f;
        f.swap(rx_);
        Bytes without(f.begin(), f.end() - 1);
        if (checksum(without) != f.back()) {
            ++bad_frames;
            if (hooks_.note) hooks_.note("frame from the board with a bad checksum: dropped");
            return;
        }
        ++frames_from_board;
        handle_frame(f);
    } else if (rx_.size() > kMaxFrame + 4) {
        ++bad_frames;
        rx_.clear();
    }
}

void PlcModem::handle_frame(const Bytes &f) {
    uint8_t type = f.size() > 4 ? f[4] : 0xFF;
    if (type == kTypeNop) {
        ++nops_answered;
        if (hooks_.note) hooks_.note("NOP frame: answered");
        send(frame(kTypeNop, {}));
        return;
    }
    if (type != kTypeAnswer || f.size() < 17) {
        if (hooks_.note) hooks_.note("frame of type " + std::to_string(type) + " from the board: ignored");
        return;
    }
    Bytes answer(f.begin() + 16, f.end() - 1);
    ++air_serial_;   // the give-up timer of this request no longer applies
    if (!queue_.empty()) {
        auto done = std::move(queue_.front().answer);
        queue_.pop_front();
        if (done) done(answer);
    }
    // The modem transmits on the power line, then reports and frees the channel.
    hooks_.later(air_time_ns, [this] {
        send(frame(kTypeAnswer, {0x01, 0x01, static_cast<uint8_t>(error_reports ? 1 : 0)}));
        on_air_ = false;
        send_next();
    });
}

}  // namespace tesmar::sim
