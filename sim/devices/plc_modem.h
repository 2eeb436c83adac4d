// A model of the IT700 power-line modem as the communicator firmware sees it
// on port 2: it carries application messages between network clients and the
// board in host frames (their layout: protocol/host_frame.h).
//
//   client request  -> data frame to the board, its reply field numbering
//                      the request
//   answer frame from the board -> the answer message back to the client
//                      whose request carried the same reply field, then,
//                      after the modem's own transmit time, a report that
//                      releases the channel
//   NOP frame from the board -> a type 0x00 frame back
//
// One request is on the air at a time; further requests queue.
//
// Strict host side. Every frame from the board is checked against the frame
// layout, every byte it fixes (host_frame::check_from_board), and its reply
// field must number a request on the air. A byte outside a frame, and a
// frame the board leaves unfinished for more than the inter-byte time-out,
// are violations too. Each violation goes to the event log with the frame's
// bytes and is counted in `violations`; the frame is not acted on.
//
// The inter-byte time-out is 10 ms: power-line modems of this kind close a
// host frame after about 10 ms without a character (ST's ST7570 documents a
// 10 ms inter-character time-out by default); the board sends a frame's
// bytes back to back, about 0.17 ms apart at its 58,140 baud.
//
// Pause after a releasing frame. A frame that frees the board's channel (a
// type 0x00 frame, or a report with byte 6 = 1) makes the board pause 50 ms
// of kernel time without reading port 2, and its receive ring holds only 16
// bytes. The modem therefore starts no frame until 60 ms after the end of
// such a frame on the line.
//
// Faults on demand: a silent modem (hears nothing, says nothing), corrupted
// frames towards the board (bad checksum), error reports instead of clean
// ones, and, for the frames that release the channel (reports and the
// answers to NOP frames): sent late (after the board's count-down has freed
// the channel), sent twice back to back, lost, or followed by the next frame
// without the pause (its bytes arrive while the board's receiver pauses).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "protocol/host_frame.h"

namespace tesmar::sim {

using Bytes = std::vector<uint8_t>;

class PlcModem {
public:
    struct Hooks {
        // Bytes towards the board, now (they enter port 2 at the line's pace).
        std::function<void(const Bytes &)> to_board;
        // Do something after a delay in board time (nanoseconds).
        std::function<void(uint64_t delay_ns, std::function<void()>)> later;
        // What the modem did, for the event log.
        std::function<void(const std::string &)> note;
        // Board time in nanoseconds.
        std::function<uint64_t()> now_ns;
    };
    explicit PlcModem(Hooks hooks);

    // A byte the board sent on port 2.
    void from_board(uint8_t byte);
    // A client's application message; `answer` is called with the answer
    // message (never called if none comes back).
    void submit(Bytes message, std::function<void(const Bytes &)> answer);

    // On a shared power line (a network of boards): the board's answer goes
    // on the line to `peer`, the modem that sent the request, instead of
    // back to the client; `reported` is called with what became of it
    // (host_frame::ReportStatus), and the report that frees the board's
    // channel says so.
    std::function<void(int peer, const Bytes &answer, std::function<void(uint8_t status)> reported)> on_line;
    // A request heard on the power line from modem `peer`.
    void heard(int peer, Bytes message);

    // Faults.
    bool silent = false;             // drops everything both ways
    bool corrupt = false;            // frames to the board get a wrong checksum
    bool error_reports = false;      // reports carry byte 7 = 1 (an error)
    bool late_reports = false;       // releasing frames come late_report_ns late
    bool duplicate_reports = false;  // releasing frames are sent twice
    bool lost_reports = false;       // releasing frames are never sent
    bool no_pause = false;           // the next frame does not wait for the board's pause

    // Timing (nanoseconds).
    uint64_t air_time_ns = 20'000'000;            // answer frame to modem report
    uint64_t give_up_ns = 3'000'000'000;          // no answer frame by then: the request is dropped
    uint64_t pause_after_release_ns = 60'000'000; // after the end of a releasing frame
    uint64_t late_report_ns = 1'500'000'000;      // beyond the board's 20-step count-down (about 0.9 s)
    uint64_t inter_byte_timeout_ns = 10'000'000;
    uint64_t byte_ns = 172'000;                   // one character on the line (set by the line)

    // Counters.
    uint64_t frames_to_board = 0, frames_from_board = 0, nops_answered = 0;
    uint64_t violations = 0;       // malformed frames and stray bytes from the board
    uint64_t late_answers = 0;     // answers to requests already given up
    uint64_t reports_late = 0, reports_duplicated = 0, reports_lost = 0;

    // Callers still on the old name; host_frame::checksum is the one.
    static uint8_t checksum(const Bytes &without_checksum) { return host_frame::checksum(without_checksum); }

private:
    void end_of_frame(Bytes f);
    void violation(const std::string &what, const Bytes &bytes);
    void handle_frame(const Bytes &f);
    void send_next();
    void send(Bytes f, bool ignore_pause = false);
    void release(Bytes f, std::function<void()> then);
    uint64_t now() const { return hooks_.now_ns ? hooks_.now_ns() : 0; }

    struct Pending {
        Bytes message;
        std::function<void(const Bytes &)> answer;
        int peer = -1;   // on a power line: who sent it
    };
    Hooks hooks_;
    std::deque<Pending> queue_;
    bool on_air_ = false;
    uint16_t air_reply_ = 0;      // reply field of the request on the air
    uint64_t air_serial_ = 0;     // numbers requests put on the air
    uint16_t next_reply_ = 1;
    std::vector<uint16_t> given_up_;   // reply fields of requests the modem gave up (the last few)
    host_frame::Assembler rx_;
    uint64_t rx_serial_ = 0;      // numbers received bytes, for the inter-byte time-out
    uint64_t line_free_at_ = 0;   // end of the last frame sent towards the board
    uint64_t quiet_until_ = 0;    // no frame starts before this
};

}  // namespace tesmar::sim
