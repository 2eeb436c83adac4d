// tesmar-plc poll --nodes LIST: every node of a network in turn through its
// concentrator (tesmar-sim --network with --modem), asked to identify
// itself; a table of who answered, under which identifier, how long it took
// (board time when the concentrator tells it, else wall time), how often it
// was sent again and what went wrong.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "plc_output.h"

namespace tesmar::plc {

struct NodeResult {
    uint16_t node = 0;
    bool answered = false;
    uint16_t id = 0;                          // the identifier the answer carries
    std::string identity;
    std::optional<double> board_latency_ms;   // from the concentrator
    double wall_latency_ms = 0;
    unsigned retries = 0;                     // this program's sends again and the concentrator's
    std::string error;
};

// "1-100", "3,5,9-12": addresses 1 to 65535, in the order given, each once.
// Throws std::invalid_argument naming the problem.
std::vector<uint16_t> parse_nodes(const std::string &text);

// The lines of one poll: text, a table with its header; csv, a header
// before the first poll and a line a node; json, one object a poll.
// (values prints as text.)
std::vector<std::string> poll_table_lines(Format format, const std::vector<NodeResult> &nodes, bool first_poll);

}  // namespace tesmar::plc
