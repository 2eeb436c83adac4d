#include "host_port.h"

#include "console_text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace tesmar::cli {

namespace {

termios g_saved_termios;
bool g_terminal_raw = false;

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::vector<std::string> notices(std::string one) {
    if (one.empty()) return {};
    return {std::move(one)};
}

std::string read_available(int fd, bool *eof, size_t limit) {
    std::string out;
    char buf[512];
    while (out.size() < limit) {
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (eof && (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))) *eof = true;
        break;
    }
    return out;
}

class StdioPort : public HostPort {
public:
    StdioPort() {
        if (isatty(STDIN_FILENO)) {
            tcgetattr(STDIN_FILENO, &g_saved_termios);
            termios raw = g_saved_termios;
            cfmakeraw(&raw);
            // Fully raw, output too: the firmware sends its own "\n\r".
            tcsetattr(STDIN_FILENO, TCSANOW, &raw);
            g_terminal_raw = true;
            std::atexit(restore_terminal);
            interactive_ = true;
        }
        utf8_ = terminal_speaks_utf8(STDOUT_FILENO);
        set_nonblocking(STDIN_FILENO);
    }
    std::string receive(size_t limit) override {
        if (eof_) return {};
        std::string in = read_available(STDIN_FILENO, &eof_, limit);
        if (interactive_ && in.find('\x1d') != std::string::npos) {   // Ctrl-] leaves, as in telnet
            eof_ = true;
            in.erase(in.find('\x1d'));
        }
        return utf8_ && isatty(STDIN_FILENO) ? typed_.feed(in) : in;
    }
    void send(const std::string &bytes) override {
        out_.add(utf8_ ? latin1_to_utf8(bytes) : bytes);
        flush();
    }
    void flush() override {
        // Standard output stays blocking (the shell shares it), so write only
        // when it is ready, PIPE_BUF bytes at a time: a pipe takes that much
        // without blocking.
        while (out_.pending() && !gone_) {
            pollfd p{STDOUT_FILENO, POLLOUT, 0};
            if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLOUT)) break;
            size_t before = out_.pending();
            if (!out_.write_to(STDOUT_FILENO, false, PIPE_BUF)) gone_ = true;
            if (out_.pending() == before) break;
        }
        if (gone_) out_.clear();
    }
    uint64_t dropped() const override { return out_.dropped(); }
    std::vector<std::string> take_notices() override { return notices(out_.take_notice("standard output")); }
    std::vector<int> wait_fds(bool input) const override {
        if (!input || eof_) return {};
        return {STDIN_FILENO};
    }
    bool closed() const override { return eof_ && interactive_; }
    std::string describe() const override { return interactive_ ? "this terminal (Ctrl-] to quit)" : "standard input/output"; }
    bool interactive() const override { return interactive_; }

private:
    bool interactive_ = false;
    bool eof_ = false;
    bool utf8_ = false;   // a UTF-8 terminal: ISO 8859-1 shown as the characters it is
    Utf8ToLatin1 typed_;
    bool gone_ = false;
    OutQueue out_;
};

class PtyPort : public HostPort {
public:
    PtyPort() {
        fd_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (fd_ < 0 || grantpt(fd_) != 0 || unlockpt(fd_) != 0)
            throw std::runtime_error(std::string("cannot create a pseudo-terminal: ") + std::strerror(errno));
        name_ = ptsname(fd_);
        termios t;
        tcgetattr(fd_, &t);
        cfmakeraw(&t);
        tcsetattr(fd_, TCSANOW, &t);
        set_nonblocking(fd_);
        // Keep the slave open ourselves so that the master does not report
        // hang-ups while no terminal program is attached.
        slave_ = ::open(name_.c_str(), O_RDWR | O_NOCTTY);
    }
    ~PtyPort() override {
        if (slave_ >= 0) ::close(slave_);
        if (fd_ >= 0) ::close(fd_);
    }
    std::string receive(size_t limit) override { return read_available(fd_, nullptr, limit); }
    void send(const std::string &bytes) override {
        out_.add(bytes);
        flush();
    }
    void flush() override { out_.write_to(fd_, false); }
    uint64_t dropped() const override { return out_.dropped(); }
    std::vector<std::string> take_notices() override { return notices(out_.take_notice("the pseudo-terminal")); }
    std::vector<int> wait_fds(bool input) const override {
        if (!input) return {};
        return {fd_};
    }
    std::string describe() const override { return "pty " + name_; }
    bool interactive() const override { return true; }

private:
    int fd_ = -1, slave_ = -1;
    std::string name_;
    OutQueue out_;
};

