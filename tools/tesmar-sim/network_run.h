// tesmar-sim --network N|FILE: a power-line network of communicator boards
// (sim/network.h) in one process, or over the processes of `mpirun -np K`
// (sim/network_ranks.h), the concentrator's modem behind the modem bridge
// (--modem tcp:PORT, on rank 0), outputs under --out DIR. See docs/running.md.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "network.h"
#include "options.h"

namespace tesmar::cli {

// The network that --network describes: a count of boards (identifiers and
// addresses 1..N), or a JSON file. Files named in it are taken relative to
// the file's folder. Throws std::invalid_argument naming the problem.
// `script`, if given, gets what the file schedules (below).
struct NetworkScript;
sim::Network::Plan network_plan(const std::string &network, uint64_t seed, NetworkScript *script = nullptr);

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

// What a network file may schedule in board time, the same in every run:
// requests of the concentrator ("requests": at in seconds, node, message in
// hex), whose answers go to DIR/requests.txt under --out (else to the
// standard output), and frames a modem puts on the line of its own accord
// ("traffic": at, from, to, payload in hex; other traffic sharing the line).
struct NetworkScript {
    struct Request {
        uint64_t at_ns;
        uint16_t node;
        std::vector<uint8_t> message;
    };
    struct Frame {
        uint64_t at_ns;
        uint16_t from, to;
        std::vector<uint8_t> payload;
    };
    std::vector<Request> requests;   // each list in time order
    std::vector<Frame> traffic;
};

// How many processes mpirun started, this one among them, from Open MPI's
// OMPI_COMM_WORLD_SIZE (`value`, null when unset); 0 when not started by
// mpirun.
int mpirun_processes(const char *value);

// Runs it; the exit status (2 for a network that cannot be set up). With
// `ranks`, this process is one rank of the run (every rank calls it with
// the same options); only rank 0 writes the merged log and the summary.
// A page watches only a network in one process (no `ranks`).
int run_network(const Options &opt, const std::function<bool()> &stop_requested, const NetworkPage &page = {},
                sim::NetworkRanks *ranks = nullptr);

}  // namespace tesmar::cli
