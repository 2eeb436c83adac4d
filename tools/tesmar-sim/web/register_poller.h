// The page's register table: the communicator's registers read and written
// through the modem bridge as tesmar-plc does, a client on its TCP port,
// so the bridge's queue and its limits per client apply to the page too.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "board.h"
#include "plc_protocol.h"
#include "protocol/bridge_stream.h"

namespace tesmar::web {

class RegisterPoller {
public:
    // The registers a request can reach: the communicator refuses a request
    // whose first register plus count reaches its table's 43 words or 34 bits.
    static constexpr unsigned kWordRegisters = 42, kBitRegisters = 33;
    static constexpr uint64_t kPollNs = 500'000'000;   // table refresh, board time

    RegisterPoller(sim::Engine &engine, int bridge_port) : engine_(engine), port_(bridge_port) {}
    ~RegisterPoller();
    RegisterPoller(const RegisterPoller &) = delete;
    RegisterPoller &operator=(const RegisterPoller &) = delete;

    void set_polling(bool on);
    bool polling() const { return polling_; }
    // Requests sent whose answers have not come back yet.
    size_t in_flight() const { return waiting_.size(); }
    // Writes one word or bit register; "" when sent, else why not.
    std::string write(bool word, unsigned reg, unsigned value);
    // Between run slices: sends a poll when one is due, takes the answers.
    void between_slices();

    const std::vector<uint16_t> &words() const { return words_; }
    const std::vector<bool> &bits() const { return bits_; }
    const std::string &error() const { return error_; }

private:
    std::string send(const plc::Bytes &request);
    void receive();
    void answered(const plc::Bytes &request, const bridge_stream::FromBridge &r);

    sim::Engine &engine_;
    int port_;
    int fd_ = -1;
    bool polling_ = false;
    sim::Cycles next_poll_ = 0;
    uint16_t tag_ = 1;
    std::deque<plc::Bytes> waiting_;   // requests sent, answers not yet in (the bridge answers in order)
    bridge_stream::AnswerReader stream_;
    std::vector<uint16_t> words_;
    std::vector<bool> bits_;
    std::string error_;
};

}  // namespace tesmar::web
