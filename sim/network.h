// A power-line network in one process: boards of the communicator image,
// each with its modem on port 2, the modems on one shared power line
// (devices/plc_medium.h), and the concentrator's modem on the same line,
// through which requests go to the boards.
//
// One virtual time base. The runner advances in windows of the medium's
// look-ahead L (one slot): every board runs to the window's end, then the
// medium takes the frames sent in the window and settles the line up to the
// same end. Whatever the line causes lies at least L after its cause, so at
// or after the window's end: it reaches each board as an event scheduled in
// its engine before the board runs on. Boards and medium exchange nothing
// but timestamped messages (PlcMedium::Transmit and Delivery), so the boards
// could as well run in other processes kept in step by the same windows:
// given a NetworkRanks, they do (network_ranks.h): each process holds its
// block of boards, rank 0 the line, the concentrator and the merged log, and
// the run's results are those of one process, byte for byte.
//
// The concentrator (medium node 0) serves one request at a time: it sends
// the request to the node's modem, and either the node's answer comes back
// over the line, or the line tells it the frame did not arrive (not
// acknowledged, lost: it sends it again, up to `concentrator_retries`
// times), or no answer comes within its time-out. An answer is the one
// awaited when it comes from the node asked and gives back the request's
// tag (message bytes 3-4). A request that got no answer is the client's to
// ask again.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "devices/modem_line.h"
#include "devices/plc_medium.h"
#include "network_ranks.h"

namespace tesmar::sim {

class Network {
public:
    using Bytes = std::vector<uint8_t>;

    struct BoardPlan {
        std::string image = "communicator";   // built-in name or chip image ELF
        std::string eeprom_file;              // empty: in memory only
        uint16_t id = 0;                      // written into the EEPROM at creation; 0: left as it is
        uint16_t address = 0;                 // the modem's address on the line, 1 to 65535
    };
    struct Plan {
        std::vector<BoardPlan> nodes;
        PlcMedium::Config medium;   // its matrices, if any, are (1 + nodes) square: row and column 0 the concentrator
        ChipOptions chip;
        unsigned concentrator_retries = 2;   // sends again of a request the line did not carry
    };
    // Where the device identifier lives in a board's EEPROM (high byte first):
    // the firmware's layout, firmware/System/nvstore.h.
    static constexpr unsigned kIdentifierAddress = 0x0002;
    // How long the concentrator waits for an answer once its request arrived.
    static constexpr uint64_t kAnswerTimeoutNs = 3'000'000'000;

    // `nodes` boards of the communicator image, identifiers and addresses 1..N.
    static Plan uniform(int nodes);

    // Throws std::invalid_argument for a plan it cannot run (no boards, two
    // boards at one address, address 0, a matrix of the wrong shape) and
    // std::runtime_error when a board cannot be made. With `ranks` (more
    // than one process, or one through the same exchange), this process
    // makes and runs only its block of boards; every rank makes its Network
    // from the same plan, and calls run_until_ns, flush_log and transmit at
    // the same points. `ranks` must outlive the network.
    explicit Network(Plan plan, NetworkRanks *ranks = nullptr);
    ~Network();
    Network(const Network &) = delete;
    Network &operator=(const Network &) = delete;

    size_t size() const { return nodes_.size(); }
    // The boards a rank holds, [first, last): contiguous blocks in rank
    // order, the first `boards % ranks` blocks one board longer.
    static std::pair<size_t, size_t> block(size_t boards, int rank, int ranks);
    int rank() const { return ranks_ ? ranks_->rank() : 0; }
    int ranks() const { return ranks_ ? ranks_->size() : 1; }
    // Whether board i runs in this process (board and modem only then).
    bool owns(size_t i) const { return nodes_[i]->board != nullptr; }
    Board &board(size_t i);
    PlcModem &modem(size_t i);
    uint16_t address(size_t i) const { return nodes_[i]->address; }
    const std::string &name(size_t i) const { return nodes_[i]->name; }
    // The board at `address`, or -1.
    int index_of(uint16_t address) const;
    PlcMedium &medium() { return medium_; }

    // Board time of the whole network, in nanoseconds.
    uint64_t now_ns() const { return now_; }
    uint64_t lookahead_ns() const { return medium_.lookahead_ns(); }
    // Runs every board and the line in step up to `until_ns`.
    void run_until_ns(uint64_t until_ns);
    // Runs in steps until `done` holds (checked between windows) or the limit.
    // Across ranks, rank 0's `done` decides.
    bool run_until_ns(const std::function<bool()> &done, uint64_t limit_ns);

