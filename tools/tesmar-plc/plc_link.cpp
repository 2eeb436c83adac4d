#include "plc_link.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <span>
#include <thread>

#include "protocol/bridge_stream.h"

namespace tesmar::plc {

namespace hf = host_frame;

void FrameReader::feed(uint8_t byte) {
    switch (assembler_.feed(byte)) {
    case hf::Assembler::Step::kInside:
    case hf::Assembler::Step::kStray: return;
    case hf::Assembler::Step::kBadLength:
        assembler_.take();
        ++dropped_;
        return;
    case hf::Assembler::Step::kFrame: {
        Bytes f = assembler_.take();
        if (hf::checksum(std::span(f).first(f.size() - 1)) == f.back()) ready_.push_back(std::move(f));
        else ++dropped_;
        return;
    }
    }
}

std::optional<Bytes> FrameReader::next() {
    if (ready_.empty()) return std::nullopt;
    Bytes f = std::move(ready_.front());
    ready_.erase(ready_.begin());
    return f;
}

namespace {

using Clock = std::chrono::steady_clock;

// The board's pause after a frame that frees its channel is 50 ms of kernel
// time. Twice that keeps clear of it on a loaded host, or with a simulator
// that runs a little behind the clock.
constexpr auto kPauseAfterRelease = std::chrono::milliseconds(100);
// A frame from the board with a longer silence inside is dropped, as the
// board's own receiver does.
constexpr auto kInterByte = std::chrono::milliseconds(50);

int connect_tcp(const std::string &host, int port, std::string &error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) {
        error = "cannot resolve '" + host + "': " + gai_strerror(rc);
        return -1;
    }
    std::string last = "no address";
    int fd = -1;
    for (addrinfo *a = found; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            last = std::strerror(errno);
            continue;
        }
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            last = std::strerror(errno);
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    if (fd < 0) {
        std::string where = host.find(':') != std::string::npos ? "[" + host + "]" : host;
        error = "cannot connect to " + where + ":" + std::to_string(port) + ": " + last;
    }
    return fd;
}

// Writes everything; false when the other end is gone.
bool write_all(int fd, const Bytes &b, std::string &detail) {
    size_t done = 0;
    while (done < b.size()) {
        ssize_t n = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) n = ::write(fd, b.data() + done, b.size() - done);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            if (errno == EAGAIN) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 100);
            }
            continue;
        }
        if (n <= 0) {
            detail = n == 0 ? "the connection was closed" : std::string("write failed: ") + std::strerror(errno);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Waits up to `until` for bytes. 1: bytes read into buf/n; 0: time is up;
// -1: closed (detail says how).
int read_some(int fd, uint8_t *buf, size_t cap, size_t &n, Clock::time_point until, std::string &detail) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return 0;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (r < 0 && errno == EINTR) return 0;   // interrupted: the caller decides
        if (r <= 0) continue;
        ssize_t got = ::read(fd, buf, cap);
        if (got > 0) {
            n = static_cast<size_t>(got);
            return 1;
        }
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        detail = got == 0 ? "the connection was closed" : std::string("read failed: ") + std::strerror(errno);
        return -1;
    }
}

// read_some for an exchange: true with bytes in buf/n; false with the
// exchange's status set (timed out, or closed: its detail says how).
bool read_for(Exchange &x, int fd, uint8_t *buf, size_t cap, size_t &n, Clock::time_point until) {
    int r = read_some(fd, buf, cap, n, until, x.detail);
    if (r > 0) return true;
    x.status = r == 0 ? LinkStatus::kTimedOut : LinkStatus::kClosed;
    return false;
}

