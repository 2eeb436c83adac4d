#include "modem_bridge.h"

#include "host_port.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <stdexcept>

namespace tesmar::cli {

namespace {

using bridge_stream::Notice;
// Board time from power-on after which the modem passes requests on.
constexpr uint64_t kBoardStartNs = 500'000'000;
// Board time after which a request handed to the modem counts as never
// answered (the modem itself gives up after 3 s).
constexpr uint64_t kNoAnswerNs = 5'000'000'000;

}  // namespace

ModemBridge::ModemBridge(sim::Board &board, Replaying) : board_(board), port_(0) {
    line_ = sim::attach_modem(board);
    line_->line().set_keep_history(false);
}

ModemBridge::ModemBridge(sim::Board &board, int tcp_port, sim::BoardInputs *inputs)
    : board_(board), inputs_(inputs), port_(tcp_port) {
    try {
        listen_fd_ = listen_on_loopback(tcp_port, 16);
    } catch (const std::runtime_error &e) {
        throw std::runtime_error(std::string("modem: ") + e.what());
    }
    line_ = sim::attach_modem(board);
    line_->line().set_keep_history(false);
}

ModemBridge::ModemBridge(sim::Network &network, int tcp_port)
    : board_(network.board(0)), network_(&network), port_(tcp_port) {
    try {
        listen_fd_ = listen_on_loopback(tcp_port, 16);
    } catch (const std::runtime_error &e) {
        throw std::runtime_error(std::string("modem: ") + e.what());
    }
}

ModemBridge::~ModemBridge() {
    for (auto &c : clients_)
        if (c->fd >= 0) ::close(c->fd);
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

void ModemBridge::enter(uint64_t client, uint64_t event, std::string data) {
    sim::Input in{board_.engine.now(), sim::Input::kModem, client << 4 | event, std::move(data), {}};
    if (inputs_) inputs_->enter(std::move(in));
    else apply(in);
}

void ModemBridge::apply(const sim::Input &in) {
    const uint64_t id = in.number >> 4, event = in.number & 15;
    sim::Engine &e = board_.engine;
    switch (event) {
    case kConnect: {
        auto c = std::make_unique<Client>();
        c->id = next_id_++;
        c->fd = std::exchange(accepted_fd_, -1);
        note("client " + std::to_string(c->id) + " connected");
        clients_.push_back(std::move(c));
        return;
    }
    case kTurnedAway:
        limited_note(turned_away_notes_, "a client was turned away: " + std::to_string(kClients) + " connected already",
                     "clients turned away");
        return;
    case kBytes:
    case kBytesThenGone: take_bytes(id, in.data, event == kBytesThenGone); return;
    case kUnwritable: drop_client(id, "cannot be written to: connection closed"); return;
    case kNotReading:
        drop_client(id, "does not read its answers: disconnected after " + std::to_string(kClientOutLimit / 1024) +
                            " KiB held");
        return;
    default:
        break;
    }
    const bool at_end = (event & kAtEnd) != 0;
    if ((event & ~kAtEnd) == kRefusedDue) {
        if (std::string line = refused_notes_.overdue(e, e.now(), "requests refused", at_end); !line.empty()) note(line);
    } else if ((event & ~kAtEnd) == kTurnedAwayDue) {
        if (std::string line = turned_away_notes_.overdue(e, e.now(), "clients turned away", at_end); !line.empty())
            note(line);
    }
}

void ModemBridge::schedule_fault(bool sim::PlcModem::*flag, const Fault &fault) {
    sim::Engine &e = board_.engine;
    sim::PlcModem *modem = &line_->modem();
    const sim::Cycles at = e.from_ns(fault.at_ns);
    const std::string name = fault.name;
    e.at(at, [this, modem, flag, name] {
        modem->*flag = true;
        note("fault " + name + " on");
    });
    if (fault.duration_ns)
        e.at(at + e.from_ns(*fault.duration_ns), [this, modem, flag, name] {
            modem->*flag = false;
            note("fault " + name + " off");
        });
}

void ModemBridge::note(const std::string &text) { board_.log().add(board_.engine.now(), "modem", text); }

void ModemBridge::limited_note(RepeatLimit &limit, const std::string &text, const char *what) {
    if (std::string line = limit.admit(board_.engine, board_.engine.now(), text, what); !line.empty()) note(line);
}

void ModemBridge::overdue_notes(bool at_end) {
    sim::Engine &e = board_.engine;
    if (refused_notes_.due(e, e.now(), at_end)) enter(0, at_end ? kRefusedDue | kAtEnd : kRefusedDue);
    if (turned_away_notes_.due(e, e.now(), at_end)) enter(0, at_end ? kTurnedAwayDue | kAtEnd : kTurnedAwayDue);
}

void ModemBridge::finish_notes() { overdue_notes(true); }

ModemBridge::Client *ModemBridge::find(uint64_t id) {
    for (auto &c : clients_)
        if (c->id == id) return c.get();
    return nullptr;
}

void ModemBridge::drop_client(uint64_t id, const std::string &why) {
    for (size_t i = 0; i < clients_.size(); ++i) {
        if (clients_[i]->id != id) continue;
        // Its requests still waiting will never be answered to anyone.
        size_t before = queue_.size();
        queue_.erase(std::remove_if(queue_.begin(), queue_.end(), [id](const Request &r) { return r.client == id; }),
                     queue_.end());
        size_t withdrawn = before - queue_.size();
        counts_.dropped += withdrawn;
        if (!why.empty() || withdrawn)
            note("client " + std::to_string(id) + ": " + (why.empty() ? "closed" : why) +
                 (withdrawn ? "; " + std::to_string(withdrawn) + " waiting request(s) dropped" : std::string()));
        if (clients_[i]->fd >= 0) ::close(clients_[i]->fd);
        clients_.erase(clients_.begin() + static_cast<long>(i));
        return;
    }
}

void ModemBridge::poll() {
    if (listen_fd_ < 0) return;   // a replay's bridge
    for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        if (clients_.size() >= kClients) {
            const std::vector<uint8_t> refused = bridge_stream::notice(Notice::kRefused);
            ssize_t n = ::send(fd, refused.data(), refused.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            (void)n;
            ::close(fd);
            enter(0, kTurnedAway);
            continue;
        }
        // A small fixed kernel buffer: a client that does not read shows soon.
        int size = static_cast<int>(kClientOutLimit);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        accepted_fd_ = fd;
        enter(next_id_, kConnect);
    }
    // Reading and writing may drop clients: walk by id.
    std::vector<uint64_t> ids;
    for (auto &c : clients_) ids.push_back(c->id);
    for (uint64_t id : ids) {
        if (Client *c = find(id)) read_from(*c);
        if (Client *c = find(id)) write_to(*c);
        if (Client *c = find(id); c && c->out.size() > kClientOutLimit) enter(id, kNotReading);
    }
    overdue_notes(false);
}

void ModemBridge::read_from(Client &c) {
    std::string bytes;
    char buf[1024];
    bool gone = false;
    for (;;) {
        ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            bytes.append(buf, static_cast<size_t>(n));
            // Take what is complete first.
            if (c.in.size() + bytes.size() >= bridge_stream::kAddressedRequestHeader + bridge_stream::kMaxRequest) break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        gone = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        break;
    }
    if (!bytes.empty() || gone) enter(c.id, gone ? kBytesThenGone : kBytes, std::move(bytes));
}

void ModemBridge::take_bytes(uint64_t id, const std::string &bytes, bool gone) {
    Client *found = find(id);
    if (!found) return;
    Client &c = *found;
    c.in.insert(c.in.end(), bytes.begin(), bytes.end());
    // What it sent before it left counts (and is dropped with it).
    using Front = bridge_stream::RequestFront;
    for (Front front; (front = bridge_stream::front_of_requests(c.in)).kind != Front::kIncomplete;) {
        size_t length = front.length;
        if (front.kind == Front::kRefused) {
            ++counts_.requests;
            ++counts_.refused;
            const std::vector<uint8_t> refused = bridge_stream::notice(Notice::kRefused);
            if (c.fd >= 0) {
                ssize_t n = ::send(c.fd, refused.data(), refused.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                (void)n;
            }
            limited_note(refused_notes_,
                         "client " + std::to_string(id) + ": a message of " + std::to_string(length) + " bytes (" +
                             std::to_string(bridge_stream::kMinRequest) + " to " +
                             std::to_string(bridge_stream::kMaxRequest) + " fit a data frame): refused, connection closed",
                         "requests refused");
            drop_client(id, "");
            return;
        }
        const auto end = c.in.begin() + static_cast<long>(front.header + length);
        std::vector<uint8_t> message(c.in.begin() + static_cast<long>(front.header), end);
        c.in.erase(c.in.begin(), end);
        ++counts_.requests;
        size_t waiting = queue_.size() + (in_flight_ ? 1 : 0);
        if (c.requests >= kPerClient || waiting >= kQueued) {
            ++counts_.refused;
            limited_note(refused_notes_,
                         "client " + std::to_string(id) + ": request refused, " +
                             (c.requests >= kPerClient ? std::to_string(kPerClient) + " of its own waiting"
                                                       : std::to_string(kQueued) + " requests waiting"),
                         "requests refused");
            notice(c, Notice::kRefused);
            if (!find(id)) return;
            continue;
        }
        ++c.requests;
        queue_.push_back(Request{id, std::move(message), front.addressed, front.node});
    }
    if (gone) drop_client(id, "disconnected");
    pump();
}

void ModemBridge::write_to(Client &c) {
    if (c.fd < 0) {   // a replay's client: its answers go nowhere
        c.out.clear();
        return;
    }
    size_t done = 0;
    while (done < c.out.size()) {
        ssize_t n = ::send(c.fd, c.out.data() + done, c.out.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
            enter(c.id, kUnwritable);
            return;
        }
        done += static_cast<size_t>(n);
    }
    c.out.erase(0, done);
}

// Queues an answer or notice for the client: written between run slices
// (poll), where a client that cannot take it is found.
void ModemBridge::reply(Client &c, const std::vector<uint8_t> &stream_bytes) {
    if (c.fd < 0) return;   // a replay's client
    c.out.append(reinterpret_cast<const char *>(stream_bytes.data()), stream_bytes.size());
}

void ModemBridge::notice(Client &c, Notice why) { reply(c, bridge_stream::notice(why)); }

void ModemBridge::pump() {
    if (in_flight_ || queue_.empty()) return;
    sim::Engine &e = board_.engine;
    const sim::Cycles start = e.from_ns(kBoardStartNs);
    if (e.now() < start) {
        // Earlier frames would be lost in a port nobody reads yet.
        if (!pump_scheduled_) {
            pump_scheduled_ = true;
            e.at(start, [this] {
                pump_scheduled_ = false;
                pump();
            });
        }
        return;
    }
    Request r = std::move(queue_.front());
    queue_.pop_front();
    in_flight_ = true;
    flight_client_ = r.client;
    const uint64_t serial = ++flight_serial_;
    flight_addressed_ = r.addressed && network_;
    flight_node_ = r.addressed ? r.node : 0;
    if (network_) {
        const uint16_t node = r.addressed ? r.node : network_->address(0);
        network_->request(node, std::move(r.message), [this, serial](const sim::Network::Answer &a) {
            const uint64_t us = a.latency_ns / 1000;
            finish_flight(serial, a.answered ? &a.message : nullptr, us > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(us),
                          static_cast<uint8_t>(a.retries > 255 ? 255 : a.retries));
        });
    } else {
        line_->modem().submit(std::move(r.message),
                              [this, serial](const std::vector<uint8_t> &answer) { finish_flight(serial, &answer); });
    }
    e.at(e.now() + e.from_ns(kNoAnswerNs), [this, serial] { finish_flight(serial, nullptr); });
}

void ModemBridge::finish_flight(uint64_t serial, const std::vector<uint8_t> *answer, uint32_t latency_us,
                                uint8_t retries) {
    if (!in_flight_ || serial != flight_serial_) return;   // answered already, or given up
    in_flight_ = false;
    const uint64_t id = flight_client_;
    Client *c = find(id);
    if (c) --c->requests;
    if (!answer) {
        ++counts_.dropped;
        note("no answer from the board for client " + std::to_string(id) + ": request dropped");
        if (c) notice(*c, Notice::kNoAnswer);
    } else if (!c) {
        ++counts_.undelivered;
        note("answer for client " + std::to_string(id) + ", who has left: dropped");
    } else {
        reply(*c, flight_addressed_ ? bridge_stream::addressed_answer(flight_node_, latency_us, retries, *answer)
                                    : bridge_stream::message(*answer));
        ++(find(id) ? counts_.answered : counts_.undelivered);
    }
    pump();
}

std::vector<int> ModemBridge::wait_fds() const {
    std::vector<int> fds;
    if (listen_fd_ >= 0) fds.push_back(listen_fd_);
    for (auto &c : clients_)
        if (c->fd >= 0) fds.push_back(c->fd);
    return fds;
}

std::string ModemBridge::describe() const {
    if (listen_fd_ < 0) return "the modem (its clients from the recording)";
    return "the modem (clients on tcp 127.0.0.1:" + std::to_string(port_) + ")"; }

ModemBridge::Counts ModemBridge::counts() const {
    Counts c = counts_;
    c.waiting = queue_.size() + (in_flight_ ? 1 : 0);
    return c;
}

std::string ModemBridge::summary() const {
    const Counts c = counts();
    auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    char line[640];
    if (network_) {
        const auto &m = network_->medium().counts();
        std::snprintf(line, sizeof line,
                      "concentrator: %llu requests from clients, %llu answered, %llu refused, %llu dropped, "
                      "%llu undelivered, %llu still waiting; line: %llu frames, %llu deferred, %llu collisions, "
                      "%llu not acknowledged, %llu lost\n",
                      u(c.requests), u(c.answered), u(c.refused), u(c.dropped), u(c.undelivered), u(c.waiting),
                      u(m.frames), u(m.deferrals), u(m.collisions), u(m.not_acknowledged), u(m.lost));
        return line;
    }
    const sim::PlcModem &m = line_->modem();
    std::snprintf(line, sizeof line,
                  "modem: %llu requests from clients, %llu answered, %llu refused, %llu dropped, %llu undelivered, "
                  "%llu still waiting; %llu frames to the board, %llu from it, %llu bad, %llu NOP frames answered\n",
                  u(c.requests), u(c.answered), u(c.refused), u(c.dropped), u(c.undelivered), u(c.waiting),
                  u(m.frames_to_board), u(m.frames_from_board), u(m.violations), u(m.nops_answered));
    return line;
}

}  // namespace tesmar::cli
