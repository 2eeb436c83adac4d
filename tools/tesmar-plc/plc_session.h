// One tesmar-plc run's dealings with the board: requests with their
// retries, answers checked and reported, and a poll's requests gathered
// into one reading.
#pragma once

#include <csignal>
#include <cstdint>
#include <vector>

#include "plc_link.h"
#include "plc_output.h"
#include "plc_protocol.h"

namespace tesmar::plc {

// Exit status (--help and docs/running.md list them).
enum Exit : int {
    kOk = 0,
    kDeviceError = 1,   // the device answered with an error code
    kUsage = 2,         // wrong options or arguments
    kNoConnection = 3,  // cannot resolve, connect or open
    kClosed = 4,        // the connection closed or the line failed
    kTimedOut = 5,      // no answer within the time-out, retries included
    kBadAnswer = 6,     // an answer that does not match its request
    kOutputLost = 7,    // standard output could not be written (closed pipe, full disk)
    // Ended by SIGINT or SIGTERM: 128 + the signal's number, as a shell
    // reports a program the signal ended (130 for Ctrl-C).
    kSignalBase = 128,
    kInterrupted = -1,  // internal: a request cut short by the signal
};

// One request to make in every poll, without its tag yet.
struct PlannedRequest {
    Reading::Kind kind = Reading::kIdentify;
    unsigned start = 0, count = 0;
    std::vector<bool> bits;        // write bits
    std::vector<uint16_t> words;   // write words
    Bytes raw;                     // send
};
Bytes request_for(const PlannedRequest &planned, uint16_t tag);

class Client {
public:
    // `stop`: set by a signal handler; a request then ends unanswered.
    Client(Link &link, double timeout_s, int retries, bool hex, const volatile std::sig_atomic_t &stop);

    uint16_t next_tag() { return ++tag_; }
    bool stopped() const { return stop_ != 0; }

    // One request with its retries; what goes wrong is reported on standard
    // error. On success `answer` holds the checked answer, or `raw` (when
    // given) the answer as it came. Returns an exit status.
    int ask(const Bytes &request, Answer &answer, Bytes *raw = nullptr);

    // The connection's stream cannot be read on: nothing more can be asked.
    bool broken() const { return broken_; }

    // How the last request went (for a poll of nodes).
    struct Last {
        int sends = 0;                              // this program's sends, the first included
        std::optional<uint32_t> board_latency_us;   // from a network's concentrator
        unsigned line_retries = 0;                  // the concentrator's sends again
        double wall_s = 0;                          // from the first send to the end
        std::string error;                          // what went wrong, as reported
    };
    const Last &last() const { return last_; }

private:
    int ask_once(const Bytes &request, Answer &answer, Bytes *raw);
    void report(const char *format, ...) __attribute__((format(printf, 2, 3)));
    Link &link_;
    double timeout_s_;
    int retries_;
    bool hex_;
    const volatile std::sig_atomic_t &stop_;
    uint16_t tag_;
    bool broken_ = false;
    Last last_;
};

enum class StampSource { kNone, kWall, kBoard };

// Every planned request, then the board's time for a board stamp, into
// `reading`. Returns kOk when the reading is whole (kDeviceError for a raw
// message the device answered with an error, whole too), else the status
// of the request that failed, or kInterrupted.
int poll_once(Client &client, const std::vector<PlannedRequest> &plan, StampSource stamp, Reading &reading);

}  // namespace tesmar::plc
