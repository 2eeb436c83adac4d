// How fast the instruction-set back end runs a chip image: board seconds per
// wall second over a stretch of board time (60 s by default), with the same
// inputs as tesmar-bench's delivered workload (a byte typed on each port
// every second), in the default mode, without the flash read hooks (what
// charging flash wait states on data reads costs), with the profile
// (tesmar-sim --profile: call stacks and the CPU load) and in the precise mode.
// Prints where the time went, so that what limits the speed shows:
// instructions executed, blocks, host stops, interrupts, time slept in
// `wait` and time skipped in polling loops.
//
//   tesmar-iss-bench [IMAGE.elf [SECONDS [N]]]
//
// N runs only the N-th setting (1: the default).
// IMAGE defaults to the delivered build's chip image from `make target`.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "board.h"
#include "iss/iss_cpu.h"

using namespace tesmar::sim;

namespace {

struct Setting {
    const char *name;
    bool precise;
    bool flash_read_timing;
    bool profile = false;
};

struct Figures {
    double wall, cpu;
    IssStats stats;
    Cycles now, idle;
    uint32_t boots;
    size_t console, station;
    std::string fault;
    size_t profile_lines = 0;
};

Figures run(const std::string &image, double seconds, const Setting &setting) {
    ChipOptions options;
    options.precise = setting.precise;
    Board board(image, options);
    board.iss()->set_flash_read_timing(setting.flash_read_timing);
    if (setting.profile) board.iss()->start_profile();
    board.power_on();
    for (int s = 1; s < seconds; ++s) {
        board.serial.console.send("k", board.cycles_ms(s * 1000.0));
        board.serial.station.send("k", board.cycles_ms(s * 1000.0 + 500.0));
    }
    auto start = std::chrono::steady_clock::now();
    std::clock_t cpu_start = std::clock();
    board.run_for_ms(seconds * 1000.0);
    Figures f;
    f.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    f.cpu = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    f.stats = board.iss()->stats();
    f.now = board.engine.now();
    f.idle = board.engine.idle_cycles();
    f.boots = board.engine.boots();
    f.console = board.serial.console.heard().size();
    f.station = board.serial.station.heard().size();
    f.fault = board.iss()->fault();
    if (setting.profile) {
        const std::string stacks = board.iss()->profiler()->collapsed();
        f.profile_lines = static_cast<size_t>(std::count(stacks.begin(), stacks.end(), '\n'));
    }
    return f;
}

}  // namespace

int main(int argc, char **argv) {
    std::string image = argc > 1 ? argv[1] : TESMAR_CHIP_IMAGE;
    double seconds = argc > 2 ? std::atof(argv[2]) : 60.0;
    if (seconds <= 0) {
        std::fprintf(stderr, "tesmar-iss-bench: SECONDS must be positive\n");
        return 2;
    }
    // The default first; then what one rule costs, measured by running
    // without it (flash read timing) or with the slower mode (precise).
    const Setting settings[] = {
        {"block-start interrupts, flash wait states (default)", false, true},
        {"  without the flash read hooks (reads cost as RAM)", false, false},
        {"  with the profile (call stacks per thread, CPU load)", false, true, true},
        {"precise interrupts (every instruction boundary)", true, true},
    };
    const int only = argc > 3 ? std::atoi(argv[3]) : 0;
    const int count = static_cast<int>(sizeof settings / sizeof settings[0]);
    if (only < 0 || only > count) {
        std::fprintf(stderr, "tesmar-iss-bench: N must be 1 to %d\n", count);
        return 2;
    }
    try {
        std::printf("instruction-set back end on %s, %.0f s of board time\n", image.c_str(), seconds);
        double base = 0;
        for (int i = 0; i < count; ++i) {
            if (only && i + 1 != only) continue;
            const Setting &setting = settings[i];
            const Figures f = run(image, seconds, setting);
            const IssStats &st = f.stats;
            const double now = static_cast<double>(f.now), speed = seconds / f.wall;
            if (base == 0) base = speed;
            std::printf("\n%s\n", setting.name);
            std::printf("  %.3f s wall, %.2f x real time (%.2f x on processor time), %.2f of the default's speed\n",
                        f.wall, speed, seconds / f.cpu, speed / base);
            std::printf("  %llu instructions (%.1f M/s of wall time), %llu blocks, %llu host stops, %llu interrupts "
                        "(%llu in delay slots), %llu data reads from flash\n",
                        static_cast<unsigned long long>(st.instructions), st.instructions / f.wall / 1e6,
                        static_cast<unsigned long long>(st.blocks), static_cast<unsigned long long>(st.stops),
                        static_cast<unsigned long long>(st.interrupts),
                        static_cast<unsigned long long>(st.delay_slot_interrupts),
                        static_cast<unsigned long long>(st.flash_reads));
            std::printf("  board time: %.1f%% asleep in wait, %.1f%% skipped in polling loops (%llu skips), %.1f%% "
                        "executed\n",
                        100.0 * static_cast<double>(f.idle) / now, 100.0 * static_cast<double>(st.skipped_cycles) / now,
                        static_cast<unsigned long long>(st.loops_skipped),
                        100.0 * (now - static_cast<double>(f.idle + st.skipped_cycles)) / now);
            std::printf("  boots %u, console %zu bytes, port 1 %zu bytes%s%s\n", f.boots, f.console, f.station,
                        f.fault.empty() ? "" : ", CPU fault: ", f.fault.c_str());
            if (setting.profile) std::printf("  profile: %zu call stacks\n", f.profile_lines);
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tesmar-iss-bench: %s\n", e.what());
        return 2;
    }
    return 0;
}
