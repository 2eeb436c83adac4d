#include "plc_poll.h"

#include <cstdio>
#include <set>
#include <stdexcept>

#include "plc_protocol.h"

namespace tesmar::plc {

std::vector<uint16_t> parse_nodes(const std::string &text) {
    std::vector<uint16_t> nodes;
    std::set<uint16_t> seen;
    for (const Run &r : parse_registers(text, 65536))
        for (unsigned a = r.start; a < r.start + r.count; ++a) {
            if (a == 0) throw std::invalid_argument("node 0 is the concentrator: nodes are 1 to 65535");
            if (seen.insert(static_cast<uint16_t>(a)).second) nodes.push_back(static_cast<uint16_t>(a));
        }
    return nodes;
}

namespace {

std::string latency_text(const NodeResult &n) {
    char buf[48];
    if (n.board_latency_ms) std::snprintf(buf, sizeof buf, "%.3f", *n.board_latency_ms);
    else std::snprintf(buf, sizeof buf, "%.3f", n.wall_latency_ms);
    return buf;
}
const char *clock_of(const NodeResult &n) { return n.board_latency_ms ? "board" : "wall"; }

std::string csv_field(const std::string &text) {
    if (text.find_first_of(",\"\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

}  // namespace

std::vector<std::string> poll_table_lines(Format format, const std::vector<NodeResult> &nodes, bool first_poll) {
    std::vector<std::string> lines;
    size_t answered = 0;
    for (const NodeResult &n : nodes) answered += n.answered;
    switch (format) {
    case Format::kCsv:
        if (first_poll) lines.push_back("node,answered,id,identity,latency_ms,latency_clock,retries,error");
        for (const NodeResult &n : nodes)
            lines.push_back(std::to_string(n.node) + "," + (n.answered ? "yes" : "no") + "," +
                            (n.answered ? std::to_string(n.id) : "") + "," + csv_field(n.identity) + "," +
                            latency_text(n) + "," + clock_of(n) + "," + std::to_string(n.retries) + "," +
                            csv_field(n.error));
        break;
    case Format::kJson: {
        std::string line = "{\"nodes\":[";
        for (size_t i = 0; i < nodes.size(); ++i) {
            const NodeResult &n = nodes[i];
            line += (i ? "," : "") + std::string("{\"node\":") + std::to_string(n.node) +
                    ",\"answered\":" + (n.answered ? "true" : "false") +
                    ",\"id\":" + (n.answered ? std::to_string(n.id) : "null") +
                    ",\"identity\":" + json_string(n.identity) + ",\"latency_ms\":" + latency_text(n) +
                    ",\"latency_clock\":\"" + clock_of(n) + "\",\"retries\":" + std::to_string(n.retries) +
                    ",\"error\":" + (n.error.empty() ? "null" : json_string(n.error)) + "}";
        }
        line += "],\"answered\":" + std::to_string(answered) + ",\"polled\":" + std::to_string(nodes.size()) + "}";
        lines.push_back(line);
        break;
    }
    case Format::kText:
    case Format::kValues: {
        char buf[256];
        std::snprintf(buf, sizeof buf, "%-6s %-8s %-6s %-12s %-6s %-7s %s", "node", "answered", "id", "latency ms", "clock",
                      "retries", "error");
        lines.push_back(buf);
        for (const NodeResult &n : nodes) {
            std::snprintf(buf, sizeof buf, "%-6u %-8s %-6s %-12s %-6s %-7u %s", n.node, n.answered ? "yes" : "no",
                          n.answered ? std::to_string(n.id).c_str() : "-", latency_text(n).c_str(), clock_of(n),
                          n.retries, n.error.c_str());
            std::string line = buf;
            while (!line.empty() && line.back() == ' ') line.pop_back();
            lines.push_back(line);
        }
        lines.push_back(std::to_string(answered) + " of " + std::to_string(nodes.size()) + " nodes answered");
        break;
    }
    }
    return lines;
}

}  // namespace tesmar::plc
