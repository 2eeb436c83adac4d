// Throughput and reaction time of the communicator build through the modem
// model. For each kind of request (identify, a read of the 34 words that do
// not come from the clock, a read of all 42 words, which reads the
// time-of-day registers over the I2C bus), REQUESTS requests are queued back
// to back in the modem and measured in board time: requests per board second
// against what the port-2 line itself would allow, and the board's reaction
// from the end of a request's checksum byte to the start bit of its answer.
//
//   tesmar-modem-bench [REQUESTS]     (default 50 of each kind)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "board.h"
#include "devices/modem_line.h"
#include "protocol/host_frame.h"

using namespace tesmar::sim;
namespace host_frame = tesmar::host_frame;

namespace {

struct Kind {
    const char *name;
    Bytes request;
    size_t answer_message;   // bytes of the answer message
};

// Runs `requests` of one kind; false when not all were answered.
bool measure(Board &board, ModemLine &plugged, const Kind &kind, int requests) {
    PlcModem &modem = plugged.modem();
    const size_t data_frame = host_frame::data_frame(kind.request, 0).size();
    const size_t report = host_frame::report(false).size();
    const size_t answer_frame = host_frame::answer_frame(0, Bytes(kind.answer_message)).size();
    int answered = 0;
    size_t sent_before = plugged.line().sent_starts().size(), heard_before = plugged.line().heard().size();
    for (int i = 0; i < requests; ++i)
        modem.submit(kind.request, [&](const Bytes &a) { answered += a.size() == kind.answer_message; });

    Cycles start = board.engine.now();
    auto wall_start = std::chrono::steady_clock::now();
    bool done = board.engine.run_until([&] { return answered == requests; },
                                       start + board.cycles_ms(1000.0 * requests));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    if (!done) {
        std::fprintf(stderr, "tesmar-modem-bench: %s: %d of %d requests answered\n", kind.name, answered, requests);
        return false;
    }
    // Let the last report and the pause after it pass before the next kind.
    board.run_for_ms(100);
    double board_s = board.engine.to_seconds(board.engine.now() - start) - 0.1;

    const auto &sent = plugged.line().sent_starts();
    const auto &heard = plugged.line().heard();
    double char_cycles = 10 * plugged.line().bit_cycles();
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
    double line_limit = 1.0 / (static_cast<double>(std::max(answer_frame, data_frame)) * char_s);
    std::printf("%s, %d requests\n", kind.name, requests);
    std::printf("  achieved            %8.2f requests per board second (%.1f ms each)\n", requests / board_s,
                1e3 * board_s / requests);
    std::printf("  line limit          %8.2f requests per second: the %zu-byte frame at %.0f baud\n", line_limit,
                std::max(answer_frame, data_frame), kPort2Baud);
    std::printf("  per request         %5.1f ms data frame, %5.1f ms answer, %4.1f ms modem air time, %4.1f ms report,"
                " %4.1f ms pause after it\n",
                1e3 * data_frame * char_s, 1e3 * answer_frame * char_s, 1e-6 * modem.air_time_ns, 1e3 * report * char_s,
                1e-6 * modem.pause_after_release_ns);
    if (!reaction_us.empty())
        std::printf("  board reaction      %8.1f us median, %.1f us min, %.1f us max (checksum byte to answer)\n",
                    reaction_us[reaction_us.size() / 2], reaction_us.front(), reaction_us.back());
    std::printf("  simulator speed     %8.1f requests per wall second (%.1f x real time)\n", requests / wall,
                board_s / wall);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    int requests = argc > 1 ? std::atoi(argv[1]) : 50;
    if (requests < 1 || requests > 10000) {
        std::fprintf(stderr, "tesmar-modem-bench: REQUESTS must be 1 to 10000\n");
        return 2;
    }
    Board board("communicator");
    auto plugged = attach_modem(board);
    board.power_on();
    if (!board.engine.run_until([&] { return board.fw<volatile unsigned char>("estado") == 1; }, board.cycles_ms(1000))) {
        std::fprintf(stderr, "tesmar-modem-bench: the communicator did not start\n");
        return 1;
    }
    const Kind kinds[] = {
        {"identify", {0, 0, 0, 0, 0, 0}, 19},
        {"read-words of the 34 registers 8 to 41 (no clock read)", {4, 0, 0, 0, 0, 2, 8, 34}, 6 + 2 + 68},
        {"read-words of all 42 registers (reads the clock)", {4, 0, 0, 0, 0, 2, 0, 42}, 6 + 2 + 84},
    };
    for (const Kind &k : kinds)
        if (!measure(board, *plugged, k, requests)) return 1;
    if (plugged->modem().violations != 0) {
        std::fprintf(stderr, "tesmar-modem-bench: %llu malformed frames from the board\n",
                     static_cast<unsigned long long>(plugged->modem().violations));
        return 1;
    }
    return 0;
}
