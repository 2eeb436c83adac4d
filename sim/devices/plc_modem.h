// A model of the IT700 power-line modem as the communicator firmware sees it
// on port 2: it carries application messages between network clients and the
// board in host frames.
//
//   client request  -> data frame (type 0x68) to the board: selector 0
//                      (message at byte 26), a reply field that numbers the
//                      request, the message, the checksum
//   answer frame (type 0x60) from the board -> the answer message back to the
//                      client, then, after the modem's own transmit time, a
//                      modem report that releases the channel (byte 5 = 1,
//                      byte 6 = 1, byte 7 = 0)
//   NOP frame (type 0x00) from the board -> a type 0x00 frame back
//
// One request is on the air at a time; further requests queue. Faults on
// demand: a silent modem (hears nothing, says nothing), corrupted frames
// towards the board (bad checksum), error reports instead of clean ones.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace tesmar::sim {

using Bytes = std::vector<uint8_t>;

class PlcModem {
public:
    struct Hooks {
        // Bytes towards the board (they enter port 2 at the line's pace).
        std::function<void(const Bytes &)> to_board;
        // Do something after a delay in board time (nanoseconds).
        std::function<void(uint64_t delay_ns, std::function<void()>)> later;
        // What the modem did, for the event log.
        std::function<void(const std::string &)> note;
    };
    explicit PlcModem(Hooks hooks);

    // A byte the board sent on port 2.
    void from_board(uint8_t byte);
    // A client's application message; `answer` is called with the answer
    // message (never called if none comes back).
    void submit(Bytes message, std::function<void(const Bytes &)> answer);

    // Faults.
    bool silent = false;          // drops everything both ways
    bool corrupt = false;         // frames to the board get a wrong checksum
    bool error_reports = false;   // reports carry byte 7 = 1 (an error)

    // Timing of the power-line side (nanoseconds).
    uint64_t air_time_ns = 20'000'000;     // answer frame to modem report
    uint64_t give_up_ns = 3'000'000'000;   // no answer frame by then: the request is dropped

    // Counters.
    uint64_t frames_to_board = 0, frames_from_board = 0, bad_frames = 0, nops_answered = 0;

    // Frame helpers (also used by tests and the client tool).
    static Bytes frame(uint8_t type, const Bytes &body);   // start byte, length, 0x00, type, body, checksum
    static Bytes data_frame(const Bytes &message, uint16_t reply);
    static uint8_t checksum(const Bytes &frame_without_checksum);

private:
    void handle_frame(const Bytes &f);
    void send_next();
    void send(Bytes f);

    struct Pending {
        Bytes message;
        std::function<void(const Bytes &)> answer;
    };
    Hooks hooks_;
    std::deque<Pending> queue_;
    bool on_air_ = false;
    uint64_t air_serial_ = 0;   // numbers requests put on the air
    uint16_t next_reply_ = 1;
    Bytes rx_;
    size_t rx_need_ = 0;
};

}  // namespace tesmar::sim
