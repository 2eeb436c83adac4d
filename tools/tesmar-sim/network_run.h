// tesmar-sim --network N|FILE: a power-line network of communicator boards
// in one process (sim/network.h), the concentrator's modem behind the modem
// bridge (--modem tcp:PORT), outputs under --out DIR. See docs/running.md.
#pragma once

#include <functional>
#include <string>

#include "network.h"
#include "options.h"

namespace tesmar::cli {

// The network that --network describes: a count of boards (identifiers and
// addresses 1..N), or a JSON file. Files named in it are taken relative to
// the file's folder. Throws std::invalid_argument naming the problem.
sim::Network::Plan network_plan(const std::string &network, uint64_t seed);

// Runs it; the exit status (2 for a network that cannot be set up).
int run_network(const Options &opt, const std::function<bool()> &stop_requested);

}  // namespace tesmar::cli
