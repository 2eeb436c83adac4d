// Speed and memory of a network of native communicator boards on one power
// line (sim/network.h), and the polling cycle in board time.
//
//   tesmar-network-bench [SECONDS] [POLLED] [CHIP_IMAGE]
//   (default 10 s of board time, 100 boards polled, no chip image)
//
// For 1, 10, 100 and 1000 native boards, and 1, 10 and 100 boards of
// CHIP_IMAGE (the communicator's ELF, on the instruction-set back end) when
// one is given: board-seconds of the whole network per wall second, wall
// time per board per board-second, and resident memory per board. Then a concentrator polls POLLED boards in turn (identify), and the
// cycle measured in board time is printed beside the figure worked out from
// the line's air times: per node, the request and its acknowledgement, the
// answer and its acknowledgement (four physical frames), and two back-offs
// of (1 + backoff_slots) / 2 slots on average (the answer waits for the
// request's acknowledgement, the next request for the answer's).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "network.h"

using namespace tesmar::sim;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kS = 1'000'000'000;

long resident_kib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void speed(int boards, double seconds, const std::string &image) {
    const long before = resident_kib();
    Network::Plan plan = Network::uniform(boards);
    if (!image.empty())
        for (Network::BoardPlan &b : plan.nodes) b.image = image;
    Network net(std::move(plan));
    net.run_until_ns(kS / 2);   // every board booted and its pages touched
    const long after = resident_kib();
    const auto start = Clock::now();
    net.run_until_ns(kS / 2 + static_cast<uint64_t>(seconds * 1e9));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%-6s %5d boards: %8.1f network board-s per wall-s, %8.1f us wall per board per board-s, %7.0f KiB per board\n",
                image.empty() ? "native" : "chip", boards, seconds / wall, wall * 1e6 / (boards * seconds), static_cast<double>(after - before) / boards);
}

void poll_cycle(int boards) {
    Network net(Network::uniform(boards));
    net.run_until_ns(kS / 2);
    const uint64_t start = net.now_ns();
    const auto wall_start = Clock::now();
    int answered = 0, retries = 0;
    for (int a = 1; a <= boards; ++a) {
        std::optional<Network::Answer> got;
        net.request(static_cast<uint16_t>(a), {0, 0, 0, 0, 0, 0}, [&](const Network::Answer &x) { got = x; });
        net.run_until_ns([&] { return got.has_value(); }, net.now_ns() + 30 * kS);
        if (got && got->answered) ++answered;
        if (got) retries += static_cast<int>(got->retries);
    }
    const double measured = static_cast<double>(net.now_ns() - start) / 1e9;
    const double wall = std::chrono::duration<double>(Clock::now() - wall_start).count();
    const PlcMedium &line = net.medium();
    const size_t answer_bytes = 19;   // identify's answer: header and "Bravial V1.00"
    const double per_node = static_cast<double>(line.exchange_time_ns(6) + line.exchange_time_ns(answer_bytes)) / 1e9 +
                            2 * (1 + line.config().backoff_slots) / 2.0 * static_cast<double>(line.slot_ns()) / 1e9;
    std::printf("polling %d boards (identify): %d answered, %d sent again, cycle %.3f s of board time (%.3f s a node); "
                "from air times %.3f s (%.3f s a node); %.1f s wall\n",
                boards, answered, retries, measured, measured / boards, per_node * boards, per_node, wall);
}

}  // namespace

int main(int argc, char **argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    const int polled = argc > 2 ? std::atoi(argv[2]) : 100;
    const std::string chip_image = argc > 3 ? argv[3] : "";
    if (!(seconds > 0) || polled < 1 || argc > 4) {
        std::fprintf(stderr, "usage: tesmar-network-bench [SECONDS] [POLLED] [CHIP_IMAGE]\n");
        return 2;
    }
    if (!chip_image.empty() && ::access(chip_image.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "tesmar-network-bench: cannot read the chip image %s\n", chip_image.c_str());
        return 2;
    }
    for (int boards : {1, 10, 100, 1000}) speed(boards, seconds, "");
    if (!chip_image.empty())
        for (int boards : {1, 10, 100}) speed(boards, seconds, chip_image);
    poll_cycle(polled);
    return 0;
}
