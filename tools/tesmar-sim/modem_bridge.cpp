#include "modem_bridge.h"

#include "host_port.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace tesmar::cli {

namespace {

// A data frame holds at most 128 bytes, 27 of them around the message.
constexpr size_t kMaxMessage = 101;
// Board time from power-on after which the modem passes requests on.
constexpr uint64_t kBoardStartNs = 500'000'000;

struct ModemFault {
    const char *name;
    bool sim::PlcModem::*flag;
};
constexpr ModemFault kModemFaults[] = {
    {"modem-silent", &sim::PlcModem::silent},
    {"modem-corrupt", &sim::PlcModem::corrupt},
    {"modem-errors", &sim::PlcModem::error_reports},
};

}  // namespace

ModemBridge::ModemBridge(sim::Board &board, int tcp_port) : board_(board), port_(tcp_port) {
    try {
        listen_fd_ = listen_on_loopback(tcp_port, 16);
    } catch (const std::runtime_error &e) {
        throw std::runtime_error(std::string("modem: ") + e.what());
    }
    line_ = sim::attach_modem(board);
}

ModemBridge::~ModemBridge() {
    for (auto &c : clients_) ::close(c->fd);
    ::close(listen_fd_);
}

bool ModemBridge::is_modem_fault(const std::string &name) {
    for (const ModemFault &f : kModemFaults)
        if (name == f.name) return true;
    return false;
}

bool ModemBridge::apply_fault(const Fault &fault) {
    for (const ModemFault &f : kModemFaults) {
        if (fault.name != f.name) continue;
        sim::Engine &e = board_.engine;
        sim::PlcModem *modem = &line_->modem();
        bool sim::PlcModem::*flag = f.flag;
        sim::Cycles at = e.from_ns(fault.at_ns);
        std::string name = fault.name;
        e.at(at, [this, modem, flag, name] {
            modem->*flag = true;
            note("fault " + name + " on");
        });
        if (fault.duration_ns)
            e.at(at + e.from_ns(*fault.duration_ns), [this, modem, flag, name] {
                modem->*flag = false;
                note("fault " + name + " off");
            });
        return true;
    }
    return false;
}

void ModemBridge::note(const std::string &text) { board_.log().add(board_.engine.now(), "modem", text); }

ModemBridge::Client *ModemBridge::find(uint64_t id) {
    for (auto &c : clients_)
        if (c->id == id) return c.get();
    return nullptr;
}

void ModemBridge::drop(uint64_t id, const std::string &why) {
    for (size_t i = 0; i < clients_.size(); ++i) {
        if (clients_[i]->id != id) continue;
        if (!why.empty()) note("client " + std::to_string(id) + ": " + why);
        ::close(clients_[i]->fd);
        clients_.erase(clients_.begin() + static_cast<long>(i));
        return;
    }
}

void ModemBridge::poll() {
    for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) break;
        auto c = std::make_unique<Client>();
        c->id = next_id_++;
        c->fd = fd;
        note("client " + std::to_string(c->id) + " connected");
        clients_.push_back(std::move(c));
    }
    // read_from may drop clients: walk by id.
    std::vector<uint64_t> ids;
    for (auto &c : clients_) ids.push_back(c->id);
    for (uint64_t id : ids)
        if (Client *c = find(id)) read_from(*c);
}

void ModemBridge::read_from(Client &c) {
    if (c.ended) return;
    char buf[1024];
    for (;;) {
        ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            c.in.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) c.ended = true;
        break;
    }
    uint64_t id = c.id;
    while (c.in.size() >= 2) {
        size_t length = static_cast<uint8_t>(c.in[0]) << 8 | static_cast<uint8_t>(c.in[1]);
        if (length == 0 || length > kMaxMessage) {
            ++refused_;
            drop(id, "a message of " + std::to_string(length) + " bytes (1 to " + std::to_string(kMaxMessage) +
                         " fit a data frame): connection closed");
            return;
        }
        if (c.in.size() < 2 + length) break;
        std::vector<uint8_t> message(c.in.begin() + 2, c.in.begin() + 2 + static_cast<long>(length));
        c.in.erase(0, 2 + length);
        ++c.awaiting;
        ++requests_;
        // Requests wait until the board has had time to start its receiver
        // (earlier frames would be lost in a port nobody reads yet).
        sim::Engine &e = board_.engine;
        e.at(e.from_ns(kBoardStartNs), [this, id, message = std::move(message)]() mutable {
            line_->modem().submit(std::move(message), [this, id](const std::vector<uint8_t> &a) { answer(id, a); });
        });
    }
    // A client that has finished sending stays until its answers are out.
    if (c.ended && c.awaiting == 0) drop(id, "disconnected");
}

void ModemBridge::answer(uint64_t id, const std::vector<uint8_t> &message) {
    Client *c = find(id);
    if (!c) {
        ++undelivered_;
        note("answer for client " + std::to_string(id) + ", who has left: dropped");
        return;
    }
    --c->awaiting;
    std::vector<uint8_t> out = {static_cast<uint8_t>(message.size() >> 8), static_cast<uint8_t>(message.size())};
    out.insert(out.end(), message.begin(), message.end());
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::send(c->fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
        if (n <= 0 && errno == EINTR) continue;
        if (n <= 0) {
            ++undelivered_;
            drop(id, "cannot be written to: connection closed");
            return;
        }
        done += static_cast<size_t>(n);
    }
    ++answers_;
    if (c->ended && c->awaiting == 0) drop(id, "disconnected");
}

std::vector<int> ModemBridge::wait_fds() const {
    std::vector<int> fds = {listen_fd_};
    for (auto &c : clients_)
        if (!c->ended) fds.push_back(c->fd);
    return fds;
}

std::string ModemBridge::describe() const { return "the modem (clients on tcp 127.0.0.1:" + std::to_string(port_) + ")"; }

std::string ModemBridge::summary() const {
    const sim::PlcModem &m = line_->modem();
    char line[512];
    std::snprintf(line, sizeof line,
                  "modem: %llu requests from clients, %llu answered, %llu refused, %llu undelivered; "
                  "%llu frames to the board, %llu from it, %llu bad, %llu NOP frames answered\n",
                  static_cast<unsigned long long>(requests_), static_cast<unsigned long long>(answers_),
                  static_cast<unsigned long long>(refused_), static_cast<unsigned long long>(undelivered_),
                  static_cast<unsigned long long>(m.frames_to_board), static_cast<unsigned long long>(m.frames_from_board),
                  static_cast<unsigned long long>(m.bad_frames), static_cast<unsigned long long>(m.nops_answered));
    return line;
}

}  // namespace tesmar::cli
