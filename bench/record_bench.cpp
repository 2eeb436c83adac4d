// What recording a run costs: the recording file's size per hour of board
// time with typing (5 characters a second on port 1, a line every 3 s on
// port 2; with the communicator image, port 1's typing and a request a
// second from one client of the modem bridge instead of port 2's console),
// and the wall time of the same run with and without the recorder,
// through tesmar-sim's own run loop, as fast as possible. The run slices are
// tesmar-sim's: 50 ms of board time at full speed, 2 ms in real time (the
// real-time figure is the size of a session someone typed in).
//
//   tesmar-record-bench [BOARD_MINUTES] [CHIP_IMAGE]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "board.h"
#include "faults.h"
#include "modem_bridge.h"
#include "plc_protocol.h"
#include "protocol/bridge_stream.h"
#include "replay/recorder.h"
#include "run_loop.h"

using namespace tesmar;
using namespace tesmar::sim;

namespace {

struct Figures {
    double wall_s = 0;
    uint64_t file_bytes = 0, header_bytes = 0, inputs = 0;
};

Figures run(const std::string &image, double board_minutes, bool realtime_slices, bool record) {
    Board board(image);
    board.keep_histories(false);
    // The communicator's modem, its client's traffic entered as the bridge
    // enters a live client's (a recording's modem inputs).
    const bool modem = image == "communicator";
    std::unique_ptr<cli::ModemBridge> bridge;
    if (modem) bridge = std::make_unique<cli::ModemBridge>(board, cli::ModemBridge::Replaying{});
    const std::string path = "/tmp/tesmar-record-bench-" + std::to_string(getpid()) + ".rec";
    std::unique_ptr<Recorder> recorder;
    if (record) {
        recorder = std::make_unique<Recorder>(header_of(board, image), false);
        std::string error;
        if (!recorder->record_to(path, &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::exit(1);
        }
    }
    BoardInputs inputs(board, recorder.get());
    if (bridge) inputs.set_external([&bridge](const Input &in) { bridge->apply(in); });
    board.power_on();
    const uint64_t client = 1;
    if (bridge) inputs.enter(Input{0, Input::kModem, client << 4 | 0, {}, {}});   // connected
    const plc::Bytes request = plc::identify_request(0x1234);
    const std::string framed = [&] {
        const plc::Bytes b = bridge_stream::message(request);
        return std::string(b.begin(), b.end());
    }();
    Engine &e = board.engine;
    const Cycles char_every = e.from_ns(200'000'000), line_every = e.from_ns(3'000'000'000);
    const Cycles request_every = e.from_ns(1'000'000'000);
    Cycles next_char = char_every, next_line = line_every, next_request = request_every;
    unsigned typed = 0;
    cli::RunHooks hooks;
    hooks.signalled = [] { return false; };
    hooks.host_gone = [] { return false; };
    hooks.move_host_bytes = [&] {
        if (e.now() >= next_char) {
            inputs.send(1, std::string(1, static_cast<char>('a' + typed++ % 26)));
            next_char += char_every;
        }
        if (!modem && e.now() >= next_line) {
            inputs.send(2, "status 12\r");
            next_line += line_every;
        }
        if (modem && e.now() >= next_request) {
            inputs.enter(Input{0, Input::kModem, client << 4 | 2, framed, {}});   // its bytes
            next_request += request_every;
        }
    };
    hooks.after_slice = [&] { return recorder && !recorder->end_slice() ? recorder->error() : std::string(); };
    // Real-time slices without waiting for the wall clock: the clock the
    // loop paces by moves only when it waits.
    cli::RunHooks::Clock::time_point paced{};
    hooks.wait = [&paced](cli::RunHooks::Clock::duration d) {
        paced += d;
        return false;
    };
    hooks.now = [&paced] { return paced; };
    if (recorder) hooks.slice_started = [&](Cycles target) { recorder->slice(e.now(), target); };
    const auto start = std::chrono::steady_clock::now();
    cli::run_board(board, e.from_ns(static_cast<uint64_t>(board_minutes * 60e9)), realtime_slices, hooks);
    Figures f;
    f.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (recorder) {
        recorder->finish(e.now());
        f.inputs = recorder->inputs_recorded();
        f.header_bytes = Recording{recorder->recording().header, {}, {}}.encode().size();
        f.file_bytes = std::filesystem::file_size(path);
        std::filesystem::remove(path);
    }
    return f;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void report(const std::string &image, double minutes) {
    for (bool realtime_slices : {false, true}) {
        std::vector<double> with, without;
        Figures f;
        for (int i = 0; i < 3; ++i) {
            without.push_back(run(image, minutes, realtime_slices, false).wall_s);
            f = run(image, minutes, realtime_slices, true);
            with.push_back(f.wall_s);
        }
        const double per_hour = 60.0 / minutes;
        const double w = median(with), wo = median(without);
        std::printf("%-44s %s slices: %8.0f bytes per board-hour + %llu bytes of header (%llu inputs in %.0f "
                    "board-min), wall %.3f s recording / %.3f s not (%+.1f %%)\n",
                    image.c_str(), realtime_slices ? " 2 ms" : "50 ms", (f.file_bytes - f.header_bytes) * per_hour,
                    static_cast<unsigned long long>(f.header_bytes), static_cast<unsigned long long>(f.inputs), minutes,
                    w, wo, wo > 0 ? (w - wo) / wo * 100 : 0.0);
    }
}

}  // namespace

int main(int argc, char **argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
    std::printf("recording cost: typing 5 characters/s on port 1 and a line every 3 s on port 2, as fast as possible "
                "(median of 3 runs each)\n");
    report("delivered", minutes);
    report("communicator", minutes);
    if (argc > 2) report(argv[2], std::max(1.0, minutes / 10));
    return 0;
}
