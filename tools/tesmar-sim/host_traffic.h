// What moves between the board and its hosts between run slices: bytes from
// the ports' hosts into the board (only while its UART receives, and only a
// few KiB ahead of its line: the rest waits at the host), the ports' output
// flushed, their notices and turned-away clients logged, the modem bridge's
// clients served; and the wait for any of them in real time.
#pragma once

#include <chrono>

#include "board.h"
#include "host_port.h"
#include "replay/recorder.h"
#include "modem_bridge.h"
#include "repeat_limit.h"

namespace tesmar::cli {

class HostTraffic {
public:
    // How far a port's far end may be behind with host bytes before the
    // host is read again.
    static constexpr size_t kInputAhead = 4096;

    // `inputs`: where the hosts' bytes and notices enter the board (and are
    // recorded); `ports[1]`, `ports[2]`: the ports' hosts; `bridge`: the modem, or nullptr.
    HostTraffic(sim::BoardInputs &inputs, HostPort *port1, HostPort *port2, ModemBridge *bridge)
        : inputs_(inputs), ports_{nullptr, port1, port2}, bridge_(bridge) {}

    void move();
    // Waits at most `longest` for a host with bytes for the board; true when one has some.
    bool wait(std::chrono::steady_clock::duration longest);
    // Whether a port's host has closed (stdin at its end, say).
    bool host_gone() const { return ports_[1]->closed() || ports_[2]->closed(); }
    // Logs what the log was spared before the run ends.
    void finish_notes();

private:
    size_t input_room(int port) const;
    // The board the inputs go to (it may be replaced: reverse execution).
    sim::Board &board() const { return inputs_.board(); }
    sim::BoardInputs &inputs_;
    HostPort *ports_[3];
    ModemBridge *bridge_;
    RepeatLimit turned_away_[3];
};

}  // namespace tesmar::cli
