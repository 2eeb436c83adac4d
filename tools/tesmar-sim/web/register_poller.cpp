#include "register_poller.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "modem_bridge.h"

namespace tesmar::web {

namespace {

// What a request got instead of its values.
std::string problem_of(const plc::Answer &a) { return !a.problem.empty() ? a.problem : plc::error_name(a.error); }

}  // namespace

RegisterPoller::~RegisterPoller() {
    if (fd_ >= 0) ::close(fd_);
}

void RegisterPoller::set_polling(bool on) {
    polling_ = on;
    next_poll_ = engine_.now();
}

std::string RegisterPoller::write(bool word, unsigned reg, unsigned value) {
    plc::Bytes request = word ? plc::write_words_request(static_cast<uint8_t>(reg), {static_cast<uint16_t>(value)}, tag_++)
                              : plc::write_bits_request(static_cast<uint8_t>(reg), {value != 0}, tag_++);
    return send(request);
}

std::string RegisterPoller::send(const plc::Bytes &request) {
    // The bridge refuses a client's requests beyond its limit: do not ask.
    if (waiting_.size() >= cli::ModemBridge::kPerClient)
        return std::to_string(waiting_.size()) + " requests of the page wait for the board already";
    if (fd_ < 0) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            const int why = errno;
            if (fd >= 0) ::close(fd);
            return std::string("cannot reach the modem bridge: ") + std::strerror(why);
        }
        fd_ = fd;
    }
    const bridge_stream::Bytes framed = bridge_stream::message(request);
    // A few bytes on a fresh loopback connection: the kernel takes them whole.
    if (::send(fd_, framed.data(), framed.size(), MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(framed.size()))
        return "the modem bridge did not take the request";
    waiting_.push_back(request);
    return {};
}

void RegisterPoller::between_slices() {
    receive();
    if (!polling_ || !waiting_.empty() || engine_.now() < next_poll_) return;
    next_poll_ = engine_.now() + engine_.from_ns(kPollNs);
    if (std::string why = send(plc::read_words_request(0, kWordRegisters, tag_++)); !why.empty()) error_ = why;
    else if (std::string why2 = send(plc::read_bits_request(0, kBitRegisters, tag_++)); !why2.empty()) error_ = why2;
}

void RegisterPoller::receive() {
    if (fd_ < 0) return;
    uint8_t buf[1024];
    for (;;) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            stream_.feed(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            ::close(fd_);   // the bridge let go: connect again with the next request
            fd_ = -1;
            waiting_.clear();
            stream_ = bridge_stream::AnswerReader();
            error_ = "the modem bridge closed the connection";
        }
        break;
    }
    while (!waiting_.empty()) {
        std::optional<bridge_stream::FromBridge> r = stream_.next();
        if (!r) break;
        plc::Bytes request = std::move(waiting_.front());
        waiting_.pop_front();
        answered(request, *r);
    }
}

void RegisterPoller::answered(const plc::Bytes &request, const bridge_stream::FromBridge &r) {
    if (r.kind == bridge_stream::FromBridge::kBroken) {
        error_ = r.broken;
        return;
    }
    if (r.kind == bridge_stream::FromBridge::kNotice) {
        error_ = r.reason == static_cast<uint8_t>(bridge_stream::Notice::kNoAnswer) ? "no answer from the board"
                                                                                     : "the modem bridge refused the request";
        return;
    }
    plc::Answer a = plc::parse_answer(r.message, request);
    if (!a.ok) {
        error_ = problem_of(a);
        return;
    }
    error_.clear();
    if (!a.words.empty()) words_ = a.words;
    if (!a.bits.empty()) bits_ = a.bits;
    // A write shows in the table at once.
    if (a.words.empty() && a.bits.empty()) next_poll_ = engine_.now();
}

}  // namespace tesmar::web