class TcpPort : public HostPort {
public:
    explicit TcpPort(int port) : port_(port), listen_fd_(listen_on_loopback(port, 1)) {}
    ~TcpPort() override {
        if (client_ >= 0) ::close(client_);
        ::close(listen_fd_);
    }
    std::string receive(size_t limit) override {
        accept_clients();
        if (client_ < 0) return {};
        bool eof = false;
        std::string in = read_available(client_, &eof, limit);
        if (eof) hang_up("disconnected");
        return in;
    }
    void send(const std::string &bytes) override {
        if (client_ < 0) return;   // nobody connected: the bytes are gone, as on an unplugged line
        out_.add(bytes);
        flush();
    }
    void flush() override {
        if (client_ >= 0 && !out_.write_to(client_, true)) hang_up("cannot be written to: disconnected");
    }
    uint64_t dropped() const override { return out_.dropped(); }
    std::vector<std::string> take_notices() override {
        if (std::string n = out_.take_notice("the TCP client"); !n.empty()) notices_.push_back(n);
        std::vector<std::string> out;
        out.swap(notices_);
        return out;
    }
    uint64_t take_turned_away() override { return std::exchange(turned_away_, 0); }
    std::vector<int> wait_fds(bool input) const override {
        std::vector<int> fds = {listen_fd_};   // a client connecting is answered at once
        if (input && client_ >= 0) fds.push_back(client_);
        return fds;
    }
    std::string describe() const override { return "tcp 127.0.0.1:" + std::to_string(port_); }
    bool interactive() const override { return true; }

private:
    // The port has one client at a time, as a serial line has one far end:
    // another is told so and closed.
    void accept_clients() {
        for (;;) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr *>(&from), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) return;
            std::string who = peer_name(from);
            if (client_ >= 0 && gone_with_nothing_unread(client_)) hang_up("disconnected");
            if (client_ >= 0) {
                const std::string taken = "tesmar-sim: " + describe() + " is taken by another client; try again when it has left\r\n";
                ssize_t n = ::send(fd, taken.data(), taken.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                (void)n;
                ::close(fd);
                ++turned_away_;
                continue;
            }
            client_ = fd;
            client_name_ = who;
            // A fixed kernel buffer as large as ours: a client that stops
            // reading shows within seconds, not megabytes.
            int size = static_cast<int>(OutQueue::kLimit);
            setsockopt(client_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
            notices_.push_back("client " + who + " connected");
        }
    }
    // A client that has closed its side and left nothing to read (it may be
    // left over while the board takes no bytes) gives way to a new one.
    static bool gone_with_nothing_unread(int fd) {
        pollfd p{fd, POLLRDHUP, 0};
        int unread = 0;
        return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) && ioctl(fd, FIONREAD, &unread) == 0 &&
               unread == 0;
    }
    static std::string peer_name(const sockaddr_in &a) {
        char ip[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
        return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
    }
    void hang_up(const std::string &why) {
        ::close(client_);
        client_ = -1;
        out_.clear();
        notices_.push_back("client " + client_name_ + " " + why);
    }
    int port_;
    int listen_fd_ = -1, client_ = -1;
    std::string client_name_;
    std::vector<std::string> notices_;
    uint64_t turned_away_ = 0;
    OutQueue out_;
};

// The board's output on standard output, and no input: a replay's console,
// whose input comes from the recording.
class OutputOnlyPort : public HostPort {
public:
    std::string receive(size_t) override { return {}; }
    void send(const std::string &bytes) override {
        out_.add(bytes);
        flush();
    }
    void flush() override { out_.write_to(STDOUT_FILENO, false, PIPE_BUF); }
    uint64_t dropped() const override { return out_.dropped(); }
    std::vector<int> wait_fds(bool) const override { return {}; }
    std::string describe() const override { return "output on stdout (input from the recording)"; }

private:
    OutQueue out_;
};

class NoPort : public HostPort {
public:
    std::string receive(size_t) override { return {}; }
    void send(const std::string &) override {}
    std::vector<int> wait_fds(bool) const override { return {}; }
    std::string describe() const override { return "not connected"; }
};

}  // namespace

void OutQueue::add(const std::string &bytes) {
    size_t held = pending_.size() - head_;
    size_t take = std::min(kLimit - std::min(kLimit, held), bytes.size());
    if (head_ > 0 && head_ + take > pending_.capacity()) {   // reuse the written front
        pending_.erase(0, head_);
        head_ = 0;
    }
    pending_.append(bytes, 0, take);
    if (take < bytes.size()) {
        if (!dropping_) episode_from_ = dropped_;
        dropped_ += bytes.size() - take;
        dropping_ = true;
    }
}

bool OutQueue::write_to(int fd, bool is_socket, size_t chunk) {
    while (head_ < pending_.size()) {
        size_t want = std::min(chunk, pending_.size() - head_);
        ssize_t n = is_socket ? ::send(fd, pending_.data() + head_, want, MSG_NOSIGNAL | MSG_DONTWAIT)
                              : ::write(fd, pending_.data() + head_, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) return false;   // the reader has gone
        head_ += static_cast<size_t>(n);
        if (static_cast<size_t>(n) == want && want == chunk && chunk <= PIPE_BUF) break;   // check readiness again
    }
    if (head_ == pending_.size()) {
        pending_.clear();
        head_ = 0;
    }
    return true;
}

std::string OutQueue::take_notice(const std::string &label) {
    if (dropping_ && !noticed_) {
        noticed_ = true;
        return label + " is not reading: what the board sends beyond " + std::to_string(kLimit / 1024) +
               " KiB held is dropped";
    }
    if (noticed_ && pending() == 0) {
        noticed_ = dropping_ = false;
        return label + " reads again; " + std::to_string(dropped_ - episode_from_) + " bytes were dropped";
    }
    return {};
}

void restore_terminal() {
    if (g_terminal_raw) {
        tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
        g_terminal_raw = false;
    }
}

const char *line_end(int fd) { return g_terminal_raw && isatty(fd) ? "\r\n" : "\n"; }

int listen_on_loopback(int port, int backlog) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("cannot open a socket: ") + std::strerror(errno));
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
        std::string why = std::strerror(errno);
        ::close(fd);
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + why);
    }
    set_nonblocking(fd);
    return fd;
}

std::unique_ptr<HostPort> open_host_port(const PortConnection &connection, const std::string &label) {
    try {
        switch (connection.kind) {
        case PortConnection::kStdio: return std::make_unique<StdioPort>();
        case PortConnection::kPty: return std::make_unique<PtyPort>();
        case PortConnection::kTcp: return std::make_unique<TcpPort>(connection.tcp_port);
        case PortConnection::kOutput: return std::make_unique<OutputOnlyPort>();
        default: return std::make_unique<NoPort>();
        }
    } catch (const std::runtime_error &e) {
        throw std::runtime_error(label + ": " + e.what());
    }
}

}  // namespace tesmar::cli
