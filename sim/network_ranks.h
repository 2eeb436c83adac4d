// A network spread over several processes (ranks): what they exchange and
// how. The boards are split into contiguous blocks, one a rank in rank
// order (Network::block); rank 0 also holds the power line and the
// concentrator, and merges the event log. Every window of the line's
// look-ahead, each rank runs its own boards to the window's end, then
//   - up: every rank's frames sent in the window (PlcMedium::Transmit) and
//     its boards' new log lines go to rank 0 (gather, in rank order);
//   - rank 0 merges the frames into the order of a run in one process
//     (order_transmits), settles the line to the window's end and sends
//   - down: each rank what its own boards hear (PlcMedium::Delivery, in the
//     line's order), scheduled in their engines before they run on.
// The transport (NetworkRanks) is Open MPI's in tesmar-sim (network_mpi.h);
// the messages' codec lives here, apart from any transport.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "devices/plc_medium.h"

namespace tesmar::sim {

using Bytes = std::vector<uint8_t>;

// The collective operations the ranks keep in step with. Every rank calls
// each of them at the same point of the run.
class NetworkRanks {
public:
    using Bytes = std::vector<uint8_t>;
    virtual ~NetworkRanks() = default;
    virtual int rank() const = 0;
    virtual int size() const = 0;
    // Every rank's bytes to rank 0: there, one entry a rank in rank order
    // (its own first); elsewhere empty.
    virtual std::vector<Bytes> gather(const Bytes &mine) = 0;
    // Rank 0's `each[r]` to rank r (`each` is read on rank 0 only).
    virtual Bytes scatter(const std::vector<Bytes> &each) = 0;
    // Whether `mine` holds on every rank (on every rank).
    virtual bool all(bool mine) = 0;
    // Rank 0's `flag`, on every rank.
    virtual bool from_root(bool flag) = 0;
};

// One line of the merged event log.
struct LogRecord {
    uint64_t at_ns;
    std::string who, source, text;
    bool operator==(const LogRecord &) const = default;
};

// What a rank sends up at the end of a window.
struct RankWindow {
    std::vector<PlcMedium::Transmit> transmits;   // in the order its boards sent them
    std::vector<LogRecord> logs;                  // its boards' new lines, board by board
};

Bytes encode(const RankWindow &w);
// Throws std::runtime_error on bytes that are not one whole message.
RankWindow decode_window(const Bytes &bytes);
Bytes encode(const std::vector<PlcMedium::Delivery> &deliveries);
std::vector<PlcMedium::Delivery> decode_deliveries(const Bytes &bytes);

// The order in which the line takes a window's frames: by time, ties by
// sending node, frames of one node in the order it sent them (stable). Two
// frames that tie come from one node, so from one rank, which keeps their
// order: the ranks' lists appended in any order give the same result as the
// one list of a run in one process.
void order_transmits(std::vector<PlcMedium::Transmit> &frames);

}  // namespace tesmar::sim
