// Port 2's bytes in both directions read off its lines, as a logic
// analyser's UART decoder would, gathered into the modem's host frames and
// described for the page (what each frame is, its checksum, the message).
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "board.h"
#include "protocol/host_frame.h"

namespace tesmar::web {

struct Edge {
    sim::Cycles at;
    bool level;
};

// A communicator message in words ("read words request, device 1, tag 7,
// 2 data bytes, from 4 count 2"); empty when it is too short to be one.
std::string describe_message(std::span<const uint8_t> m);

class Port2View {
public:
    explicit Port2View(sim::Board &board) : board_(board) {}
    // An edge of U2TX (line 0, from the board) or U2RX (line 1, to it).
    void edge(int line, bool level, sim::Cycles at);
    // The frames decoded since the last call, as JSON objects; a character
    // whose stop bit has passed is complete even if no edge follows.
    std::vector<std::string> take_frames();

    static constexpr size_t kMaxFrames = 40;   // kept between two updates

private:
    struct LineDecoder {
        bool in_char = false;
        sim::Cycles start = 0;
        std::vector<Edge> edges;        // inside the character
        host_frame::Assembler assembler;
    };
    void finish_char(int line);
    void frame_byte(int line, uint8_t byte);

    sim::Board &board_;
    LineDecoder decoders_[2];
    std::deque<std::string> frames_;
    uint64_t frames_dropped_ = 0;
};

}  // namespace tesmar::web
