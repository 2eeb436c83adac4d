// What the GDB server costs the instruction-set back end: board seconds per
// wall second and instructions per second for the delivered chip image over
// a fixed board time, typing on both ports as tesmar-iss-bench does:
//   1. block-start interrupts, no server (a run without --gdb);
//   2. the precise mode --gdb uses, no server (what the precise mode costs);
//   3. the server with a client attached and nothing set;
//   4. one breakpoint at an address rarely hit;
//   5. one write watchpoint on a RAM word rarely written.
// Speeds are per second of processor time (and of wall time beside it).
// The server is served between 50 ms slices, as tesmar-sim's run loop does.
// Then reverse execution, REVERSE_SECONDS (default 60) of board time into
// such a run with its inputs recorded in memory, as tesmar-sim --gdb keeps
// them: the time of a reverse-stepi (`bs`) and of a reverse-continue (`bc`)
// back to the last hit of a breakpoint, each answered by the server over
// its socket, and the recording's size.
//
//   tesmar-gdb-bench [IMAGE.elf [SECONDS [REVERSE_SECONDS]]]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "board.h"
#include "debug/gdb_packet.h"
#include "debug/gdb_server.h"
#include "iss/iss_cpu.h"
#include "replay/recorder.h"
#include "replay/reverse_run.h"

using namespace tesmar::sim;

