// tesmar-sim --network N|FILE: a power-line network of communicator boards
// in one process (sim/network.h), the concentrator's modem behind the modem
// bridge (--modem tcp:PORT), outputs under --out DIR. See docs/running.md.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "network.h"
#include "options.h"

namespace tesmar::cli {

// The network that --network describes: a count of boards (identifiers and
// addresses 1..N), or a JSON file. Files named in it are taken relative to
// the file's folder. Throws std::invalid_argument naming the problem.
sim::Network::Plan network_plan(const std::string &network, uint64_t seed);

// A page watching the network (--web; main opens it, so that its port is
// checked before any file is touched): served once the network is made,
// asked between slices how far the network may run (board time in ns: the
// present while paused) and whether to pace to the wall clock, and ended
// before the network goes, giving its summary line. Empty: no page.
struct NetworkPage {
    std::function<void(sim::Network &, bool realtime, int modem_port)> serve;
    std::function<uint64_t(uint64_t proposed_ns)> between_slices;
    std::function<bool()> realtime;
    std::function<std::string()> finish;
};

// Runs it; the exit status (2 for a network that cannot be set up).
int run_network(const Options &opt, const std::function<bool()> &stop_requested, const NetworkPage &page = {});

}  // namespace tesmar::cli
