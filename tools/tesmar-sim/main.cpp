// tesmar-sim: boots a Tesmar firmware image on the virtual board, with the
// board's ports on the terminal, a pseudo-terminal or TCP, in real time or as
// fast as the host allows. See docs/running.md.
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "board.h"
#include "board_link.h"
#include "host_port.h"
#include "host_traffic.h"
#include "modem_bridge.h"
#include "network_run.h"
#ifdef TESMAR_HAVE_MPI
#include "network_mpi.h"
#endif
#include "engine/image.h"
#include "faults.h"
#include "options.h"
#include "output_files.h"
#include "root_thread.h"
#include "run_loop.h"
#include "replay/recorder.h"
#include "replay/recording.h"
#include "replay/replayer.h"
#include "trace/board_trace.h"
#include "web_front_end.h"
#include "gdb_monitor.h"
#ifdef TESMAR_HAVE_ISS
#include "debug/gdb_server.h"
#include "iss/iss_cpu.h"
#include "replay/reverse_run.h"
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
std::unique_ptr<OutputFile> open_output(const std::string &path, const char *what) {
    if (path.empty()) return nullptr;
    try {
        return std::make_unique<OutputFile>(path, what);
    } catch (const std::exception &e) {
        fail(e.what());
    }
}

}  // namespace

