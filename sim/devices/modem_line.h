// The IT700 modem model plugged into the board's port 2 in place of the
// console terminal. The modem's serial side runs at the rate the firmware
// gives UART2 (PBCLK / 688, about 58,140 baud): frames it sends enter port 2
// at that pace, and every character the board sends reaches the model as the
// line delivers it. Delays of the power-line side run in board time; what the
// modem does goes to the board's event log under "modem". The modem model
// itself times its frames (the pause after a frame that frees the board's
// channel included); the line only carries them.
#pragma once

#include <memory>

#include "board.h"
#include "devices/plc_modem.h"

namespace tesmar::sim {

class ModemLine {
public:
    explicit ModemLine(Board &board);
    ~ModemLine();
    ModemLine(const ModemLine &) = delete;
    ModemLine &operator=(const ModemLine &) = delete;

    // The modem's UART, as a far end of port 2.
    SerialEndpoint &line() { return line_; }
    PlcModem &modem() { return modem_; }
    // Characters from the board heard with a framing or parity error (not
    // given to the modem).
    uint64_t garbled() const { return garbled_; }

private:
    void to_board(const Bytes &frame);

    Board &board_;
    SerialEndpoint line_;
    PlcModem modem_;
    uint64_t garbled_ = 0;
};

// Unplugs the console from port 2 and plugs the modem in. The engine keeps
// the modem's line among its models: keep the result alive as long as the
// board runs (declare it after the board).
std::unique_ptr<ModemLine> attach_modem(Board &board);

}  // namespace tesmar::sim
