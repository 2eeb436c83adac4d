// The board's power-line modem for network clients (tesmar-sim --modem
// tcp:PORT): the modem model sits on port 2, and clients connect to
// 127.0.0.1:PORT and exchange application messages with it in the bridge's
// stream (protocol/bridge_stream.h, shared with tesmar-plc).
//
// Several clients may be connected. Their requests wait in the bridge's
// queue (at most kPerClient per client and kQueued in all) and go to the
// modem one at a time, in order of arrival; each answer goes back to the
// client that asked. A request the bridge cannot serve gets a notice
// instead of an answer (refused: the queue is full; no answer: the board
// did not answer).
// Requests that arrive in the first 0.5 s of board time wait until then, so
// that the board has started its receiver.
//
// Nothing here waits for a client: answers for a client that does not read
// are held up to a bound, then the client is disconnected. A client that
// closes its connection is gone: its waiting requests are dropped, and an
// answer that comes for it afterwards is counted undelivered. Every request
// ends answered, refused, dropped or undelivered (or still waiting when the
// run stops), and the summary counts each.
//
// What the clients do is input from outside: a client connecting or turned
// away, its bytes (and its leaving), a client that cannot be written to or
// does not read, and the moments when counted notices are due. Each enters
// through sim::BoardInputs as a modem input (recorded with its board time)
// and acts in apply(); sockets are read and written only between run slices,
// in poll(). A replay's bridge has no sockets: the recording's modem inputs
// drive the same apply(), and its answers go nowhere.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "devices/modem_line.h"
#include "network.h"
#include "options.h"
#include "protocol/bridge_stream.h"
#include "repeat_limit.h"
#include "replay/recorder.h"

namespace tesmar::cli {

class ModemBridge {
public:
    static constexpr size_t kPerClient = 4;     // requests of one client waiting or on the air
    static constexpr size_t kQueued = 64;       // requests waiting or on the air, all clients
    static constexpr size_t kClients = 128;     // connections served at once
    static constexpr size_t kClientOutLimit = 16 * 1024;   // answers held for a client that does not read

    // Plugs the modem into port 2 and listens; throws std::runtime_error when
    // the TCP port cannot be had. `inputs`: where the clients' traffic
    // enters (and is recorded); nullptr: straight into the bridge.
    ModemBridge(sim::Board &board, int tcp_port, sim::BoardInputs *inputs = nullptr);
    // A replay's bridge: the modem on port 2, no listener; the clients'
    // traffic comes from the recording through apply().
    struct Replaying {};
    ModemBridge(sim::Board &board, Replaying);
    // Applies one of the clients' inputs (kind sim::Input::kModem).
    void apply(const sim::Input &input);
    // The concentrator of a network: requests go to the node they address
    // (a plain request to the first board), and an addressed request gets an
    // addressed answer with its board-time latency. Its timers run on the
    // first board's engine, which the network keeps in step with the rest.
    ModemBridge(sim::Network &network, int tcp_port);
    ~ModemBridge();
    ModemBridge(const ModemBridge &) = delete;
    ModemBridge &operator=(const ModemBridge &) = delete;

    // Accepts clients, hands their complete requests on and writes what
    // they can take of their answers (never blocks).
    void poll();
    // Descriptors worth waking up for: the listener and every client.
    std::vector<int> wait_fds() const;

    // A fault of the modem model (the fault table names them): its `flag`
    // set in board time as `fault` says, and each change logged by `name`.
    void schedule_fault(bool sim::PlcModem::*flag, const Fault &fault);

    sim::PlcModem &modem() { return line_->modem(); }
    // The modem's end of port 2 (what it sent to the board and heard from it).
    sim::SerialEndpoint &line() { return line_->line(); }
    // Logs what the log was spared (refusals counted, not logged one by one)
    // before the run ends.
    void finish_notes();
    std::string describe() const;
    std::string summary() const;

    struct Counts {
        uint64_t requests = 0, answered = 0, refused = 0, dropped = 0, undelivered = 0;
        uint64_t waiting = 0;   // queued or on the air now
    };
    Counts counts() const;

private:
    // The clients' inputs: `number` = client id << 4 | event.
    enum Event : uint64_t {
        kConnect = 0,        // a client connected
        kTurnedAway = 1,     // one more than kClients tried
        kBytes = 2,          // `data`: what it sent
        kBytesThenGone = 3,  // what it sent before it left
        kUnwritable = 4,     // its connection failed on a write
        kNotReading = 5,     // more than kClientOutLimit held for it
        kRefusedDue = 6,     // the count of refused requests is due in the log
        kTurnedAwayDue = 7,  // the count of clients turned away is due
        kAtEnd = 8,          // with kRefusedDue or kTurnedAwayDue: at the end of the run
    };
    void enter(uint64_t client, uint64_t event, std::string data = {});
    void take_bytes(uint64_t id, const std::string &bytes, bool gone);

    struct Client {
        uint64_t id;
        int fd;   // -1 in a replay
        std::vector<uint8_t> in;   // bytes of a request not complete yet
        std::string out;           // answers and notices not written yet
        size_t requests = 0;     // waiting in the queue or on the air
    };
    struct Request {
        uint64_t client;
        std::vector<uint8_t> message;
        bool addressed = false;
        uint16_t node = 0;
    };
    Client *find(uint64_t id);
    void read_from(Client &c);
    void write_to(Client &c);
    void reply(Client &c, const std::vector<uint8_t> &stream_bytes);
    void notice(Client &c, bridge_stream::Notice why);
    void pump();
    void finish_flight(uint64_t serial, const std::vector<uint8_t> *answer, uint32_t latency_us = 0, uint8_t retries = 0);
    // `why` goes to the log unless it is empty (the caller said it already).
    void drop_client(uint64_t id, const std::string &why);
    void note(const std::string &text);
    // Notes a client can cause at will: at most one a second, with a count.
    void limited_note(RepeatLimit &limit, const std::string &text, const char *what);
    void overdue_notes(bool at_end);

    sim::Board &board_;
    sim::Network *network_ = nullptr;
    sim::BoardInputs *inputs_ = nullptr;
    int accepted_fd_ = -1;   // handed from poll() to apply(kConnect)
    std::unique_ptr<sim::ModemLine> line_;   // one board's modem (none for a network)
    int port_;
    int listen_fd_ = -1;
    std::vector<std::unique_ptr<Client>> clients_;
    std::deque<Request> queue_;
    bool pump_scheduled_ = false;
    bool in_flight_ = false;
    uint64_t flight_serial_ = 0, flight_client_ = 0;
    bool flight_addressed_ = false;
    uint16_t flight_node_ = 0;
    uint64_t next_id_ = 1;
    Counts counts_;
    RepeatLimit refused_notes_, turned_away_notes_;
};

}  // namespace tesmar::cli
