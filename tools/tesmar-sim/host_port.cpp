#include "host_port.h"

#include "console_text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace tesmar::cli {

namespace {

termios g_saved_termios;
bool g_terminal_raw = false;

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::string read_available(int fd, bool *eof) {
    std::string out;
    char buf[512];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0 && eof) *eof = true;
        break;
    }
    return out;
}

void write_all(int fd, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
        } else {
            return;   // the reader went away: drop the rest
        }
    }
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
    std::string receive() override {
        if (eof_) return {};
        std::string in = read_available(STDIN_FILENO, &eof_);
        if (interactive_ && in.find('\x1d') != std::string::npos) {   // Ctrl-] leaves, as in telnet
            eof_ = true;
            in.erase(in.find('\x1d'));
        }
        return utf8_ && isatty(STDIN_FILENO) ? typed_.feed(in) : in;
    }
    void send(const std::string &bytes) override { write_all(STDOUT_FILENO, utf8_ ? latin1_to_utf8(bytes) : bytes); }
    int wait_fd() const override { return eof_ ? -1 : STDIN_FILENO; }
    bool closed() const override { return eof_ && interactive_; }
    std::string describe() const override { return interactive_ ? "this terminal (Ctrl-] to quit)" : "standard input/output"; }
    bool interactive() const override { return interactive_; }

private:
    bool interactive_ = false;
    bool eof_ = false;
    bool utf8_ = false;   // a UTF-8 terminal: ISO 8859-1 shown as the characters it is
    Utf8ToLatin1 typed_;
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
    std::string receive() override { return read_available(fd_, nullptr); }
    void send(const std::string &bytes) override {
        // Drop what no program reads rather than block the board.
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        (void)n;
    }
    int wait_fd() const override { return fd_; }
    std::string describe() const override { return "pty " + name_; }
    bool interactive() const override { return true; }

private:
    int fd_ = -1, slave_ = -1;
    std::string name_;
};

class TcpPort : public HostPort {
public:
    explicit TcpPort(int port) : port_(port), listen_fd_(listen_on_loopback(port, 1)) {}
    ~TcpPort() override {
        if (client_ >= 0) ::close(client_);
        ::close(listen_fd_);
    }
    std::string receive() override {
        if (client_ < 0) {
            client_ = ::accept(listen_fd_, nullptr, nullptr);
            if (client_ < 0) return {};
            set_nonblocking(client_);
        }
        bool eof = false;
        std::string in = read_available(client_, &eof);
        if (eof) {
            ::close(client_);
            client_ = -1;
        }
        return in;
    }
    void send(const std::string &bytes) override {
        if (client_ >= 0) write_all(client_, bytes);
    }
    int wait_fd() const override { return client_ >= 0 ? client_ : listen_fd_; }
    std::string describe() const override { return "tcp 127.0.0.1:" + std::to_string(port_); }
    bool interactive() const override { return true; }

private:
    int port_;
    int listen_fd_ = -1, client_ = -1;
};

class NoPort : public HostPort {
public:
    std::string receive() override { return {}; }
    void send(const std::string &) override {}
    int wait_fd() const override { return -1; }
    std::string describe() const override { return "not connected"; }
};

}  // namespace

void restore_terminal() {
    if (g_terminal_raw) {
        tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
        g_terminal_raw = false;
    }
}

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
        default: return std::make_unique<NoPort>();
        }
    } catch (const std::runtime_error &e) {
        throw std::runtime_error(label + ": " + e.what());
    }
}

}  // namespace tesmar::cli