int main(int argc, char **argv) {
    Options opt = parse_options(argc, argv);
    // A file-size limit (ulimit -f) makes a write fail with EFBIG, which ends
    // the run with a message, instead of killing the program silently.
    signal(SIGXFSZ, SIG_IGN);
    if (!opt.network.empty()) {
        signal(SIGINT, on_signal);
        signal(SIGTERM, on_signal);
        signal(SIGHUP, on_signal);
        signal(SIGPIPE, SIG_IGN);
#ifdef TESMAR_HAVE_MPI
        // Started by mpirun: this process is one rank of the network run.
        if (mpirun_processes(std::getenv("OMPI_COMM_WORLD_SIZE")) > 0) {
            if (opt.web) fail("--web watches a network in one process: run it without mpirun");
            std::unique_ptr<MpiRanks> ranks;
            try {
                ranks = std::make_unique<MpiRanks>(&argc, &argv);
            } catch (const std::exception &e) {
                fail(e.what());
            }
            return run_network(opt, [] { return g_stop != 0; }, {}, ranks.get());
        }
#else
        // K copies of the whole network would write over each other's files.
        if (const int k = mpirun_processes(std::getenv("OMPI_COMM_WORLD_SIZE")); k > 1)
            fail("started by mpirun as one of " + std::to_string(k) +
                 " processes, but this build has no MPI (openmpi-bin, libopenmpi-dev): run the network without mpirun");
#endif
        // The network's page: its port is checked before any file is touched.
        std::unique_ptr<web::FrontEnd> front;
        NetworkPage page;
        if (opt.web) {
            try {
                front = web::open_front_end(opt.web_host, opt.web_port);
            } catch (const std::exception &e) {
                std::fprintf(stderr, "tesmar-sim: %s\n", e.what());
                return 2;
            }
            page.serve = [&](sim::Network &net, bool realtime, int modem_port) {
                front->serve(net, {opt.network, realtime, modem_port});
                std::fprintf(stderr, "tesmar-sim: web view: %s\n", front->address().c_str());
            };
            page.between_slices = [&](uint64_t proposed_ns) { return front->between_network_slices(proposed_ns); };
            page.realtime = [&] { return front->realtime(); };
            page.finish = [&] {
                std::string summary = front->summary();
                front.reset();   // its view watches the network, which goes next
                return summary;
            };
        }
        return run_network(opt, [] { return g_stop != 0; }, page);
    }
    if (mpirun_processes(std::getenv("OMPI_COMM_WORLD_SIZE")) > 1) fail("under mpirun, tesmar-sim runs networks only (--network)");

    // A replay: the recording is read and checked first, and gives the
    // image, its settings and the scheduled inputs.
    std::optional<sim::Recording> recording;
    if (!opt.replay.empty()) {
        std::string error;
        recording = sim::Recording::load(opt.replay, &error);
        if (!recording) fail("cannot replay: " + error);
        const sim::RecordingHeader &h = recording->header;
        if (!opt.image_given) opt.image = h.image;
        if (std::string why = sim::Replayer::image_mismatch(h, opt.image); !why.empty())
            fail("cannot replay " + opt.replay + ": " + why);
        try {
            take_recorded_options(opt, h.options);
        } catch (const std::invalid_argument &e) {
            fail("cannot replay " + opt.replay + ": " + e.what());
        }
        opt.reset_seed = h.reset_seed;
        opt.precise_interrupts = h.precise;
        if (!recording->end && !opt.quiet)
            std::fprintf(stderr, "tesmar-sim: recording %s has no end (the run that wrote it did not finish): replaying up to its last input\n",
                         opt.replay.c_str());
    }

    // Every check comes first; no file is created, opened for writing or
    // truncated until all of them have passed.
    if (std::string bad = sim::BoardTrace::check_signals(opt.trace_signals); !bad.empty()) fail(bad);
    // A replay touches no EEPROM file unless one is named: it starts from the
    // recorded contents, and a named file gets them (then the board's writes).
    const bool default_eeprom = opt.eeprom.empty() && !recording;
    const bool eeprom_in_memory = opt.eeprom.empty() && recording;
    std::string eeprom = default_eeprom ? default_eeprom_path() : opt.eeprom;
    sim::Eeprom::FileCheck eeprom_check;
    {
        std::string error;
        if (!eeprom_in_memory && !sim::Eeprom::check_file(eeprom, &eeprom_check, &error, default_eeprom)) fail(error);
        std::vector<RunFile> files = {{"--image", sim::Image::path_for(opt.image), "image", false}};
        if (!eeprom_in_memory) files.push_back({"--eeprom", eeprom, "EEPROM", true, false});
        if (!opt.record.empty()) files.push_back({"--record", opt.record, "recording"});
        if (!opt.replay.empty()) files.push_back({"--replay", opt.replay, "recording", false});
        if (!opt.capture1.empty()) files.push_back({"--capture1", opt.capture1, "capture"});
        if (!opt.capture2.empty()) files.push_back({"--capture2", opt.capture2, "capture"});
        if (!opt.log.empty()) files.push_back({"--log", opt.log, "log"});
        if (!opt.trace.empty()) files.push_back({"--trace", opt.trace, "trace"});
        if (!opt.stack_report.empty()) files.push_back({"--stack-report", opt.stack_report, "stack report", false});
        if (!opt.profile.empty()) files.push_back({"--profile", opt.profile, "profile"});
        if (std::string bad = check_run_files(files); !bad.empty()) fail(bad);
    }

    std::unique_ptr<sim::Board> owned_board;
    std::unique_ptr<sim::Replayer> replayer;
    // Under a debugger, the board reverse execution re-ran from power-on,
    // which has become the live board (declared before all that serves it).
    std::unique_ptr<sim::Replayer> reexecuted;
    // The faults of a replay go through the fault table, which needs the
    // board: set once the board is there.
    sim::BoardInputs::External replay_external;
    try {
        if (recording) {
            sim::Replayer::Hooks hooks;
            hooks.external = [&replay_external](const sim::Input &in) { replay_external(in); };
            replayer = std::make_unique<sim::Replayer>(*recording, hooks, opt.image);
        } else {
            sim::ChipOptions chip;
            chip.reset_seed = opt.reset_seed;
            chip.precise = opt.precise_interrupts;
            owned_board = std::make_unique<sim::Board>(opt.image, chip);
        }
    } catch (const std::exception &e) {
        // A file's problem is the file's; a name that is no file may be a misspelt built-in image.
        fail(std::string(e.what()) + (opt.image.find('/') == std::string::npos ? " (images: delivered, communicator)" : ""));
    }
    // The live board; reverse execution under GDB may replace it (see below).
    sim::Board *board = replayer ? &replayer->board() : owned_board.get();
    // Every input from outside enters here (recorded once a recorder is set).
    sim::BoardInputs inputs(*board);
    // A long run keeps counts, not histories: captures stream to their files.
    board->keep_histories(false);
    if (!opt.stack_report.empty() && !board->iss())
        fail("--stack-report goes with a chip image (--image FILE.elf)");
    if (!opt.profile.empty() && !board->iss()) fail("--profile goes with a chip image (--image FILE.elf)");
    // The chip build's stack figures for the summary, read once. Figures that
    // are asked for or lie beside the image but cannot be used are said now;
    // the run goes on and the summary shows them unknown.
    const sim::StackReport *stacks = nullptr;
#ifdef TESMAR_HAVE_ISS
    sim::StackReport stack_report;
    if (board->iss()) {
        std::string path = opt.stack_report.empty() ? sim::stack_report_beside(opt.image) : opt.stack_report;
        struct stat st{};
        if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {   // a FIFO would block the start
            stack_report.path = path;
            stack_report.problem = path + ": not a regular file";
        } else {
            stack_report = sim::load_stack_report(path, opt.image);
        }
        stacks = &stack_report;
        if (!opt.quiet && !stack_report.usable() && (!opt.stack_report.empty() || std::filesystem::exists(path)))
            std::fprintf(stderr, "tesmar-sim: worst-case stack figures unknown: %s\n", stack_report.problem.c_str());
    }
#endif

    // The GDB server's listener, opened before any file is touched (a port
    // in use refuses the run); declared after the board: it goes first.
#ifdef TESMAR_HAVE_ISS
    std::unique_ptr<sim::GdbServer> gdb;
#endif
    if (opt.gdb) {
        if (!board->iss()) fail("--gdb goes with a chip image (--image FILE.elf), not the native image " + opt.image);
#ifdef TESMAR_HAVE_ISS
        try {
            gdb = std::make_unique<sim::GdbServer>(*board, opt.gdb_host, opt.gdb_port);
        } catch (const std::exception &e) {
            fail(e.what());
        }
#endif
    }

    std::unique_ptr<HostPort> ports[3];
    std::unique_ptr<ModemBridge> bridge;   // declared after the board: it goes first
    try {
        ports[1] = open_host_port(opt.port1, "port 1");
        ports[2] = open_host_port(opt.port2, "port 2");
        if (opt.modem.kind == PortConnection::kTcp)
            bridge = replayer ? std::make_unique<ModemBridge>(*board, ModemBridge::Replaying{})
                              : std::make_unique<ModemBridge>(*board, opt.modem.tcp_port, &inputs);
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

    // Faults the image cannot take are refused before any file is touched.
    // Rebuilt when reverse execution replaces the board.
    std::optional<FaultTarget> target_slot;
    target_slot.emplace(FaultTarget{*board, bridge.get(), root_thread_entry(*board)});
    const FaultTarget &fault_target = *target_slot;
    replay_external = external_inputs(fault_target);
    for (const Fault &f : opt.faults)
        if (std::string why = fault_refusal(*find_fault(f.name), bridge != nullptr, fault_target.root_thread); !why.empty())
            fail(why + " (image " + opt.image + ")");

    if (opt.modem.kind == PortConnection::kTcp && !has_communicator(*board))
        std::fprintf(stderr,
                     "tesmar-sim: warning: image %s has no power-line communicator: requests to the modem "
                     "will go unanswered (--image communicator has one)\n",
                     opt.image.c_str());

    // All checked: now the files. The EEPROM file is locked first, so that
    // two runs never both write it (each would lose the other's counts).
    try {
        if (default_eeprom) std::filesystem::create_directories(std::filesystem::path(eeprom).parent_path());
        if (!eeprom_in_memory && !eeprom_check.read_only)
            if (std::string busy = lock_run_file(eeprom_check.target, "EEPROM file", "--eeprom"); !busy.empty()) fail(busy);
        if (recording && !eeprom_in_memory) {
            std::string why;
            if (!board->i2c.eeprom().start_file(eeprom, recording->header.eeprom, &why)) fail(why);
        } else if (!recording) {
            attach_eeprom(*board, eeprom);
        }
    } catch (const std::exception &e) {
        fail(e.what());
    }
    // Reverse execution under GDB re-runs the board from power-on: it needs
    // the run's inputs, kept in memory, and every holder of the board able
    // to follow a replaced one. The outputs below follow one board only.
    std::string no_reverse;
    if (opt.gdb) {
        if (recording) no_reverse = "reverse execution is off in a replay (--replay)";
        else if (page) no_reverse = "reverse execution is off with the web view (--web)";
        else if (bridge) no_reverse = "reverse execution is off with the modem bridge (--modem tcp:PORT)";
        else if (!opt.trace.empty()) no_reverse = "reverse execution is off with --trace";
        else if (!opt.profile.empty()) no_reverse = "reverse execution is off with --profile";
    }
    const bool reversible = opt.gdb && no_reverse.empty();
    // The recording's header holds the board as it is now, before its first run.
    std::unique_ptr<sim::Recorder> recorder;
    if (!opt.record.empty() || reversible) {
        try {
            recorder = std::make_unique<sim::Recorder>(sim::header_of(*board, opt.image, opt.board_options), reversible);
        } catch (const std::exception &e) {
            fail(e.what());
        }
        if (std::string why; !opt.record.empty() && !recorder->record_to(opt.record, &why)) fail(why);
    }
    inputs.set_recorder(recorder.get());
    inputs.set_external(external_inputs(fault_target));
    auto capture1 = open_output(opt.capture1, "capture");
    auto capture2 = open_output(opt.capture2, "capture");
    auto profile = open_output(opt.profile, "profile");
    std::string error;
    if (!opt.log.empty() && !board->log().open_file(opt.log, &error)) fail(error);
    if (!eeprom_in_memory && eeprom_check.read_only)
        std::fprintf(stderr, "tesmar-sim: EEPROM file %s is read-only: the board's writes last for this run only%s",
                     eeprom.c_str(), line_end(STDERR_FILENO));

    bool realtime = opt.speed == Options::kRealtime ||
                    (opt.speed == Options::kAuto && !recording && (ports[1]->interactive() || ports[2]->interactive() || bridge || opt.web));

    // While a re-executed board runs through its recorded history (board
    // time before the furthest the run had reached), what it sends was sent
    // already, and the hosts' bytes wait at the hosts.
    bool in_history = false;
    // Declared after the host ports and captures it writes to, so it ends first.
    sim::Subscription board_transmits[3];
    auto subscribe_transmits = [&] {
        for (int p = 1; p <= 2; ++p) {
            OutputFile *cap = p == 1 ? capture1.get() : capture2.get();
            HostPort *host = ports[p].get();
            board_transmits[p] = on_board_transmit(*board, p, [host, cap, &in_history](uint8_t byte) {
                if (in_history) return;
                std::string b(1, static_cast<char>(byte));
                host->send(b);
                if (cap) cap->put(static_cast<char>(byte));
            });
        }
    };
    subscribe_transmits();
#ifdef TESMAR_HAVE_ISS
    // From board time 0, so that the profile covers the whole run.
    if (profile) board->iss()->start_profile();
#endif
    if (replayer) replayer->start();
    else board->power_on();
    std::unique_ptr<sim::BoardTrace> trace;
    if (!opt.trace.empty()) {
        sim::TraceOptions t{opt.trace_signals, opt.trace_from_ns, opt.trace_to_ns};
        trace = std::make_unique<sim::BoardTrace>(*board, opt.trace, t);
        if (!trace->ok()) fail(trace->error());
    }
    schedule_options(opt, fault_target);
#ifdef TESMAR_HAVE_ISS
    std::unique_ptr<sim::ReverseRun> reverse;
    if (gdb) {
        gdb->set_monitor([&target_slot, &inputs, &in_history, &reverse](const std::string &command) {
            std::string no_changes;
            if (in_history)
                no_changes = "the board re-runs its recorded history (up to board time " +
                             std::to_string(inputs.board().engine.to_seconds(reverse->frontier())) +
                             " s); continue past it first";
            const MonitorOutcome m = run_monitor_command(command, *target_slot, &inputs, no_changes);
            return sim::MonitorReply{m.output, m.ok};
        });
        if (opt.gdb_wait) gdb->hold_until_attached();
    }
    if (reversible) {
        const std::string root = fault_target.root_thread;
        sim::ReverseRun::Hooks rh;
        rh.live = [&board]() -> sim::Board & { return *board; };
        rh.replay_hooks = [&opt, root] {
            auto slot = std::make_shared<sim::Board *>(nullptr);
            sim::Replayer::Hooks h;
            h.before_power_on = [slot](sim::Board &b) {
                *slot = &b;
                b.keep_histories(false);
            };
            h.after_power_on = [&opt, root](sim::Board &b) { schedule_options(opt, FaultTarget{b, nullptr, root}); };
            h.external = [slot, root](const sim::Input &in) { external_inputs(FaultTarget{**slot, nullptr, root})(in); };
            return h;
        };
        // The re-executed board becomes the live one: the server, the
        // inputs' door, the fault table, the ports' output and the EEPROM
        // file follow it; the board it replaces goes last.
        rh.adopt = [&, root](std::unique_ptr<sim::Replayer> next) {
            sim::Board &b = next->board();
            sim::Board *const old = board;
            board = &b;
            subscribe_transmits();
            gdb->rebind(b);
            inputs.rebind(b);
            target_slot.emplace(FaultTarget{b, nullptr, root});
            inputs.set_external(external_inputs(*target_slot));
            if (!eeprom_in_memory && !eeprom_check.read_only) {
                old->i2c.eeprom().detach_file();   // its last write cycle, finished as it goes, stays its own
                std::array<uint8_t, sim::Eeprom::kSize> now{};
                for (unsigned a = 0; a < now.size(); ++a) now[a] = b.i2c.eeprom().at(a);
                std::string why;
                if (!b.i2c.eeprom().start_file(eeprom, now, &why))
                    b.log().add(b.engine.now(), "board", "EEPROM file not saved: " + why);
            }
            in_history = reverse->in_history();
            if (!opt.log.empty()) {
                // The file holds the run up to the furthest point already:
                // the debugger's lines reach it until the board is past that.
                old->log().flush_file();
                old->log().close_file();
                std::string why;
                if (!b.log().open_file(opt.log, &why)) b.log().add(b.engine.now(), "board", why);
                b.log().set_file_only(in_history ? "gdb" : "");
            }
            reexecuted = std::move(next);
            owned_board.reset();
        };
        reverse = std::make_unique<sim::ReverseRun>(*recorder, gdb->stops(), std::move(rh));
        gdb->set_reverse(reverse.get());
    } else if (gdb && !no_reverse.empty()) {
        board->log().add(board->engine.now(), "gdb", no_reverse);
    }
#endif

    if (page) {
        web::BoardView::Setup setup{opt.image, bridge.get(), realtime, {}, fault_target.root_thread, opt.modem.tcp_port, &inputs};
#ifdef TESMAR_HAVE_ISS
        if (gdb) setup.debugger_halted = [&gdb] { return gdb->halted(); };
#endif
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
        std::fprintf(stderr, "tesmar-sim: image %s, %s; EEPROM %s%s", opt.image.c_str(),
                     board->chip.clocks().describe().c_str(), eeprom.c_str(), line_end(STDERR_FILENO));
        std::fprintf(stderr, "tesmar-sim: port 1: %s; port 2: %s; %s%s", ports[1]->describe().c_str(),
                     bridge ? bridge->describe().c_str() : ports[2]->describe().c_str(),
                     realtime ? "real time" : "as fast as possible", line_end(STDERR_FILENO));
    }
    // The address is printed even with --quiet: without it the page cannot be opened.
    if (page) std::fprintf(stderr, "tesmar-sim: web view: %s%s", page->address().c_str(), line_end(STDERR_FILENO));
#ifdef TESMAR_HAVE_ISS
    if (gdb)
        std::fprintf(stderr, "tesmar-sim: GDB server: target remote %s%s%s", gdb->address().c_str(),
                     opt.gdb_wait ? " (the chip waits for it)" : "", line_end(STDERR_FILENO));
#endif

    HostTraffic traffic(inputs, ports[1].get(), ports[2].get(), bridge.get());
    // The first file that could not be written ends the run, like a failed
    // EEPROM save.
    auto output_error = [&]() -> std::string {
        for (OutputFile *cap : {capture1.get(), capture2.get()})
            if (cap && !cap->flush()) return cap->error();
        board->log().flush_file();
        if (!board->log().file_error().empty()) return board->log().file_error();
        if (recorder && !recorder->end_slice()) return recorder->error();
        if (trace && !trace->write_error().empty()) return trace->write_error();
        return {};
    };

    RunHooks hooks;
    hooks.signalled = [] { return g_stop != 0; };
    hooks.host_gone = [&] { return traffic.host_gone(); };
    hooks.move_host_bytes = [&] {
        if (!in_history) traffic.move();
    };
    hooks.current_board = [&board]() -> sim::Board & { return *board; };
    hooks.after_slice = [&] {
        if (trace) trace->flush();
        return output_error();
    };
    hooks.wait = [&](RunHooks::Clock::duration longest) { return traffic.wait(longest); };
    if (page) {
        hooks.between_slices = [&](sim::Cycles proposed) { return page->between_slices(proposed); };
        hooks.page_realtime = [&] { return page->realtime(); };
        hooks.idle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); };
    }
