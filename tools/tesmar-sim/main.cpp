// tesmar-sim: boots a Tesmar firmware image on the virtual board, with the
// board's ports on the terminal, a pseudo-terminal or TCP, in real time or as
// fast as the host allows. See docs/running.md.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "board.h"
#include "board_link.h"
#include "host_port.h"
#include "modem_bridge.h"
#include "engine/image.h"
#include "options.h"
#include "output_files.h"
#include "trace/board_trace.h"
#include "web_front_end.h"
#ifdef TESMAR_HAVE_ISS
#include "iss/stack_report.h"
#endif

using namespace tesmar;
using namespace tesmar::cli;

namespace {

volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

void fatal_signal(int sig) {
    restore_terminal();
    signal(sig, SIG_DFL);
    raise(sig);
}

[[noreturn]] void fail(const std::string &message) {
    restore_terminal();
    std::fprintf(stderr, "tesmar-sim: %s\n", message.c_str());
    std::exit(2);
}

// A capture file, created or truncated once every check has passed.
std::unique_ptr<std::ofstream> open_output(const std::string &path, const char *what) {
    if (path.empty()) return nullptr;
    auto f = std::make_unique<std::ofstream>(path, std::ios::binary | std::ios::trunc);
    if (!*f) fail(std::string("cannot write ") + what + " file '" + path + "'");
    return f;
}

// How far a port's far end may be behind with host bytes before the host
// is read again: what is not read waits at the host.
constexpr size_t kInputAhead = 4096;

}  // namespace

