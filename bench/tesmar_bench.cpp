// How fast the virtual board runs: simulated seconds per wall second for a
// few workloads. Prints a table; `make bench` runs it.
//
//   idle timers   only the kernel tick runs, the CPU sleeps in the idle thread
//   polling       the same, with a lowest-priority thread polling RAM for ever
//   delivered     the delivered image: four threads, the clock read every
//                 50 ms, a time line a second, and a byte typed on each
//                 port every second, echoed back
#include <chrono>
#include <cstdio>
#include <ctime>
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
    std::clock_t cpu_start = std::clock();
    board.run_for_ms(w.board_seconds * 1000.0);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Processor time too: on a shared machine the wall clock also counts
    // the time other programs had the processor.
    double cpu = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    double ratio = w.board_seconds / wall;
    std::printf("%-22s %8.1f s board  %8.3f s wall  %10.0f x real time  %10.0f x on processor time  %12llu hooks  "
                "%5.1f%% time skipped\n",
                w.name.c_str(), w.board_seconds, wall, ratio, w.board_seconds / cpu,
                static_cast<unsigned long long>(board.native()->hooks()),
                100.0 * static_cast<double>(board.engine.skipped_cycles() + board.engine.idle_cycles()) /
                    static_cast<double>(board.engine.now()));
}

}  // namespace

int main(int argc, char **argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    std::vector<Workload> workloads = {
        {"idle timers", "kernel-fixture", [](Board &b) { b.fw<volatile int>("fx_scenario") = 0; }, seconds * 10},
        {"polling thread", "kernel-fixture", [](Board &b) { b.fw<volatile int>("fx_scenario") = 10; }, seconds},
        {"delivered image", "delivered",
         [seconds](Board &b) {
             for (int s = 1; s < seconds; ++s) {
                 b.serial.console.send("k", b.cycles_ms(s * 1000.0));
                 b.serial.station.send("k", b.cycles_ms(s * 1000.0 + 500.0));
             }
         },
         seconds},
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
