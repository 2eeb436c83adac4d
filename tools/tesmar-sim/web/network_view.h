// What the web page sees of a power-line network (sim/network.h), and what
// it may do to it: the nodes and their state, the frames on the line as
// the line settles them, the line's load in board time, and one node's
// console at a time. The page's other half, the server, is the same as for
// one board (web_front_end.h); so are the JSON text (json_text.h) and the
// description of a communicator message (protocol_view.h).
//
// Everything here runs on the network's thread, between run slices. The
// line is watched through PlcMedium::set_watch and the boards' port 1
// through their far ends: both only record, so a watched run goes exactly
// as the same run unwatched.
//
// Commands (one line each; anything else is refused and changes nothing):
//   console ADDRESS|off         the node whose port-1 console the updates carry
//                               (what it printed so far first, its newest kConsoleHistory bytes)
//   node ADDRESS reset|power-cycle   MCLR-style reset; a power cut of kPowerCutDefaultNs
//   pause | run                 stop or resume the network's board time
//   step window|second          while paused: one look-ahead window (a slot of the line), or 1 s
//   speed realtime|max          pace to the wall clock, or as fast as possible
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "network.h"
#include "page_view.h"
#include "run_control.h"

namespace tesmar::web {

class NetworkView : public PageView {
public:
    struct Setup {
        std::string what;      // shown on the page (the --network argument)
        bool realtime = true;
        int modem_port = 0;    // the concentrator's TCP port for clients, 0: none
    };
    NetworkView(sim::Network &network, Setup setup);
    ~NetworkView() override;
    NetworkView(const NetworkView &) = delete;
    NetworkView &operator=(const NetworkView &) = delete;

    std::string apply(const std::string &line) override;
    // How far the network may run now (board time in ns), given how far the
    // caller would run it.
    uint64_t allowed_ns(uint64_t proposed_ns);
    bool paused() const override { return run_.paused(network_.now_ns()); }
    bool realtime() const override { return run_.realtime(); }
    double board_seconds() const override { return static_cast<double>(network_.now_ns()) / 1e9; }

    // The nodes (all), the line's figures and what it carries now, the
    // line's recent happenings and the chosen node's console history.
    std::string hello_json() const override;
    // What changed: nodes whose state or counts changed, the line now, its
    // happenings since the last update, the chosen node's fresh console bytes.
    std::string update_json(double speed) override;

    // Share of board time in [now - window, now) during which the line
    // carried a frame or its acknowledgement (0 .. 1); over the time since
    // the start while the network is younger than the window.
    double load(uint64_t window_ns) const;
    // The windows the page shows the load over.
    static constexpr uint64_t kLoadWindowsNs[2] = {1'000'000'000, 10'000'000'000};
    // A board counts as resetting this long after it restarted (not its first boot).
    static constexpr uint64_t kResettingNs = 100'000'000;
    static constexpr size_t kConsoleHistory = 4096;   // bytes kept of each node's port 1
    static constexpr size_t kKeptFrames = 16;        // the line's newest frames, shown with their fate
    static constexpr size_t kKeptEvents = 200;       // the line's happenings a late page gets
    static constexpr size_t kMaxEventsPerUpdate = 200;

private:
    struct Frame {
        uint64_t serial = 0;
        int from = 0, to = 0;   // medium nodes: 0 the concentrator, i + 1 board i
        size_t bytes = 0;
        uint64_t start_ns = 0, end_ns = 0;
        std::string message;   // the communicator message, in words
        bool collided = false;
        std::string fate;      // empty while unsettled (or not yet due)
        uint64_t fate_ns = 0;
    };
    struct Happening {
        uint64_t at_ns;
        std::string kind;   // frame, collision, delivered, not acknowledged, lost, given up, node
        std::string text;
    };
    struct NodeSeen {
        std::string console;         // the newest kConsoleHistory bytes of port 1
        uint64_t console_total = 0;  // bytes it ever sent
        uint64_t restarted_ns = 0;   // board time of its latest chip reset
        uint64_t cut_until_ns = 0;   // a power cut from the page: off until then
        std::string shown;           // the JSON object the last update carried
    };
    void seen_on_line(const sim::PlcMedium::Seen &s);
    void happen(uint64_t at_ns, const std::string &kind, const std::string &text);
    std::string who(int medium_node) const;
    static std::string kind_of(int from, int to);
    std::string node_json(size_t i) const;
    std::string state_of(size_t i) const;
    std::string frame_json(const Frame &f) const;
    std::string line_json() const;
    std::string console_json(bool whole);
    int find_node(const std::string &address) const;

    sim::Network &network_;
    Setup setup_;
    RunControl run_;

    std::deque<Frame> frames_;               // the newest kKeptFrames
    uint64_t next_serial_ = 1;
    std::deque<std::pair<uint64_t, uint64_t>> busy_;   // the line's busy spans [from, to), merged, in order
    std::vector<Happening> due_;             // settled ahead of the network's time: shown when it gets there
    std::deque<Happening> kept_events_;      // the newest kKeptEvents shown
    std::vector<Happening> fresh_events_;    // since the last update
    uint64_t events_skipped_ = 0;

    std::vector<NodeSeen> nodes_;
    int console_ = -1;               // the chosen node, or -1
    bool console_whole_ = false;     // the next update carries its history
    uint64_t console_sent_ = 0;      // its bytes (console_total) the page has
    std::vector<sim::Subscription> subscriptions_;
};

}  // namespace tesmar::web
