#include "protocol_view.h"

#include <cstdio>

#include "protocol/host_frame.h"
#include "json_text.h"
#include "plc_protocol.h"

namespace tesmar::web {

void Port2View::edge(int line, bool level, sim::Cycles at) {
    LineDecoder &d = decoders_[line];
    sim::Cycles bit = board_.chip.uart2.bit_cycles();
    if (d.in_char && at >= d.start + 10 * bit - bit / 2) finish_char(line);
    if (!d.in_char) {
        if (level) return;                 // only a falling edge starts a character
        d.in_char = true;
        d.start = at;
        d.edges.clear();
    }
    d.edges.push_back({at, level});
}

void Port2View::finish_char(int line) {
    LineDecoder &d = decoders_[line];
    d.in_char = false;
    sim::Cycles bit = board_.chip.uart2.bit_cycles();
    // Sample the middle of each data bit, LSB first (8N1).
    uint8_t byte = 0;
    for (int i = 0; i < 8; ++i) {
        sim::Cycles t = d.start + bit * static_cast<sim::Cycles>(i + 1) + bit / 2;
        bool level = false;
        for (const Edge &e : d.edges)
            if (e.at <= t) level = e.level;
        if (level) byte = static_cast<uint8_t>(byte | (1u << i));
    }
    frame_byte(line, byte);
}

std::string describe_message(std::span<const uint8_t> m) {
    if (m.size() < 6) return {};
    static const char *const names[] = {"identify", "write bits", "read bits", "write words", "read words"};
    unsigned command = m[0] & 0x3F;
    bool answer = m[0] & 0x80, error = (m[0] & 0xC0) == 0xC0;
    std::string message = std::string(command < 5 ? names[command] : "command " + std::to_string(command)) +
                          (error ? " error: " + plc::error_name(m.size() > 6 ? m[6] : 0) : answer ? " answer" : " request") +
                          ", device " + std::to_string(m[1] << 8 | m[2]) + ", tag " + std::to_string(m[3] << 8 | m[4]) + ", " +
                          std::to_string(m[5]) + " data bytes";
    if (!answer && m.size() >= 8 && command >= 1) message += ", from " + std::to_string(m[6]) + " count " + std::to_string(m[7]);
    return message;
}

void Port2View::frame_byte(int line, uint8_t byte) {
    // Stray bytes and impossible length fields show in the modem's log; the
    // page lists whole frames.
    host_frame::Assembler &assembler = decoders_[line].assembler;
    if (assembler.feed(byte) != host_frame::Assembler::Step::kFrame) return;
    const host_frame::Bytes f = assembler.take();
    const std::string checksum =
        host_frame::checksum(std::span<const uint8_t>(f.data(), f.size() - 1)) == f.back() ? "good" : "bad";
    const uint8_t type = f[4];
    std::string what, message;
    plc::Bytes m;
    const host_frame::AnswerFrame answer = host_frame::decode_answer(f);
    if (const host_frame::DataFrame data = host_frame::decode_data(f); data.error != host_frame::Error::kNotData) {
        what = "data frame";
        m = data.message;
    } else if (answer.has_reply && !answer.message.empty()) {
        what = "answer frame";
        m = answer.message;
    } else if (type == host_frame::kTypeAnswer) {
        const host_frame::Report report = host_frame::decode_report(f);
        what = std::string("modem report") + (report.error == host_frame::Error::kNone && report.error_flag ? " (error)" : "");
    } else if (type == host_frame::kTypeNop) {
        what = "NOP frame";
    } else {
        char buf[32];
        std::snprintf(buf, sizeof buf, "frame of type 0x%02x", type);
        what = buf;
    }
    message = describe_message(m);
    if (frames_.size() >= kMaxFrames) {
        frames_.pop_front();
        ++frames_dropped_;
    }
    std::string hex = to_hex(std::string(f.begin(), f.end()));
    if (hex.size() > 96) hex = hex.substr(0, 96) + "...";
    frames_.push_back("{\"t\":" + json_string(board_.log().board_time(board_.engine.now())) + ",\"dir\":" +
                      json_string(line == 0 ? "from" : "to") + ",\"what\":" + json_string(what) +
                      ",\"length\":" + std::to_string(f.size()) + ",\"checksum\":" + json_string(checksum) +
                      ",\"message\":" + json_string(message) + ",\"hex\":" + json_string(hex) + "}");
}

std::vector<std::string> Port2View::take_frames() {
    const sim::Cycles now = board_.engine.now();
    for (int line = 0; line < 2; ++line)
        if (decoders_[line].in_char && now >= decoders_[line].start + 10 * board_.chip.uart2.bit_cycles()) finish_char(line);
    std::vector<std::string> out(frames_.begin(), frames_.end());
    frames_.clear();
    return out;
}

}  // namespace tesmar::web
