// The host side of a board port: the terminal (stdio), a pseudo-terminal for
// picocom/screen/minicom, or a TCP listener on 127.0.0.1. Bytes pass through
// unchanged (the console speaks ISO 8859-1), except on a UTF-8 terminal,
// which shows them as the characters they are (console_text.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "options.h"

namespace tesmar::cli {

// Bytes for a host that may read slowly or not at all: held up to a bound,
// written whenever the host takes them, and beyond the bound dropped and
// counted. Board time never waits for a host.
class OutQueue {
public:
    static constexpr size_t kLimit = 64 * 1024;
    // Queues what fits, drops (and counts) the rest.
    void add(const std::string &bytes);
    // Writes what the descriptor takes now; false when the reader has gone.
    // `chunk`: most bytes per write (a blocking pipe takes PIPE_BUF without blocking).
    bool write_to(int fd, bool is_socket, size_t chunk = 1 << 16);
    void clear() {
        pending_.clear();
        head_ = 0;
    }
    size_t pending() const { return pending_.size() - head_; }
    uint64_t dropped() const { return dropped_; }
    // A line for the event log when the host stopped or started reading
    // again ("" when nothing changed); `label` names the port.
    std::string take_notice(const std::string &label);

private:
    std::string pending_;
    size_t head_ = 0;
    uint64_t dropped_ = 0, episode_from_ = 0;
    bool dropping_ = false, noticed_ = false;
};

class HostPort {
public:
    virtual ~HostPort() = default;
    // Bytes that arrived from the host since the last call, at most `limit`
    // (never blocks; what is not taken waits at the host, which slows it
    // down rather than the board).
    virtual std::string receive(size_t limit) = 0;
    // Bytes the board sent: queued for the host up to a bound, dropped when
    // nobody is connected or beyond the bound.
    virtual void send(const std::string &bytes) = 0;
    // Writes queued bytes the host can take now (never blocks).
    virtual void flush() {}
    // Bytes the board sent that the host never got (not reading, or not connected).
    virtual uint64_t dropped() const { return 0; }
    // Lines for the event log: the host stopped or started reading again, a
    // client connected, left or was turned away.
    virtual std::vector<std::string> take_notices() { return {}; }
    // Descriptors to wait on: for input when `input` (the board takes host
    // bytes now), and for what needs an answer even while the board takes
    // none (a client connecting).
    virtual std::vector<int> wait_fds(bool input) const = 0;
    // How many clients were turned away since the last call (the port
    // serves one at a time); the caller logs them without flooding the log.
    virtual uint64_t take_turned_away() { return 0; }
    // True once the host side has closed for good (stdin at end of file).
    virtual bool closed() const { return false; }
    // What to tell the user ("pty /dev/pts/3", "tcp 127.0.0.1:5000").
    virtual std::string describe() const = 0;
    virtual bool interactive() const { return false; }
};

// Opens a port; throws std::runtime_error naming the problem (port in use...).
std::unique_ptr<HostPort> open_host_port(const PortConnection &connection, const std::string &label);

// A non-blocking listening socket on 127.0.0.1:port (close-on-exec); throws
// std::runtime_error naming the problem (port in use...).
int listen_on_loopback(int port, int backlog);

// Puts the terminal back as it was (also done at exit and on fatal signals).
void restore_terminal();

// How tesmar-sim's own lines on this descriptor end: "\r\n" on a terminal
// that the stdio port has made raw (it no longer turns "\n" into both), else
// "\n" (pipes, files and cooked terminals).
const char *line_end(int fd);

}  // namespace tesmar::cli
