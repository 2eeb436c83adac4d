// The board's power-line modem for network clients (tesmar-sim --modem
// tcp:PORT): the modem model sits on port 2, and clients connect to
// 127.0.0.1:PORT and exchange application messages with it, each as a 2-byte
// big-endian length followed by the message (the framing of tesmar-plc).
// Several clients may be connected; their requests queue in the modem, one
// on the air at a time, and each answer goes back to the client that asked.
// A request the board never answers gets nothing back (the client times out).
// Requests that arrive in the first 0.5 s of board time wait until then, so
// that the board has started its receiver.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "devices/modem_endpoint.h"
#include "options.h"

namespace tesmar::cli {

class ModemBridge {
public:
    // Plugs the modem into port 2 and listens; throws std::runtime_error when
    // the TCP port cannot be had.
    ModemBridge(sim::Board &board, int tcp_port);
    ~ModemBridge();
    ModemBridge(const ModemBridge &) = delete;
    ModemBridge &operator=(const ModemBridge &) = delete;

    // Accepts clients and hands their complete requests to the modem (never blocks).
    void poll();
    // Descriptors worth waking up for: the listener and every client.
    std::vector<int> wait_fds() const;

    // modem-silent, modem-corrupt, modem-errors: scheduled in board time;
    // false for any other fault.
    bool apply_fault(const Fault &fault);
    static bool is_modem_fault(const std::string &name);

    sim::PlcModem &modem() { return line_->modem(); }
    std::string describe() const;
    std::string summary() const;

private:
    struct Client {
        uint64_t id;
        int fd;
        std::string in;        // bytes of a request not complete yet
        int awaiting = 0;      // requests handed to the modem, not answered yet
        bool ended = false;    // the client will send nothing more
    };
    Client *find(uint64_t id);
    void read_from(Client &c);
    void answer(uint64_t id, const std::vector<uint8_t> &message);
    void drop(uint64_t id, const std::string &why);
    void note(const std::string &text);

    sim::Board &board_;
    std::unique_ptr<sim::ModemLine> line_;
    int port_;
    int listen_fd_ = -1;
    std::vector<std::unique_ptr<Client>> clients_;
    uint64_t next_id_ = 1;
    uint64_t requests_ = 0, answers_ = 0, refused_ = 0, undelivered_ = 0;
};

}  // namespace tesmar::cli
