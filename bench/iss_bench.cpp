// How fast the instruction-set back end runs a chip image: board seconds per
// wall second over a stretch of board time (60 s by default), with the same
// inputs as tesmar-bench's delivered workload (a byte typed on each port
// every second). Prints where the time went, so that what limits the speed
// shows: instructions executed, blocks, host stops, interrupts, time slept
// in `wait` and time skipped in polling loops.
//
//   tesmar-iss-bench [IMAGE.elf [SECONDS]]
//
// IMAGE defaults to the delivered build's chip image from `make target`.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "board.h"
#include "iss/iss_cpu.h"

using namespace tesmar::sim;

int main(int argc, char **argv) {
    std::string image = argc > 1 ? argv[1] : TESMAR_CHIP_IMAGE;
    double seconds = argc > 2 ? std::atof(argv[2]) : 60.0;
    if (seconds <= 0) {
        std::fprintf(stderr, "tesmar-iss-bench: SECONDS must be positive\n");
        return 2;
    }
    try {
        Board board(image);
        board.power_on();
        for (int s = 1; s < seconds; ++s) {
            board.serial.console.send("k", board.cycles_ms(s * 1000.0));
            board.serial.station.send("k", board.cycles_ms(s * 1000.0 + 500.0));
        }
        auto start = std::chrono::steady_clock::now();
        std::clock_t cpu_start = std::clock();
        board.run_for_ms(seconds * 1000.0);
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        double cpu = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
        const IssStats &st = board.iss()->stats();
        const double now = static_cast<double>(board.engine.now());
        std::printf("instruction-set back end on %s\n", image.c_str());
        std::printf("  %.1f s board, %.3f s wall, %.2f x real time (%.2f x on processor time)\n", seconds, wall,
                    seconds / wall, seconds / cpu);
        std::printf("  %llu instructions (%.1f M/s of wall time), %llu blocks, %llu host stops, %llu interrupts\n",
                    static_cast<unsigned long long>(st.instructions), st.instructions / wall / 1e6,
                    static_cast<unsigned long long>(st.blocks), static_cast<unsigned long long>(st.stops),
                    static_cast<unsigned long long>(st.interrupts));
        std::printf("  board time: %.1f%% asleep in wait, %.1f%% skipped in polling loops (%llu skips), %.1f%% executed\n",
                    100.0 * static_cast<double>(board.engine.idle_cycles()) / now,
                    100.0 * static_cast<double>(st.skipped_cycles) / now,
                    static_cast<unsigned long long>(st.loops_skipped),
                    100.0 * (now - static_cast<double>(board.engine.idle_cycles() + st.skipped_cycles)) / now);
        std::printf("  boots %u, console %zu bytes, port 1 %zu bytes%s%s\n", board.engine.boots(),
                    board.serial.console.heard().size(), board.serial.station.heard().size(),
                    board.iss()->fault().empty() ? "" : ", CPU fault: ", board.iss()->fault().c_str());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tesmar-iss-bench: %s\n", e.what());
        return 2;
    }
    return 0;
}