int main(int argc, char **argv) {
    Options opt = parse_options(argc, argv);

    // Every check comes first; no file is created, opened for writing or
    // truncated until all of them have passed.
    if (std::string bad = sim::BoardTrace::check_signals(opt.trace_signals); !bad.empty()) fail(bad);
    const bool default_eeprom = opt.eeprom.empty();
    std::string eeprom = default_eeprom ? default_eeprom_path() : opt.eeprom;
    sim::Eeprom::FileCheck eeprom_check;
    {
        std::string error;
        if (!sim::Eeprom::check_file(eeprom, &eeprom_check, &error, default_eeprom)) fail(error);
        std::vector<RunFile> files = {{"--eeprom", eeprom, "EEPROM", true, false},
                                      {"--image", sim::Image::path_for(opt.image), "image", false}};
        if (!opt.capture1.empty()) files.push_back({"--capture1", opt.capture1, "capture"});
        if (!opt.capture2.empty()) files.push_back({"--capture2", opt.capture2, "capture"});
        if (!opt.log.empty()) files.push_back({"--log", opt.log, "log"});
        if (!opt.trace.empty()) files.push_back({"--trace", opt.trace, "trace"});
        if (std::string bad = check_run_files(files); !bad.empty()) fail(bad);
    }

    std::unique_ptr<sim::Board> board;
    try {
        sim::ChipOptions chip;
        chip.reset_seed = opt.reset_seed;
        chip.precise = opt.precise_interrupts;
        board = std::make_unique<sim::Board>(opt.image, chip);
    } catch (const std::exception &e) {
        fail(std::string(e.what()) + " (images: delivered, communicator)");
    }
    // A long run keeps counts, not histories: captures stream to their files.
    board->keep_histories(false);
    if (!opt.stack_report.empty() && !board->iss())
        fail("--stack-report goes with a chip image (--image FILE.elf)");
    // The chip build's stack figures for the summary, read once. Figures that
    // are asked for or lie beside the image but cannot be used are said now;
    // the run goes on and the summary shows them unknown.
    const sim::StackReport *stacks = nullptr;
#ifdef TESMAR_HAVE_ISS
    sim::StackReport stack_report;
    if (board->iss()) {
        std::string path = opt.stack_report.empty() ? sim::stack_report_beside(opt.image) : opt.stack_report;
        stack_report = sim::load_stack_report(path, opt.image);
        stacks = &stack_report;
        if (!opt.quiet && !stack_report.usable() && (!opt.stack_report.empty() || std::filesystem::exists(path)))
            std::fprintf(stderr, "tesmar-sim: worst-case stack figures unknown: %s\n", stack_report.problem.c_str());
    }
#endif

    std::unique_ptr<HostPort> ports[3];
    std::unique_ptr<ModemBridge> bridge;   // declared after the board: it goes first
    try {
        ports[1] = open_host_port(opt.port1, "port 1");
        ports[2] = open_host_port(opt.port2, "port 2");
        if (opt.modem.kind == PortConnection::kTcp) bridge = std::make_unique<ModemBridge>(*board, opt.modem.tcp_port);
    } catch (const std::exception &e) {
        fail(e.what());
    }
    // The page's listener is opened now, so that a port in use refuses the
    // run before any file is touched; it serves the board once it is set up.
    std::unique_ptr<web::FrontEnd> page;   // declared after the board and the bridge: it goes first
    if (opt.web) {
        try {
            page = web::open_front_end(opt.web_host, opt.web_port);
        } catch (const std::exception &e) {
            fail(e.what());
        }
    }

    // All checked: now the files.
    try {
        if (default_eeprom) std::filesystem::create_directories(std::filesystem::path(eeprom).parent_path());
        attach_eeprom(*board, eeprom);
    } catch (const std::exception &e) {
        fail(e.what());
    }
    auto capture1 = open_output(opt.capture1, "capture");
    auto capture2 = open_output(opt.capture2, "capture");
    std::string error;
    if (!opt.log.empty() && !board->log().open_file(opt.log, &error)) fail(error);
    if (eeprom_check.read_only)
        std::fprintf(stderr, "tesmar-sim: EEPROM file %s is read-only: the board's writes last for this run only\r\n",
                     eeprom.c_str());

    bool realtime = opt.speed == Options::kRealtime ||
                    (opt.speed == Options::kAuto && (ports[1]->interactive() || ports[2]->interactive() || bridge || opt.web));

    for (int p = 1; p <= 2; ++p) {
        std::ofstream *cap = p == 1 ? capture1.get() : capture2.get();
        HostPort *host = ports[p].get();
        on_board_transmit(*board, p, [host, cap](uint8_t byte) {
            std::string b(1, static_cast<char>(byte));
            host->send(b);
            if (cap) cap->put(static_cast<char>(byte));
        });
    }
    board->power_on();
    std::unique_ptr<sim::BoardTrace> trace;
    if (!opt.trace.empty()) {
        sim::TraceOptions t{opt.trace_signals, opt.trace_from_ns, opt.trace_to_ns};
        trace = std::make_unique<sim::BoardTrace>(*board, opt.trace, t);
        if (!trace->ok()) fail(trace->error());
    }
    for (const Injection &inj : opt.sends)
        inject_at(*board, inj.port, board->engine.from_ns(inj.at_ns), inj.bytes);
    for (const Fault &f : opt.faults) {
        try {
            if (!bridge || !bridge->apply_fault(f)) apply_fault(*board, f);
        } catch (const std::exception &e) {
            fail(e.what());
        }
    }

    if (page) {
        web::BoardView::Setup setup{opt.image, bridge ? &bridge->modem() : nullptr, realtime, {}};
        for (const Fault &f : opt.faults)
            if (f.at_ns == 0 && !f.duration_ns) setup.active_faults.push_back(f.name);
        try {
            page->serve(*board, setup);
        } catch (const std::exception &e) {
            fail(e.what());
        }
    }

    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    signal(SIGHUP, on_signal);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGSEGV, fatal_signal);
    signal(SIGABRT, fatal_signal);

    if (!opt.quiet) {
        std::fprintf(stderr, "tesmar-sim: image %s, %s; EEPROM %s\r\n", opt.image.c_str(),
                     board->chip.clocks().describe().c_str(), eeprom.c_str());
        std::fprintf(stderr, "tesmar-sim: port 1: %s; port 2: %s; %s\r\n", ports[1]->describe().c_str(),
                     bridge ? bridge->describe().c_str() : ports[2]->describe().c_str(), realtime ? "real time" : "as fast as possible");
    }
    // The address is printed even with --quiet: without it the page cannot be opened.
    if (page) std::fprintf(stderr, "tesmar-sim: web view: %s\r\n", page->address().c_str());

    // Run in slices of board time; between slices move host bytes in and,
    // in real time, wait for the wall clock to catch up. The page may pause
    // the board, step it, or change the pace; pacing then starts afresh.
    const sim::Cycles end = opt.for_ns ? board->engine.from_ns(*opt.for_ns) : sim::kNever;
    auto wall_start = std::chrono::steady_clock::now();
    auto pace_wall = wall_start;
    sim::Cycles pace_board = board->engine.now();
    const sim::Eeprom &eeprom_part = board->i2c.eeprom();
    while (!g_stop && board->engine.now() < end && !board->engine.stalled() && eeprom_part.save_error().empty()) {
        for (int p = 1; p <= 2; ++p) {
            size_t queued = board->serial.far_end(p).queued();
            std::string in = ports[p]->receive(queued < kInputAhead ? kInputAhead - queued : 0);
            if (!in.empty()) inject_at(*board, p, board->engine.now(), in);
            ports[p]->flush();
            if (std::string notice = ports[p]->take_notice(); !notice.empty())
                board->log().add(board->engine.now(), "port" + std::to_string(p), notice);
        }
        if (bridge) bridge->poll();
        if (ports[2]->closed() || ports[1]->closed()) break;
        const sim::Cycles slice = board->engine.from_ns(realtime ? 2'000'000 : 50'000'000);
        sim::Cycles target = std::min(end, board->engine.now() + slice);
        if (page) {
            target = page->between_slices(target);
            if (page->realtime() != realtime || target <= board->engine.now()) {
                realtime = page->realtime();
                pace_wall = std::chrono::steady_clock::now();
                pace_board = board->engine.now();
            }
            if (target <= board->engine.now()) {   // paused
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
        }
        board->engine.run_until(target);
        if (trace) trace->flush();
        if (realtime) {
            auto due = pace_wall + std::chrono::nanoseconds(static_cast<int64_t>(board->engine.to_seconds(target - pace_board) * 1e9));
            auto wait = due - std::chrono::steady_clock::now();
            if (wait.count() > 0) {
                pollfd fds[2];
                nfds_t n = 0;
                for (int p = 1; p <= 2; ++p)
                    if (ports[p]->wait_fd() >= 0) fds[n++] = pollfd{ports[p]->wait_fd(), POLLIN, 0};
                int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
                if (n) ::poll(fds, n, ms);
                else std::this_thread::sleep_for(wait);
            }
        }
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    restore_terminal();
    if (capture1) capture1->flush();
    if (capture2) capture2->flush();
    if (trace) trace->finish();

    if (!opt.quiet) {
        double board_s = board->engine.to_seconds(board->engine.now());
        std::fprintf(stderr, "\n--- tesmar-sim summary ---\n");
        std::fprintf(stderr, "board time %s, wall time %s, %.0f x real time\n", format_duration(board_s).c_str(),
                     format_duration(wall).c_str(), wall > 0 ? board_s / wall : 0.0);
        std::fprintf(stderr, "%s", summary_text(*board, stacks).c_str());
        for (int p = 1; p <= 2; ++p)
            if (uint64_t lost = ports[p]->dropped())
                std::fprintf(stderr, "port %d: %llu bytes from the board dropped: the host did not read them\n", p,
                             static_cast<unsigned long long>(lost));
        if (bridge) std::fprintf(stderr, "%s", bridge->summary().c_str());
        if (page) std::fprintf(stderr, "%s", page->summary().c_str());
    }
    page.reset();
    if (!eeprom_part.save_error().empty()) {
        std::fprintf(stderr, "tesmar-sim: the run stopped: EEPROM file %s not saved: %s\n", eeprom.c_str(),
                     eeprom_part.save_error().c_str());
        return 1;
    }
    return 0;
}
