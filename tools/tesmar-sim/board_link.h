// What the command-line program asks of the board: bytes in and out of its
// ports, the EEPROM file, and the run summary.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "board.h"
#include "options.h"

namespace tesmar::sim {
struct StackReport;   // the chip build's stack figures (iss/stack_report.h)
}

namespace tesmar::cli {

// Bytes arrive on the board's port 1 or 2 from `at` on, at the line's pace.
void inject_at(sim::Board &board, int port, sim::Cycles at, const std::string &bytes);
// Whether the image has the power-line communicator (its thread), which the
// modem talks to.
bool has_communicator(sim::Board &board);
// Called for every byte the board sends on the port, while the Subscription is kept.
[[nodiscard]] sim::Subscription on_board_transmit(sim::Board &board, int port, std::function<void(uint8_t)> fn);
// The EEPROM keeps its contents in this file; throws on a bad file.
void attach_eeprom(sim::Board &board, const std::string &path);
// Boots and reset causes, bytes per port, LED toggles, thread stacks. For a
// chip image, each thread's stack beside the chip build's worst case from
// `stacks` (nullptr, or a report with a problem: shown as unknown).
// `port2`: the far end on port 2 when it is not the console (the modem's line).
// The load table: one row per thread or handler with its board cycles and
// its share of `board_cycles`, then the total.
std::string load_table_text(const std::vector<sim::CpuLoad> &load, sim::Cycles board_cycles);
std::string summary_text(sim::Board &board, const sim::StackReport *stacks = nullptr,
                         sim::SerialEndpoint *port2 = nullptr);

}  // namespace tesmar::cli