#ifdef TESMAR_HAVE_ISS
    if (gdb) {
        hooks.debugger = [&gdb] {
            switch (gdb->serve(std::chrono::milliseconds(50))) {
            case sim::GdbServer::Action::kEnd: return RunHooks::Debugger::kEnd;
            case sim::GdbServer::Action::kHalted: return RunHooks::Debugger::kHalted;
            default: return RunHooks::Debugger::kRun;
            }
        };
    }
#endif
    sim::Cycles end = opt.for_ns ? board->engine.from_ns(*opt.for_ns) : sim::kNever;
    if (recording && !opt.for_ns) end = recording->last_time();
    if (recorder)
        hooks.slice_started = [&](sim::Cycles target) {
            if (!in_history) recorder->slice(board->engine.now(), target);
        };
#ifdef TESMAR_HAVE_ISS
    if (reversible) {
        // Through the recorded history: the recorded run's slices and
        // inputs, up to the furthest board time reached; there the recorded
        // inputs of that time enter and the board is live again.
        hooks.limit_slice = [&](sim::Cycles proposed) {
            if (!in_history) return proposed;
            const sim::Cycles target = reverse->history_slice(proposed);
            in_history = reverse->in_history();
            if (!in_history) {
                board->log().set_file_only("");
                board->log().add(board->engine.now(), "gdb", "the board is past its recorded history: live again");
            }
            return target;
        };
    }
