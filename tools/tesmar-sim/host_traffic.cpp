#include "host_traffic.h"

#include <poll.h>

#include <vector>

#include "board_link.h"

namespace tesmar::cli {

size_t HostTraffic::input_room(int p) const {
    const size_t queued = board().serial.far_end(p).queued();
    return board().serial.board_receives(p) && queued < kInputAhead ? kInputAhead - queued : 0;
}

void HostTraffic::move() {
    sim::Engine &e = board().engine;
    for (int p = 1; p <= 2; ++p) {
        std::string in = ports_[p]->receive(input_room(p));
        if (!in.empty()) inputs_.send(p, in);
        ports_[p]->flush();
        const std::string source = "port" + std::to_string(p);
        for (const std::string &notice : ports_[p]->take_notices()) inputs_.note(source, notice);
        for (uint64_t n = ports_[p]->take_turned_away(); n > 0; --n)
            if (std::string line = turned_away_[p].admit(e, e.now(), "a second client was turned away: the port is taken",
                                                         "clients turned away");
                !line.empty())
                inputs_.note(source, line);
        if (std::string line = turned_away_[p].overdue(e, e.now(), "clients turned away"); !line.empty())
            inputs_.note(source, line);
    }
    if (bridge_) bridge_->poll();
}

bool HostTraffic::wait(std::chrono::steady_clock::duration longest) {
    std::vector<pollfd> fds;
    for (int p = 1; p <= 2; ++p)
        for (int fd : ports_[p]->wait_fds(input_room(p) > 0)) fds.push_back(pollfd{fd, POLLIN, 0});
    if (bridge_)
        for (int fd : bridge_->wait_fds()) fds.push_back(pollfd{fd, POLLIN, 0});
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(longest).count();
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    return ::ppoll(fds.data(), fds.size(), &ts, nullptr) > 0;
}

void HostTraffic::finish_notes() {
    if (bridge_) bridge_->finish_notes();
    sim::Engine &e = board().engine;
    for (int p = 1; p <= 2; ++p)
        if (std::string line = turned_away_[p].overdue(e, e.now(), "clients turned away", true); !line.empty())
            inputs_.note("port" + std::to_string(p), line);
}

}  // namespace tesmar::cli
