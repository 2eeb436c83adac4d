// What the web page sees of a running board, and what it may do to it.
//
// Everything here runs on the board's own thread, between run slices: the
// web server never touches the board. It hands over command lines, and takes
// the JSON updates that this class builds from what it observed. The
// observers only record (pins, lines, bytes, log entries), so a run watched
// from the page gives the same event log as the same inputs without it.
//
// Commands (one line each, space separated; anything else is refused with a
// message and changes nothing):
//   input PORT HEX            bytes typed into port 1 or 2 (hex, up to 256 bytes); they
//                             wait while the port's UART does not receive yet
//   fault NAME on|off         switch a fault while the board runs
//   reset | power-cycle       MCLR-style reset; reset with a power-on cause
//   pause | run               stop or resume board time
//   step tick|second          while paused: run one Timer 1 period, or 1 s of board time
//   speed realtime|max        pace to the wall clock, or as fast as possible
//   registers on|off          poll the communicator's registers through the modem
//   write-word REG VALUE      write one register (communicator, 0..41, 0..65535)
//   write-bit BIT 0|1         write one bit register (communicator, 0..32)
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "board.h"

namespace tesmar::sim {
class PlcModem;
}

namespace tesmar::web {

struct Edge {
    sim::Cycles at;
    bool level;
};

class BoardView {
public:
    struct Setup {
        std::string image;            // shown on the page
        sim::PlcModem *modem = nullptr;   // the modem model on port 2, when plugged in
        bool realtime = true;
        std::vector<std::string> active_faults;   // switched on from the command line
    };
    BoardView(sim::Board &board, Setup setup);
    BoardView(const BoardView &) = delete;
    BoardView &operator=(const BoardView &) = delete;

    // Applies one command line; returns an empty string when done, else why
    // it was refused (nothing changed then).
    std::string apply(const std::string &line);

    // How far the board may run now, given how far the caller would run it:
    // `proposed` while running, the end of a step while stepping, the present
    // while paused.
    sim::Cycles allowed(sim::Cycles proposed);
    bool paused() const { return paused_ && step_until_ <= board_.engine.now(); }
    bool realtime() const { return realtime_; }

    // What a page that has just connected needs: the board's description
    // (signal names, faults, image) and the history the board keeps: what
    // the ports said, the event log's kept entries and the logic strip's
    // last kWindowSeconds, as earlier updates carried them.
    std::string hello_json() const;
    // Everything that changed since the last update, as one JSON object.
    // `speed` is board seconds per wall second over the last interval.
    std::string update_json(double speed);

    // The faults the page can switch, and whether each can be switched off.
    struct FaultSwitch {
        const char *name;
        const char *what;
        bool needs_modem;
        bool can_switch_off;
    };
    static const std::vector<FaultSwitch> &fault_switches();

    static constexpr double kWindowSeconds = 4.0;   // the logic-analyser strip
    static constexpr size_t kMaxBytesPerUpdate = 65536;
    static constexpr size_t kMaxLogPerUpdate = 200;
    static constexpr size_t kHistoryBytes = 16384;
    // Log entries a page gets on connecting: the newest events, and apart
    // from them the newest bytes on the UARTs (one entry each), so that a
    // chatty console cannot push the events out.
    static constexpr size_t kKeptEvents = 500, kKeptByteEntries = 100;

private:
    void record(int signal, bool level, sim::Cycles at);
    std::string set_fault(const std::string &name, bool on);
    void poll_registers();
    void note(const std::string &text);

    sim::Board &board_;
    Setup setup_;
    bool paused_ = false;
    bool realtime_ = true;
    sim::Cycles step_until_ = 0;

    // Recorded since the last update.
    std::vector<std::vector<Edge>> edges_;
    std::vector<std::vector<Edge>> strip_;   // the thinned edges updates carried, inside the window
    std::vector<bool> levels_;
    std::string port_out_[3];
    std::string held_input_[3];     // typed while the port's UART does not receive yet
    static constexpr size_t kMaxHeldInput = 4096;
    std::string port_history_[3];   // the newest kHistoryBytes each port sent
    uint64_t port_dropped_[3] = {0, 0, 0};
    uint64_t log_seen_ = 0;
    void keep_log_entry(const sim::LogEntry &entry);
    struct KeptEntry {
        uint64_t order;
        sim::LogEntry entry;
    };
    std::deque<KeptEntry> kept_events_, kept_bytes_;
    uint64_t kept_order_ = 0;
    std::vector<uint8_t> eeprom_seen_;
    bool first_update_ = true;
    std::map<std::string, bool> faults_;
    std::string fault_note_;

    // Communicator registers read through the modem.
    bool poll_registers_ = false;
    bool request_out_ = false;
    sim::Cycles next_poll_ = 0;
    uint16_t tag_ = 1;
    std::vector<uint16_t> words_;
    std::vector<bool> bits_;
    std::string register_error_;
    // Port 2's bytes in both directions read off its lines, as a logic
    // analyser's UART decoder would, and gathered into the modem's frames.
    struct LineDecoder {
        bool in_char = false;
        sim::Cycles start = 0;
        std::vector<Edge> edges;        // inside the character
        std::vector<uint8_t> frame;     // bytes of a frame not complete yet
        size_t need = 0;
    };
    void decode_edge(int line, bool level, sim::Cycles at);
    void finish_char(int line);
    void frame_byte(int line, uint8_t byte);
    LineDecoder decoders_[2];           // 0: from the board (U2TX), 1: to the board (U2RX)
    int u2tx_ = -1, u2rx_ = -1;
    std::deque<std::string> frames_;    // decoded frames since the last update, as JSON objects
    uint64_t frames_dropped_ = 0;
    // The listeners on the board's pins, lines and ports, which point to this view.
    std::vector<sim::Subscription> subscriptions_;
};

// JSON text helpers (also used by the server for its own messages).
std::string json_string(const std::string &bytes_latin1);
std::string to_hex(const std::string &bytes);

}  // namespace tesmar::web
