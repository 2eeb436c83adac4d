// The host side of a board port: the terminal (stdio), a pseudo-terminal for
// picocom/screen/minicom, or a TCP listener on 127.0.0.1. Bytes pass through
// unchanged (the console speaks ISO 8859-1), except on a UTF-8 terminal,
// which shows them as the characters they are (console_text.h).
#pragma once

#include <memory>
#include <string>

#include "options.h"

namespace tesmar::cli {

class HostPort {
public:
    virtual ~HostPort() = default;
    // Bytes that arrived from the host since the last call (never blocks).
    virtual std::string receive() = 0;
    // Bytes the board sent; dropped when nobody is connected.
    virtual void send(const std::string &bytes) = 0;
    // A descriptor to wait on for input, or -1.
    virtual int wait_fd() const = 0;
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

}  // namespace tesmar::cli
