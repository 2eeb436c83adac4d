// How tesmar-plc reaches a board: through the modem bridge (its stream:
// protocol/bridge_stream.h; tesmar-sim --modem tcp:PORT), or in host frames
// (protocol/host_frame.h) straight to the board's port 2, over TCP
// (tesmar-sim --port2 tcp:PORT) or a serial line, playing the modem's part:
// data frames out, answer frames in, a report that frees the board's
// channel after each answer, a type 0x00 frame back for each NOP frame, and
// a 100 ms pause after every frame that frees the channel (the board does
// not read port 2 for 50 ms then).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plc_protocol.h"
#include "protocol/host_frame.h"

namespace tesmar::plc {

enum class LinkStatus {
    kAnswered,   // `answer` holds the answer message
    kTimedOut,   // nothing (whole) within the time-out
    kClosed,     // the other end closed the connection or the line failed
    kRefused,    // the modem bridge refused the request (its queue is full)
    kGarbled,    // what came cannot be an answer and the stream cannot be read on
};

struct Exchange {
    LinkStatus status = LinkStatus::kTimedOut;
    Bytes answer;
    std::string detail;   // for kClosed and kGarbled: what happened
    // An answer through a network's concentrator (addressed requests): the
    // board time it took, and how often the concentrator sent it again.
    std::optional<uint32_t> board_latency_us;
    unsigned line_retries = 0;
};

class Link {
public:
    virtual ~Link() = default;
    // Sends one request and waits up to `timeout_s` seconds for its answer.
    // Answers to earlier requests (ones that timed out) are recognised by
    // their tag or reply field and skipped.
    virtual Exchange exchange(const Bytes &request, double timeout_s) = 0;
    virtual std::string describe() const = 0;
    // Requests from now on go to the node at this address (a network's
    // concentrator, tesmar-sim --network); nothing: plain requests. False
    // when this link cannot address nodes.
    virtual bool set_node(std::optional<uint16_t> node) { return !node; }
};

// Each returns nothing and sets `error` when the connection cannot be made
// (unknown host, refused, no such device, bad baud rate).
std::unique_ptr<Link> open_bridge(const std::string &host, int port, std::string &error);
std::unique_ptr<Link> open_frames_tcp(const std::string &host, int port, std::string &error);
std::unique_ptr<Link> open_frames_serial(const std::string &device, unsigned baud, std::string &error);

// Takes whole host frames out of the bytes from a board: bytes before a
// start byte are skipped, frames with a bad checksum or an impossible length
// dropped (and counted).
class FrameReader {
public:
    void feed(uint8_t byte);
    std::optional<Bytes> next();
    uint64_t dropped() const { return dropped_; }
    // Forgets a partial frame (after a silence within it).
    void reset() { assembler_.take(); }

private:
    host_frame::Assembler assembler_;
    std::vector<Bytes> ready_;
    uint64_t dropped_ = 0;
};

// Puts a serial line in raw 8N1 at `baud`, any rate the driver accepts,
// standard or not. False with `error` set when it cannot.
bool set_serial_line(int fd, unsigned baud, std::string &error);

// The same through the C library's termios, where termios2 is missing:
// standard rates only, except on a pseudo-terminal, which takes any.
bool set_serial_line_standard(int fd, unsigned baud, std::string &error);
// True for a pseudo-terminal's /dev/pts end.
bool is_pseudo_terminal(int fd);

}  // namespace tesmar::plc