Clock::time_point deadline_in(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// ---------------------------------------------------------------- the bridge

class BridgeLink : public Link {
public:
    BridgeLink(int fd, std::string where) : fd_(fd), where_(std::move(where)) {}
    ~BridgeLink() override { ::close(fd_); }

    Exchange exchange(const Bytes &request, double timeout_s) override {
        Exchange x;
        if (!write_all(fd_, node_ ? bridge_stream::addressed_request(*node_, request) : bridge_stream::message(request),
                       x.detail)) {
            x.status = LinkStatus::kClosed;
            return x;
        }
        ++outstanding_;
        auto until = deadline_in(timeout_s);
        for (;;) {
            while (auto r = stream_.next()) {
                if (r->kind == bridge_stream::FromBridge::kBroken) {
                    x.status = LinkStatus::kGarbled;
                    x.detail = "the modem bridge sent " + r->broken;
                    return x;
                }
                // The bridge answers in order: while requests that timed out
                // before are outstanding, what comes first is theirs.
                bool earlier = outstanding_ > 1;
                --outstanding_;
                if (r->kind == bridge_stream::FromBridge::kNotice) {
                    if (earlier) continue;
                    const uint8_t refused = static_cast<uint8_t>(bridge_stream::Notice::kRefused);
                    const uint8_t no_answer = static_cast<uint8_t>(bridge_stream::Notice::kNoAnswer);
                    x.status = r->reason == refused ? LinkStatus::kRefused : LinkStatus::kTimedOut;
                    x.detail = r->reason == refused     ? "the modem bridge refused the request: its queue is full"
                               : r->reason == no_answer ? "the board did not answer the request"
                                                        : "the modem bridge gave no answer (notice " +
                                                              std::to_string(r->reason) + ")";
                    return x;
                }
                // An answer carries the request's tag in bytes 3..4.
                const Bytes &m = r->message;
                if (earlier || (m.size() >= 5 && request.size() >= 5 && (m[3] != request[3] || m[4] != request[4]))) continue;
                if (node_ && r->addressed && r->node != *node_) continue;   // another node's late answer
                if (r->addressed) {
                    x.board_latency_us = r->latency_us;
                    x.line_retries = r->retries;
                }
                x.status = LinkStatus::kAnswered;
                x.answer = std::move(r->message);
                return x;
            }
            uint8_t buf[512];
            size_t n = 0;
            if (!read_for(x, fd_, buf, sizeof buf, n, until)) return x;
            stream_.feed(buf, n);
        }
    }
    std::string describe() const override { return "the modem bridge at " + where_; }
    bool set_node(std::optional<uint16_t> node) override {
        node_ = node;
        return true;
    }

private:
    std::optional<uint16_t> node_;
    int fd_;
    std::string where_;
    bridge_stream::AnswerReader stream_;
    unsigned outstanding_ = 0;   // requests sent, not answered yet
};

// ---------------------------------------------------------------- host frames

class FrameLink : public Link {
public:
    // A client before this one may just have freed the board's channel.
    FrameLink(int fd, std::string where)
        : fd_(fd), where_(std::move(where)), quiet_until_(Clock::now() + kPauseAfterRelease) {}
    ~FrameLink() override { ::close(fd_); }

    Exchange exchange(const Bytes &request, double timeout_s) override {
        Exchange x;
        auto until = deadline_in(timeout_s);
        // Not into the board's pause after the last releasing frame.
        if (quiet_until_ > Clock::now()) std::this_thread::sleep_until(std::min(quiet_until_, until));
        const uint16_t reply = next_reply_;
        next_reply_ = hf::next_reply(next_reply_);
        if (!write_all(fd_, hf::data_frame(request, reply), x.detail)) {
            x.status = LinkStatus::kClosed;
            return x;
        }
        for (;;) {
            while (auto f = reader_.next()) {
                if ((*f)[4] == hf::kTypeNop) {   // the board's NOP frame
                    if (!release(x)) return x;
                    continue;
                }
                // A message that is wrong in itself is the application
                // layer's to report.
                hf::AnswerFrame a = hf::decode_answer(*f);
                if (!a.has_reply) continue;
                // Every answer frame holds the board's channel until released.
                if (!release(x)) return x;
                if (a.reply != reply) continue;   // the answer to an earlier request
                x.status = LinkStatus::kAnswered;
                x.answer = std::move(a.message);
                return x;
            }
            uint8_t buf[512];
            size_t n = 0;
            if (!read_for(x, fd_, buf, sizeof buf, n, until)) return x;
            auto now = Clock::now();
            if (now - last_byte_ > kInterByte) reader_.reset();
            last_byte_ = now;
            for (size_t i = 0; i < n; ++i) reader_.feed(buf[i]);
        }
    }
    std::string describe() const override { return where_; }

private:
    // Frees the board's channel; the board then pauses.
    bool release(Exchange &x) {
        Bytes frame = hf::report(false);
        if (!write_all(fd_, frame, x.detail)) {
            x.status = LinkStatus::kClosed;
            return false;
        }
        quiet_until_ = Clock::now() + kPauseAfterRelease;
        return true;
    }

    int fd_;
    std::string where_;
    FrameReader reader_;
    uint16_t next_reply_ = 1;
    Clock::time_point quiet_until_, last_byte_{};
};

}  // namespace

std::unique_ptr<Link> open_bridge(const std::string &host, int port, std::string &error) {
    int fd = connect_tcp(host, port, error);
    if (fd < 0) return nullptr;
    return std::make_unique<BridgeLink>(fd, host + ":" + std::to_string(port));
}

std::unique_ptr<Link> open_frames_tcp(const std::string &host, int port, std::string &error) {
    int fd = connect_tcp(host, port, error);
    if (fd < 0) return nullptr;
    return std::make_unique<FrameLink>(fd, "port 2 at " + host + ":" + std::to_string(port));
}

std::unique_ptr<Link> open_frames_serial(const std::string &device, unsigned baud, std::string &error) {
    int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + device + ": " + std::strerror(errno);
        return nullptr;
    }
    std::string why;
    if (!set_serial_line(fd, baud, why)) {
        error = device + ": " + why;
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<FrameLink>(fd, device + " at " + std::to_string(baud) + " baud");
}

}  // namespace tesmar::plc
