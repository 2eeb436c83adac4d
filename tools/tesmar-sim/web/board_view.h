// What the web page sees of a running board, and what it may do to it:
// the page's state and its updates here (board_view.cpp), its commands in
// page_commands.cpp, port 2's frames in protocol_view, the register table in
// register_poller.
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
//   fault NAME on|off         switch a fault of the fault table while the board runs
//   reset | power-cycle       MCLR-style reset; a power cut of kPowerCutDefaultNs
//   pause | run               stop or resume board time
//   step tick|second          while paused: run one Timer 1 period, or 1 s of board time
//   speed realtime|max        pace to the wall clock, or as fast as possible
//   registers on|off          poll the communicator's registers through the modem bridge
//   write-word REG VALUE      write one register (communicator, 0..41, 0..65535)
//   write-bit BIT 0|1         write one bit register (communicator, 0..32)
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "faults.h"
#include "replay/recorder.h"
#include "json_text.h"
#include "page_view.h"
#include "protocol_view.h"
#include "run_control.h"
#include "register_poller.h"

namespace tesmar::web {

class BoardView : public PageView {
public:
    struct Setup {
        std::string image;            // shown on the page
        cli::ModemBridge *bridge = nullptr;   // the modem on port 2, when plugged in
        bool realtime = true;
        std::vector<std::string> active_faults;   // switched on from the command line
        std::string root_thread;              // the image's root thread (watchdog-starve)
        int bridge_port = 0;                  // the bridge's TCP port for clients
        // Where the page's inputs enter the board (and are recorded);
        // nullptr: straight into the board.
        sim::BoardInputs *inputs = nullptr;
        std::function<bool()> debugger_halted = nullptr;   // --gdb: whether a debugger holds the chip
    };
    BoardView(sim::Board &board, Setup setup);
    BoardView(const BoardView &) = delete;
    BoardView &operator=(const BoardView &) = delete;

    // Applies one command line; returns an empty string when done, else why
    // it was refused (nothing changed then).
    std::string apply(const std::string &line) override;
    // Register requests of the page still on their way to the bridge or back.
    size_t register_requests_in_flight() const { return registers_ ? registers_->in_flight() : 0; }

    // How far the board may run now, given how far the caller would run it:
    // `proposed` while running, the end of a step while stepping, the present
    // while paused.
    sim::Cycles allowed(sim::Cycles proposed);
    bool paused() const override { return run_.paused(board_.engine.now()); }
    bool realtime() const override { return run_.realtime(); }
    double board_seconds() const override { return board_.engine.to_seconds(board_.engine.now()); }

    // What a page that has just connected needs: the board's description
    // (signal names, faults, image) and the history the board keeps: what
    // the ports said, the event log's kept entries and the logic strip's
    // last kWindowSeconds, as earlier updates carried them.
    std::string hello_json() const override;
    // Everything that changed since the last update, as one JSON object.
    // `speed` is board seconds per wall second over the last interval.
    std::string update_json(double speed) override;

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
    void note(const std::string &text);
    bool modem() const { return setup_.bridge != nullptr; }
    cli::FaultTarget fault_target() const { return {board_, setup_.bridge, setup_.root_thread}; }

    sim::Board &board_;
    Setup setup_;
    RunControl run_;

    // Recorded since the last update.
    std::vector<std::vector<Edge>> edges_;
    std::vector<std::vector<Edge>> strip_;   // the thinned edges updates carried, inside the window
    std::vector<bool> levels_;
    std::string port_out_[3];
    std::unique_ptr<sim::BoardInputs> own_inputs_;   // when the setup gives none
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

    // Boots when each fault that ends with a reset was switched on.
    std::map<std::string, unsigned> on_since_boot_;

    std::unique_ptr<RegisterPoller> registers_;   // with the modem
    std::unique_ptr<Port2View> port2_;            // with the modem
    int u2tx_ = -1, u2rx_ = -1;
    // The listeners on the board's pins, lines and ports, which point to this view.
    std::vector<sim::Subscription> subscriptions_;
};

}  // namespace tesmar::web
