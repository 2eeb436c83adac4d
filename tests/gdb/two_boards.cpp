// Two boards of the delivered image in one process, each on its own copy of
// the image, run in alternating slices of board time: the program the GDB
// extension's test debugs (tests/gdb/native_gdb_test.py).
#include <cstdio>
#include <memory>

#include "board.h"

// Where the test stops once both boards have run: every thread of both exists.
extern "C" __attribute__((noinline)) void both_boards_ran() { __asm__ volatile(""); }

int main() {
    using namespace tesmar::sim;
    std::unique_ptr<Board> boards[2] = {std::make_unique<Board>("delivered"), std::make_unique<Board>("delivered")};
    for (auto &b : boards) b->power_on();
    // Typing on the second board's console, so that its threads differ.
    boards[1]->serial.far_end(2).send("ab\r", boards[1]->engine.from_ns(200'000'000));
    for (int slice = 1; slice <= 10; ++slice) {
        for (auto &b : boards) b->engine.run_until(b->engine.from_ns(100'000'000ull * slice));
        if (slice == 1) both_boards_ran();
    }
    std::printf("board time %.3f s on each board\n", boards[0]->engine.to_seconds(boards[0]->engine.now()));
    return 0;
}
