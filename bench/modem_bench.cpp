// Throughput of the communicator build through the modem model: read-words
// requests of all 42 word registers (the largest answer, a 109-byte frame),
// queued back to back in the modem, measured in board time against what the
// port-2 line itself would allow, with the board's reaction time from the
// request's checksum byte to the first byte of its answer.
//
//   tesmar-modem-bench [REQUESTS]     (default 50)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "board.h"
#include "devices/modem_endpoint.h"

using namespace tesmar::sim;

int main(int argc, char **argv) {
    int requests = argc > 1 ? std::atoi(argv[1]) : 50;
    if (requests < 1 || requests > 10000) {
        std::fprintf(stderr, "tesmar-modem-bench: REQUESTS must be 1 to 10000\n");
        return 2;
    }
    Board board("communicator");
    auto plugged = attach_modem(board);
    PlcModem &modem = plugged->modem();
    board.power_on();
    if (!board.engine.run_until([&] { return board.fw<volatile unsigned char>("estado") == 1; }, board.cycles_ms(1000))) {
        std::fprintf(stderr, "tesmar-modem-bench: the communicator did not start\n");
        return 1;
    }

    const Bytes request = {4, 0, 0, 0, 0, 2, 0, 42};
    const size_t data_frame = PlcModem::data_frame(request, 0).size();   // 35 bytes
    const size_t report = PlcModem::frame(0x60, {1, 1, 0}).size();        // 9 bytes
    const size_t answer_frame = 17 + 6 + 2 + 2 * 42;                      // 109 bytes
    int answered = 0;
    size_t sent_before = plugged->line().sent_starts().size(), heard_before = plugged->line().heard().size();
    for (int i = 0; i < requests; ++i) modem.submit(request, [&](const Bytes &a) { answered += a.size() == 92; });

    Cycles start = board.engine.now();
    auto wall_start = std::chrono::steady_clock::now();
    bool done = board.engine.run_until([&] { return answered == requests; },
                                       start + board.cycles_ms(1000.0 * requests));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    if (!done) {
        std::fprintf(stderr, "tesmar-modem-bench: %d of %d requests answered\n", answered, requests);
        return 1;
    }
    double board_s = board.engine.to_seconds(board.engine.now() - start);

    // Reaction: the end of each data frame's checksum byte (its stop bit) to
    // the start bit of the answer's first byte.
    const auto &sent = plugged->line().sent_starts();
    const auto &heard = plugged->line().heard();
    double char_cycles = 10 * plugged->line().bit_cycles();
    std::vector<double> reaction_us;
    for (int i = 0; i < requests; ++i) {
        size_t last = sent_before + i * (data_frame + report) + data_frame - 1;
        size_t first = heard_before + i * answer_frame;
        if (last >= sent.size() || first >= heard.size()) break;
        double from = static_cast<double>(sent[last]) + char_cycles;
        reaction_us.push_back((static_cast<double>(heard[first].start) - from) * 1e6 / board.engine.sysclk_hz());
    }
    std::sort(reaction_us.begin(), reaction_us.end());

    double char_s = 10.0 / kPort2Baud;
    double line_limit = 1.0 / (static_cast<double>(answer_frame) * char_s);   // the busier direction
    double air_s = static_cast<double>(modem.air_time_ns) * 1e-9;
    double pause_s = static_cast<double>(ModemLine::kPauseAfterReleaseNs) * 1e-9;
    std::printf("read-words of 42 registers through the modem model, %d requests\n", requests);
    std::printf("  achieved            %8.2f requests per board second (%.1f ms each)\n", requests / board_s,
                1e3 * board_s / requests);
    std::printf("  line limit          %8.2f requests per second: a %zu-byte answer frame at %.0f baud\n", line_limit,
                answer_frame, kPort2Baud);
    std::printf("  per request         %5.1f ms data frame, %5.1f ms answer, %4.1f ms modem air time, %4.1f ms report,"
                " %4.1f ms pause after it\n",
                1e3 * data_frame * char_s, 1e3 * answer_frame * char_s, 1e3 * air_s, 1e3 * report * char_s,
                1e3 * pause_s);
    if (!reaction_us.empty())
        std::printf("  board reaction      %8.1f us median, %.1f us min, %.1f us max (checksum byte to answer)\n",
                    reaction_us[reaction_us.size() / 2], reaction_us.front(), reaction_us.back());
    std::printf("  simulator speed     %8.1f requests per wall second (%.1f x real time)\n", requests / wall,
                board_s / wall);
    return 0;
}
