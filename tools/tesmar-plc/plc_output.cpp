#include "plc_output.h"

#include "protocol/byte_text.h"

#include <ctime>

namespace tesmar::plc {

namespace {

std::string formatted(const char *format, unsigned a, unsigned b, unsigned c = 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, a, b, c);
    return buf;
}

const char *register_kind(Reading::Kind kind) { return kind == Reading::kBits ? "bit" : "word"; }

std::vector<std::string> text(const Reading &r, bool hex_shown) {
    std::vector<std::string> out;
    if (r.stamp) out.push_back("time " + *r.stamp);
    switch (r.kind) {
    case Reading::kIdentify: out.push_back("device " + std::to_string(r.device) + ": " + r.identity); break;
    case Reading::kBits:
        for (auto &[reg, v] : r.values) out.push_back(formatted("bit %3u = %u", reg, v));
        break;
    case Reading::kWords:
        for (auto &[reg, v] : r.values) out.push_back(formatted("word %3u = %5u (0x%04X)", reg, v, v));
        break;
    case Reading::kWriteBits:
    case Reading::kWriteWords: out.push_back("device " + std::to_string(r.device) + ": written"); break;
    case Reading::kSend:
        if (!hex_shown) out.push_back("answer: " + to_hex(r.raw));
        break;
    }
    return out;
}

std::string values(const Reading &r) {
    std::string line = r.stamp ? *r.stamp + " " : "";
    switch (r.kind) {
    case Reading::kIdentify: line += r.identity; break;
    case Reading::kBits:
    case Reading::kWords: {
        std::string joined;
        for (auto &[reg, v] : r.values) joined += (joined.empty() ? "" : " ") + std::to_string(v);
        line += joined;
        break;
    }
    case Reading::kWriteBits:
    case Reading::kWriteWords: line += std::to_string(r.written); break;
    case Reading::kSend: line += to_hex(r.raw); break;
    }
    return line;
}

// The header and the row.
std::pair<std::string, std::string> csv(const Reading &r) {
    std::string head = r.stamp ? "time" : "", row = r.stamp ? *r.stamp : "";
    auto column = [](std::string &s, const std::string &v) { s += (s.empty() ? "" : ",") + v; };
    switch (r.kind) {
    case Reading::kIdentify:
        column(head, "device"), column(head, "identity");
        column(row, std::to_string(r.device)), column(row, "\"" + r.identity + "\"");
        break;
    case Reading::kBits:
    case Reading::kWords:
        for (auto &[reg, v] : r.values) {
            column(head, std::string(register_kind(r.kind)) + " " + std::to_string(reg));
            column(row, std::to_string(v));
        }
        break;
    case Reading::kWriteBits:
    case Reading::kWriteWords:
        column(head, "device"), column(head, "written");
        column(row, std::to_string(r.device)), column(row, std::to_string(r.written));
        break;
    case Reading::kSend:
        column(head, "answer");
        column(row, to_hex(r.raw));
        break;
    }
    return {head, row};
}

std::string json(const Reading &r) {
    std::string line = "{";
    auto field = [&](const std::string &name, const std::string &value) {
        line += (line.size() > 1 ? "," : "") + json_string(name) + ":" + value;
    };
    if (r.stamp) field("time", json_string(*r.stamp));
    switch (r.kind) {
    case Reading::kIdentify:
        field("device", std::to_string(r.device));
        field("identity", json_string(r.identity));
        break;
    case Reading::kBits:
    case Reading::kWords: {
        field("device", std::to_string(r.device));
        std::string values = "{";
        for (auto &[reg, v] : r.values)
            values += (values.size() > 1 ? "," : "") + json_string(std::to_string(reg)) + ":" + std::to_string(v);
        field(std::string(register_kind(r.kind)) + "s", values + "}");
        break;
    }
    case Reading::kWriteBits:
    case Reading::kWriteWords:
        field("device", std::to_string(r.device));
        field("written", std::to_string(r.written));
        break;
    case Reading::kSend: field("answer", json_string(to_hex(r.raw))); break;
    }
    return line + "}";
}

}  // namespace

std::optional<Format> format_named(const std::string &name) {
    if (name == "text") return Format::kText;
    if (name == "values") return Format::kValues;
    if (name == "csv") return Format::kCsv;
    if (name == "json") return Format::kJson;
    return std::nullopt;
}

std::vector<std::string> PollPrinter::lines(const Reading &reading) {
    switch (format_) {
    case Format::kText: return text(reading, hex_shown_);
    case Format::kValues: return {values(reading)};
    case Format::kCsv: {
        auto [head, row] = csv(reading);
        if (header_done_) return {row};
        header_done_ = true;
        return {head, row};
    }
    case Format::kJson: return {json(reading)};
    }
    return {};
}

void print_lines(std::FILE *out, const std::vector<std::string> &lines) {
    for (const std::string &line : lines) std::fprintf(out, "%s\n", line.c_str());
}

std::string hex_request_line(const Bytes &request) { return "request: " + to_hex(request); }
std::string hex_answer_line(const Bytes &answer) { return "answer:  " + to_hex(answer); }

std::string wall_stamp(std::chrono::system_clock::time_point when) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    return buf;
}

std::string board_stamp(unsigned hours, unsigned minutes, unsigned seconds) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", hours % 100u, minutes % 100u, seconds % 100u);
    return buf;
}

std::string json_string(const std::string &s) { return byte_text::json_string(s); }

}  // namespace tesmar::plc