#endif
    if (replayer) {
        // The recorded run's slices, its inputs where it took them (the
        // hosts are not read).
        hooks.move_host_bytes = [] {};
        hooks.limit_slice = [&](sim::Cycles) { return replayer->next_stop(end); };
    }
    RunOutcome outcome;
    try {
        outcome = run_board(*board, end, realtime, hooks);
    } catch (const std::runtime_error &e) {   // a replay that diverged
        restore_terminal();
        std::fprintf(stderr, "tesmar-sim: %s\n", e.what());
        return 1;
    }
    std::string stopped_by = outcome.output_error;
    const double wall = outcome.wall_seconds;
    restore_terminal();
#ifdef TESMAR_HAVE_ISS
    if (gdb) gdb->finish();
#endif
    traffic.finish_notes();
    // What the recorded run noted as it ended, at the end's board time.
    if (replayer && board->engine.now() == recording->last_time()) {
        try {
            replayer->apply_due_now();
        } catch (const std::runtime_error &e) {
            if (stopped_by.empty()) stopped_by = e.what();
        }
    }
    // A run that ends while the board re-runs its history holds inputs up
    // to the frontier: the recording ends there, after its last input.
    sim::Cycles recorded_end = board->engine.now();
#ifdef TESMAR_HAVE_ISS
    if (in_history) recorded_end = std::max(recorded_end, reverse->frontier());
