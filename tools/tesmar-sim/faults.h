// Every fault tesmar-sim can put on the board, in one table: its name, what
// it does, what the board needs for it, whether it can be switched off, and
// how it is scheduled (--fault NAME@T+D) and switched now (the web page).
// The option parser and its usage, the run, the page and the soak all take
// their faults from here.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "board.h"
#include "options.h"
#include "replay/recorder.h"

namespace tesmar::cli {

class ModemBridge;

// What a fault acts on.
struct FaultTarget {
    sim::Board &board;
    ModemBridge *bridge = nullptr;   // the modem, with --modem
    std::string root_thread;         // the root thread's start routine; empty: the image has none
};

// How long the board stays off after power-cut@T without +D.
constexpr uint64_t kPowerCutDefaultNs = 100'000'000;

struct FaultKind {
    enum Needs { kNothing, kModem, kRootThread };
    const char *name;
    const char *usage;       // how --fault takes it, e.g. "scl-stuck@T[+D]"
    const char *what;        // one line: what the board sees
    Needs needs;
    // The page may switch it off; otherwise it ends by itself (power-cut)
    // or with the next reset (watchdog-starve).
    bool can_switch_off;
    bool ends_with_reset;
    // Schedules the fault from f.at_ns for f.duration_ns (for good without one).
    std::function<void(const FaultTarget &, const Fault &f)> schedule;
    // Switches it on or off now.
    std::function<void(const FaultTarget &, bool on)> set;
};

const std::vector<FaultKind> &fault_kinds();
// nullptr for a name the table does not hold.
const FaultKind *find_fault(const std::string &name);
// "eeprom-absent, eeprom-silent, ...": for messages.
std::string fault_names();
// One "usage: what" entry per fault: for --help.
std::string fault_usage();
// Applies the inputs of a recording that the board does not know itself: a
// fault switched on or off by name (from this table); the modem's clients
// (through the target's bridge). Throws std::runtime_error on a name the
// table does not hold.
sim::BoardInputs::External external_inputs(const FaultTarget &target);
// The inputs the options schedule: --send's bytes, then --fault's faults
// (call once the board is on; a replay does the same with the recorded ones).
void schedule_options(const Options &options, const FaultTarget &target);

// Why `kind` cannot act on this board ("" when it can); `modem`: whether
// the modem is plugged in.
std::string fault_refusal(const FaultKind &kind, bool modem, const std::string &root_thread);
// Why switching `kind` on or off now is refused ("" when it may be): what
// fault_refusal says, a fault that cannot be switched off, a board without
// power. Every front end that switches faults (the page, GDB's monitor)
// asks this.
std::string fault_switch_refusal(const FaultKind &kind, bool on, bool modem, const std::string &root_thread,
                                 bool board_off);

}  // namespace tesmar::cli
