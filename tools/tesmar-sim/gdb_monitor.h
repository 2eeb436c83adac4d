// GDB's `monitor` commands on a board run by tesmar-sim --gdb: board time,
// the event log, faults (through the fault table, with the page's checks),
// reset, power cut and bytes into a port. Each command is checked whole
// before it acts; a refused one changes nothing and says why.
#pragma once

#include <string>

#include "board.h"
#include "faults.h"

namespace tesmar::cli {

struct MonitorOutcome {
    std::string output;
    bool ok = true;
};

// Runs one command line ("help", "time", "log 20", "fault rtc-absent on", ...).
// The commands that change the board enter through `inputs` (recorded like
// any input from outside) when given; `no_changes`, when not empty, refuses
// them with that reason.
MonitorOutcome run_monitor_command(const std::string &line, const FaultTarget &target,
                                   sim::BoardInputs *inputs = nullptr, const std::string &no_changes = "");

}  // namespace tesmar::cli