#endif
    if (recorder && !recorder->finish(recorded_end) && stopped_by.empty()) stopped_by = recorder->error();
    if (trace) trace->finish();
    board->log().close_file();
    if (stopped_by.empty()) stopped_by = output_error();
#ifdef TESMAR_HAVE_ISS
    if (profile) {
        profile->write(board->iss()->profiler()->collapsed());
        if (!profile->flush() && stopped_by.empty()) stopped_by = profile->error();
    }
#endif

    if (!opt.quiet) {
        double board_s = board->engine.to_seconds(board->engine.now());
        std::fprintf(stderr, "\n--- tesmar-sim summary ---\n");
        std::fprintf(stderr, "board time %s, wall time %s, %.0f x real time\n", format_duration(board_s).c_str(),
                     format_duration(wall).c_str(), wall > 0 ? board_s / wall : 0.0);
        std::fprintf(stderr, "%s", summary_text(*board, stacks, bridge ? &bridge->line() : nullptr).c_str());
        for (int p = 1; p <= 2; ++p)
            if (uint64_t lost = ports[p]->dropped())
                std::fprintf(stderr, "port %d: %llu bytes from the board dropped: the host did not read them\n", p,
                             static_cast<unsigned long long>(lost));
        if (bridge) std::fprintf(stderr, "%s", bridge->summary().c_str());
        if (page) std::fprintf(stderr, "%s", page->summary().c_str());
    }
    page.reset();
    if (outcome.eeprom_failed)
        std::fprintf(stderr, "tesmar-sim: the run stopped: EEPROM file %s not saved: %s\n", eeprom.c_str(),
                     board->i2c.eeprom().save_error().c_str());
    if (!stopped_by.empty()) std::fprintf(stderr, "tesmar-sim: the run stopped: %s\n", stopped_by.c_str());
    return RunOutcome{outcome.eeprom_failed, stopped_by, wall}.exit_status();
}
