// How fast the virtual board runs: simulated seconds per wall second for a
// few workloads. Prints a table; `make bench` runs it.
//
//   idle timers   only the kernel tick runs, the CPU sleeps in the idle thread
//   polling       the same, with a lowest-priority thread polling RAM for ever
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "board.h"

using namespace tesmar::sim;

namespace {

struct Workload {
    std::string name;
    std::string image;
    std::function<void(Board &)> setup;
    double board_seconds;
};

void run(const Workload &w) {
    Board board(w.image);
    board.power_on();
    w.setup(board);
    auto start = std::chrono::steady_clock::now();
    board.run_for_ms(w.board_seconds * 1000.0);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double ratio = w.board_seconds / wall;
    std::printf("%-22s %8.1f s board  %8.3f s wall  %10.0f x real time  %12llu hooks  %5.1f%% time skipped\n",
                w.name.c_str(), w.board_seconds, wall, ratio, static_cast<unsigned long long>(board.engine.hooks()),
                100.0 * static_cast<double>(board.engine.skipped_cycles() + board.engine.idle_cycles()) /
                    static_cast<double>(board.engine.now()));
}

}  // namespace

int main(int argc, char **argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    std::vector<Workload> workloads = {
        {"idle timers", "kernel-fixture", [](Board &b) { b.fw<volatile int>("fx_scenario") = 0; }, seconds * 10},
        {"polling thread", "kernel-fixture", [](Board &b) { b.fw<volatile int>("fx_scenario") = 10; }, seconds},
    };
    std::printf("virtual board speed (simulated seconds per wall second)\n");
    for (const auto &w : workloads) {
        try {
            run(w);
        } catch (const std::exception &e) {
            std::printf("%-22s skipped: %s\n", w.name.c_str(), e.what());
        }
    }
    return 0;
}
