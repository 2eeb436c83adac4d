#include "devices/plc_modem.h"

#include "protocol/byte_text.h"

#include <algorithm>
#include <cstdio>

namespace tesmar::sim {

namespace hf = host_frame;

namespace {
constexpr size_t kGivenUpKept = 16;

std::string hex(const Bytes &b) { return byte_text::spaced_hex(b); }

std::string hex4(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04X", v);
    return buf;
}
}  // namespace

PlcModem::PlcModem(Hooks hooks) : hooks_(std::move(hooks)) {}

// ---------------------------------------------------------------- to the board

void PlcModem::send(Bytes f, bool ignore_pause) {
    if (silent) return;
    if (corrupt) f.back() = static_cast<uint8_t>(f.back() + 1);
    uint64_t t = now();
    uint64_t start = std::max(t, line_free_at_);
    if (!ignore_pause && !no_pause) start = std::max(start, quiet_until_);
    line_free_at_ = start + byte_ns * f.size();
    if (hf::releases_channel(f)) quiet_until_ = line_free_at_ + pause_after_release_ns;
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

void PlcModem::heard(int peer, Bytes message) {
    queue_.push_back(Pending{std::move(message), nullptr, peer});
    if (!on_air_) send_next();
}

void PlcModem::send_next() {
    if (queue_.empty()) return;
    const Bytes &m = queue_.front().message;
    if (m.size() > hf::kMaxDataMessage) {
        if (hooks_.note) hooks_.note("request of " + std::to_string(m.size()) + " bytes does not fit a frame: dropped");
        queue_.pop_front();
        send_next();
        return;
    }
    on_air_ = true;
    uint64_t serial = ++air_serial_;
    air_reply_ = next_reply_;
    next_reply_ = hf::next_reply(next_reply_);
    send(hf::data_frame(m, air_reply_));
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
    switch (rx_.feed(byte)) {
    case hf::Assembler::Step::kStray: return violation("byte outside a frame", {byte});
    case hf::Assembler::Step::kBadLength: {
        Bytes f = rx_.take();
        return violation(hf::describe(hf::Error::kBadLength, f), f);
    }
    case hf::Assembler::Step::kFrame:
        ++rx_serial_;   // no time-out for a finished frame
        return end_of_frame(rx_.take());
    case hf::Assembler::Step::kInside: break;
    }
    // The frame must go on within the inter-byte time-out.
    uint64_t serial = ++rx_serial_;
    hooks_.later(inter_byte_timeout_ns, [this, serial] {
        if (rx_serial_ != serial || !rx_.inside()) return;
        Bytes f = rx_.take();
        violation("frame unfinished after " + std::to_string(inter_byte_timeout_ns / 1'000'000) + " ms without a byte", f);
    });
}

void PlcModem::end_of_frame(Bytes f) {
    if (hf::Error e = hf::check_from_board(f); e != hf::Error::kNone) return violation(hf::describe(e, f), f);
    ++frames_from_board;
    handle_frame(f);
}

void PlcModem::handle_frame(const Bytes &f) {
    if (f[4] == hf::kTypeNop) {
        ++nops_answered;
        if (hooks_.note) hooks_.note("NOP frame: answered");
        release(hf::nop_frame(), nullptr);
        return;
    }
    hf::AnswerFrame answer = hf::decode_answer(f);
    const uint16_t reply = answer.reply;
    if (!on_air_ || reply != air_reply_ || queue_.empty()) {
        if (std::find(given_up_.begin(), given_up_.end(), reply) != given_up_.end()) {
            ++late_answers;
            if (hooks_.note) hooks_.note("answer to request " + hex4(reply) + ", given up before: dropped");
            return;
        }
        return violation("answer frame with reply field " + hex4(reply) + ", which numbers no request on the air", f);
    }
    ++air_serial_;   // the give-up timer of this request no longer applies
    auto done = std::move(queue_.front().answer);
    const int peer = queue_.front().peer;
    queue_.pop_front();
    if (on_line) {
        // On the power line to the requester; the report follows what happened there.
        on_line(peer, answer.message, [this](uint8_t status) {
            release(hf::report_status(status), [this] {
                on_air_ = false;
                send_next();
            });
        });
        return;
    }
    if (done) done(answer.message);
    // The modem transmits on the power line, then reports and frees the channel.
    hooks_.later(air_time_ns, [this] {
        release(hf::report(error_reports), [this] {
            on_air_ = false;
            send_next();
        });
    });
}

}  // namespace tesmar::sim
