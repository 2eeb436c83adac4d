#include "devices/modem_line.h"

#include <cmath>
#include <string>

namespace tesmar::sim {

ModemLine::ModemLine(Board &board)
    : board_(board),
      line_(board.engine, "modem", kPort2Baud),
      modem_(PlcModem::Hooks{
          [this](const Bytes &frame) { to_board(frame); },
          [this](uint64_t delay_ns, std::function<void()> fn) {
              Engine &e = board_.engine;
              e.at(e.now() + e.from_ns(delay_ns), std::move(fn));
          },
          [this](const std::string &text) { board_.log().add(board_.engine.now(), "modem", text); },
          [this] { return static_cast<uint64_t>(board_.engine.to_seconds(board_.engine.now()) * 1e9 + 0.5); }}) {
    // 8N1: ten bit times a character, rounded up to whole nanoseconds.
    modem_.byte_ns = static_cast<uint64_t>(std::ceil(10e9 / kPort2Baud));
    line_.on_char([this](const SerialEndpoint::Heard &h) {
        if (h.framing_error || h.parity_error) {
            // The modem's UART discards such characters; the frame they
            // belonged to then fails its length or checksum.
            ++garbled_;
            return;
        }
        modem_.from_board(static_cast<uint8_t>(h.value));
    });
    board.serial.port2.disconnect(board.serial.console);
    board.serial.port2.connect(line_);
}

void ModemLine::to_board(const Bytes &frame) {
    Engine &e = board_.engine;
    line_.send(std::string(frame.begin(), frame.end()));
    namespace hf = host_frame;
    bool releases = hf::releases_channel(frame);
    std::string kind = frame.size() < 5                 ? "frame"
                       : frame[4] == hf::kTypeData   ? "data frame"
                       : frame[4] == hf::kTypeAnswer ? "report"
                                                     : "type 0x00 frame";
    board_.log().add(e.now(), "modem", "to the board: " + kind + " of " + std::to_string(frame.size()) + " bytes" +
                                           (releases ? " (frees the channel)" : ""));
}

ModemLine::~ModemLine() { board_.serial.port2.disconnect(line_); }

std::unique_ptr<ModemLine> attach_modem(Board &board) { return std::make_unique<ModemLine>(board); }

}  // namespace tesmar::sim