namespace {

enum class Stops { kNoServer, kNothing, kBreakpoint, kWatchpoint };

struct Setting {
    const char *name;
    bool precise;
    Stops stops;
};

struct Figures {
    double wall = 0, cpu = 0;
    uint64_t instructions = 0;
    int stops = 0;
    std::string note;
};

int connect_local(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

Figures run(const std::string &image, double seconds, const Setting &setting) {
    ChipOptions options;
    options.precise = setting.precise;
    Board board(image, options);
    board.power_on();
    for (int s = 1; s < seconds; ++s) {
        board.serial.console.send("k", board.cycles_ms(s * 1000.0));
        board.serial.station.send("k", board.cycles_ms(s * 1000.0 + 500.0));
    }
    std::unique_ptr<GdbServer> server;
    int client = -1;
    Figures f;
    if (setting.stops != Stops::kNoServer) {
        server = std::make_unique<GdbServer>(board, "127.0.0.1", 0);
        client = connect_local(server->port());
        std::string packets;
        char text[64];
        if (setting.stops == Stops::kBreakpoint) {
            // Never reached in a healthy run: the kernel's halt.
            const ElfFile::Symbol *s = board.iss()->elf().function("_fault_stop");
            std::snprintf(text, sizeof text, "Z0,%x,4", s ? s->value : 0u);
            packets += gdb::frame(text);
            f.note = " (at _fault_stop)";
        } else if (setting.stops == Stops::kWatchpoint) {
            const ElfFile::Symbol *s = board.iss()->elf().symbol("kernel_unhandled_count");
            std::snprintf(text, sizeof text, "Z2,%x,4", s ? s->value : 0u);
            packets += gdb::frame(text);
            f.note = " (on kernel_unhandled_count)";
        }
        packets += gdb::frame("c");
        if (client < 0 || ::send(client, packets.data(), packets.size(), 0) != static_cast<ssize_t>(packets.size()))
            throw std::runtime_error("cannot reach the server");
        // Attach, then the packets: the chip runs once the continue is read.
        for (int i = 0; i < 1000 && (!server->attached() || server->halted()); ++i)
            server->serve(std::chrono::milliseconds(1));
        if (server->halted()) throw std::runtime_error("the server did not resume the chip");
    }
    const Cycles end = board.cycles_ms(seconds * 1000.0), slice = board.cycles_ms(50);
    const auto start = std::chrono::steady_clock::now();
    const std::clock_t cpu_start = std::clock();
    while (board.engine.now() < end) {
        if (server && server->serve(std::chrono::milliseconds(0)) != GdbServer::Action::kRun) {
            // A rare hit (the start-up clears RAM): continue, as GDB would.
            ++f.stops;
            const std::string c = gdb::frame("c");
            if (::send(client, c.data(), c.size(), 0) != static_cast<ssize_t>(c.size()))
                throw std::runtime_error("cannot reach the server");
            for (int i = 0; i < 1000 && server->halted(); ++i) server->serve(std::chrono::milliseconds(1));
            if (server->halted()) throw std::runtime_error("the server did not resume the chip");
            continue;
        }
        board.engine.run_until(std::min(end, board.engine.now() + slice));
    }
    f.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    f.cpu = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    f.instructions = board.iss()->stats().instructions;
    if (client >= 0) ::close(client);
    return f;
}

// Sends one packet and serves until its reply has come back; the seconds
// of processor and wall time it took.
std::pair<double, double> round_trip(GdbServer &server, int client, const std::string &payload, std::string *reply) {
    // What came before (stop replies of the continues on the way) is not the reply.
    for (char buf[4096]; ::recv(client, buf, sizeof buf, MSG_DONTWAIT) > 0;) {
    }
    const std::string p = gdb::frame(payload);
    const auto start = std::chrono::steady_clock::now();
    const std::clock_t cpu_start = std::clock();
    if (::send(client, p.data(), p.size(), 0) != static_cast<ssize_t>(p.size()))
        throw std::runtime_error("cannot reach the server");
    std::string got;
    gdb::PacketReader reader;
    std::vector<gdb::PacketEvent> events;
    for (int i = 0; i < 600000 && events.empty(); ++i) {
        server.serve(std::chrono::milliseconds(1));
        char buf[4096];
        const ssize_t n = ::recv(client, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) reader.feed(buf, static_cast<size_t>(n), &events);
        for (size_t k = 0; k < events.size();)
            if (events[k].kind != gdb::PacketEvent::kPacket) events.erase(events.begin() + static_cast<long>(k));
            else ++k;
    }
    if (events.empty()) throw std::runtime_error("no reply to " + payload);
    const std::string ack = "+";
    ::send(client, ack.data(), 1, 0);
    *reply = events.front().payload;
    return {static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
}

// A --gdb run to `seconds` of board time (typing recorded through the
// inputs' door at slice ends), a breakpoint hit once a second on the way;
// then bs and bc from there.
void reverse_figures(const std::string &image, double seconds) {
    ChipOptions options;
    options.precise = true;
    std::unique_ptr<Board> first = std::make_unique<Board>(image, options);
    std::unique_ptr<Replayer> adopted;
    Board *live = first.get();
    Recorder recorder(header_of(*live, image), true);
    BoardInputs inputs(*live, &recorder);
    GdbServer server(*live, "127.0.0.1", 0);
    ReverseRun::Hooks hooks;
    hooks.live = [&]() -> Board & { return *live; };
    hooks.adopt = [&](std::unique_ptr<Replayer> r) {
        live = &r->board();
        server.rebind(*live);
        inputs.rebind(*live);
        adopted = std::move(r);
        first.reset();
    };
    ReverseRun reverse(recorder, server.stops(), std::move(hooks));
    server.set_reverse(&reverse);
    live->power_on();
    const int client = connect_local(server.port());
    if (client < 0) throw std::runtime_error("cannot reach the server");
    for (int i = 0; i < 1000 && !server.attached(); ++i) server.serve(std::chrono::milliseconds(1));
    std::string reply;
    round_trip(server, client, "QStartNoAckMode", &reply);
    // The kernel's ticks call this once per tick; the breakpoint goes in at
    // the last second, so that the way there runs without stops.
    const ElfFile::Symbol *fn = live->iss()->elf().function("nanosleep");
    const uint32_t bp = fn ? fn->value : 0;
    const Cycles end = live->cycles_ms(seconds * 1000.0), slice = live->cycles_ms(50);
    double next_key = 1.0;
    bool armed = false;
    for (;;) {
        if (server.serve(std::chrono::milliseconds(0)) != GdbServer::Action::kRun) {
            if (live->engine.now() >= end) break;
            char text[32];
            std::snprintf(text, sizeof text, "c");
            const std::string c = gdb::frame(text);
            ::send(client, c.data(), c.size(), 0);
            for (int i = 0; i < 1000 && server.halted(); ++i) server.serve(std::chrono::milliseconds(1));
            continue;
        }
        if (live->engine.now() >= end) {
            round_trip(server, client, "vCont;t", &reply);   // halt at the end
            break;
        }
        const double t = live->engine.to_seconds(live->engine.now());
        if (t >= next_key) {
            inputs.send(2, "k");
            inputs.send(1, "k");
            next_key += 1.0;
        }
        if (!armed && t >= seconds - 1.0) {
            char z[32];
            std::snprintf(z, sizeof z, "Z0,%x,4", bp);
            const std::string zp = gdb::frame(z);
            ::send(client, zp.data(), zp.size(), 0);
            armed = true;
        }
        const Cycles target = std::min(end, live->engine.now() + slice);
        recorder.slice(live->engine.now(), target);
        live->engine.run_until(target);
    }
    const double at = live->engine.to_seconds(live->engine.now());
    const auto step = round_trip(server, client, "bs", &reply);
    const std::string step_reply = reply;
    const int step_runs = reverse.runs_last();
    const auto cont = round_trip(server, client, "bc", &reply);
    std::printf("reverse execution %.1f s of board time into the run (%llu inputs recorded, %zu bytes in memory):\n", at,
                static_cast<unsigned long long>(recorder.inputs_recorded()), recorder.recording().encode().size());
    std::printf("  reverse-stepi (bs)      %6.2f cpu-s (%6.2f wall-s), %d re-executions from power-on; reply %s\n", step.first,
                step.second, step_runs, step_reply.substr(0, 3).c_str());
    std::printf("  reverse-continue (bc)   %6.2f cpu-s (%6.2f wall-s), %d re-executions, to the last breakpoint hit (nanosleep); reply %s\n",
                cont.first, cont.second, reverse.runs_last(), reply.substr(0, 3).c_str());
    ::close(client);
}

}  // namespace

int main(int argc, char **argv) {
    const std::string image = argc > 1 ? argv[1] : TESMAR_CHIP_IMAGE;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 20.0;
    const double reverse_seconds = argc > 3 ? std::atof(argv[3]) : 60.0;
    if (seconds <= 0 || reverse_seconds < 2) {
        std::fprintf(stderr, "tesmar-gdb-bench: SECONDS must be positive, REVERSE_SECONDS at least 2\n");
        return 2;
    }
    const Setting settings[] = {
        {"block-start interrupts, no server (without --gdb)", false, Stops::kNoServer},
        {"precise interrupts, no server", true, Stops::kNoServer},
        {"precise, server attached, nothing set", true, Stops::kNothing},
        {"precise, server attached, one breakpoint", true, Stops::kBreakpoint},
        {"precise, server attached, one write watchpoint", true, Stops::kWatchpoint},
    };
    try {
        std::printf("GDB server cost on %s, %.0f s of board time\n", image.c_str(), seconds);
        double base = 0, precise = 0;
        for (const Setting &s : settings) {
            const Figures f = run(image, seconds, s);
            // Processor time: on a shared machine the wall clock counts other programs too.
            const double speed = seconds / f.cpu;
            if (base == 0) base = speed;
            if (precise == 0 && s.precise) precise = speed;
            std::printf("%-48s %6.2f board-s/cpu-s (%6.2f per wall-s)  %6.2f M instructions/s  %.2f of block-start  %.2f of precise%s",
                        s.name, speed, seconds / f.wall, static_cast<double>(f.instructions) / f.cpu / 1e6, speed / base,
                        precise > 0 ? speed / precise : 0.0, f.note.c_str());
            if (f.stops) std::printf(", %d stops", f.stops);
            std::printf("\n");
        }
        reverse_figures(image, reverse_seconds);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tesmar-gdb-bench: %s\n", e.what());
        return 2;
    }
    return 0;
}
