#include "protocol_view.h"

#include <cstdio>

#include "devices/plc_modem.h"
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

void Port2View::frame_byte(int line, uint8_t byte) {
    LineDecoder &d = decoders_[line];
    if (d.frame.empty() && byte != 0xCA) return;   // hunting for a start byte
    d.frame.push_back(byte);
    if (d.frame.size() == 3) d.need = 4 + (d.frame[1] | (d.frame[2] << 8));
    if (d.frame.size() < 3 || d.frame.size() < d.need) {
        if (d.frame.size() > 300) d.frame.clear();
        return;
    }
    std::vector<uint8_t> f;
    f.swap(d.frame);
    std::string checksum = sim::PlcModem::checksum(std::vector<uint8_t>(f.begin(), f.end() - 1)) == f.back() ? "good" : "bad";
    uint8_t type = f.size() > 4 ? f[4] : 0xFF;
    std::string what, message;
    plc::Bytes m;
    if (type == 0x68 && f.size() > 27) {
        what = "data frame";
        m.assign(f.begin() + 26, f.end() - 1);
    } else if (type == 0x60 && f.size() > 17) {
        what = "answer frame";
        m.assign(f.begin() + 16, f.end() - 1);
    } else if (type == 0x60) {
        what = f.size() > 7 ? std::string("modem report") + (f[7] ? " (error)" : "") : "modem report";
    } else if (type == 0x00) {
        what = "NOP frame";
    } else {
        char buf[32];
        std::snprintf(buf, sizeof buf, "frame of type 0x%02x", type);
        what = buf;
    }
    if (m.size() >= 6) {
        static const char *const names[] = {"identify", "write bits", "read bits", "write words", "read words"};
        unsigned command = m[0] & 0x3F;
        bool answer = m[0] & 0x80, error = (m[0] & 0xC0) == 0xC0;
        message = std::string(command < 5 ? names[command] : "command " + std::to_string(command)) +
                  (error ? " error: " + plc::error_name(m.size() > 6 ? m[6] : 0) : answer ? " answer" : " request") +
                  ", device " + std::to_string(m[1] << 8 | m[2]) + ", tag " + std::to_string(m[3] << 8 | m[4]) + ", " +
                  std::to_string(m[5]) + " data bytes";
        if (!answer && m.size() >= 8 && command >= 1) message += ", from " + std::to_string(m[6]) + " count " + std::to_string(m[7]);
    }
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