    // The concentrator's side.
    struct Answer {
        bool answered = false;
        Bytes message;
        uint64_t latency_ns = 0;   // board time from the request to the answer (or the failure)
        unsigned retries = 0;      // times the concentrator sent it again
        std::string why;           // when not answered
    };
    // A request to the node at `address`; `done` is called once, in board
    // time, with its answer or why there is none. Requests wait their turn.
    // Across ranks, on rank 0 only (it holds the concentrator).
    void request(uint16_t address, Bytes message, std::function<void(const Answer &)> done);
    // A frame that the modem at `from` puts on the line now of its own
    // accord (0: the concentrator's): other traffic sharing the line. Across
    // ranks, called on every rank; the one holding the sender sends it.
    void transmit(uint16_t from, uint16_t to, Bytes payload);
    size_t requests_waiting() const { return concentrator_queue_.size() + (busy_ ? 1 : 0); }

    // Every event of the network as it happens, in board-time order: the
    // boards' logs (named by board), the line and the concentrator. Across
    // ranks, rank 0's sink gets the whole log; a sink set on another rank
    // only says that its boards' lines are wanted (it is never called).
    using LogSink = std::function<void(uint64_t at_ns, const std::string &who, const std::string &source,
                                       const std::string &text)>;
    void set_log_sink(LogSink sink) { sink_ = std::move(sink); }
    // Passes on what is still held back (at the end of a run).
    // Across ranks, on every rank.
    void flush_log();
    static std::string format_log(uint64_t at_ns, const std::string &who, const std::string &source,
                                  const std::string &text);

    struct Counts {
        uint64_t requests = 0, answered = 0, failed = 0;
    };
    const Counts &counts() const { return counts_; }
    // The same, of the requests to board `i`.
    const Counts &node_counts(size_t i) const { return nodes_[i]->counts; }
    // Across ranks: windows run, and the wall time this rank spent in the
    // windows' exchanges (waiting for the others included), in seconds.
    uint64_t windows() const { return windows_; }
    double exchange_wall_s() const { return exchange_wall_s_; }

private:
    struct Node {
        std::string name;
        uint16_t address;
        std::unique_ptr<Board> board;
        std::unique_ptr<ModemLine> modem;
        std::map<uint64_t, std::function<void(uint8_t)>> reports;   // by frame tag
        size_t log_seen = 0;   // entries of the board's log already passed on
        Counts counts;         // of the requests to it
    };
    struct Pending {
        uint16_t address;
        Bytes message;
        std::function<void(const Answer &)> done;
        uint64_t asked_ns;
    };
    uint64_t board_ns(const Board &b) const;
    void send(int from, int to, Bytes payload, uint64_t tag);
    void deliver(const PlcMedium::Delivery &d);
    void concentrator_at(uint64_t at_ns, std::function<void()> fn);
    void concentrator_heard(const PlcMedium::Delivery &d);
    void start_next_request();
    void send_current();
    int node_of(uint16_t address) const;   // medium node, or -1
    void finish(bool answered, Bytes message, std::string why);
    void note(uint64_t at_ns, const std::string &who, const std::string &source, const std::string &text);
    void pass_on_logs(std::vector<LogRecord> from_other_ranks = {});
    void collect_log(Node &n, uint64_t now, std::vector<LogRecord> &out);
    void run_window(uint64_t next);
    void run_window_ranks(uint64_t next);
    void run_concentrator(uint64_t next);
    std::vector<LogRecord> logs_of_other_ranks(const std::vector<Bytes> &up, std::vector<PlcMedium::Transmit> *frames);

    NetworkRanks *ranks_ = nullptr;
    std::vector<int> owner_;                                // by board: its rank (with ranks_)
    std::vector<std::vector<PlcMedium::Delivery>> down_;   // on rank 0: each rank's, in a window
    std::vector<std::unique_ptr<Node>> nodes_;
    PlcMedium medium_;
    uint64_t now_ = 0;
    uint64_t window_start_ = 0;
    uint64_t conc_now_ = 0;   // the concentrator's time: its event being handled, else the network's
    std::vector<PlcMedium::Transmit> outbox_;
    uint64_t next_tag_ = 1;

    // Concentrator.
    std::multimap<uint64_t, std::function<void()>> concentrator_events_;
    std::deque<Pending> concentrator_queue_;
    bool busy_ = false;
    Pending current_;
    int current_node_ = -1;
    unsigned current_retries_ = 0;
    unsigned retries_ = 0;
    uint64_t current_serial_ = 0;

    std::vector<LogRecord> pending_log_;
    LogSink sink_;
    Counts counts_;
    uint64_t windows_ = 0;
    double exchange_wall_s_ = 0;
};

}  // namespace tesmar::sim
