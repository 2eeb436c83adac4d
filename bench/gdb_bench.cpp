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
//
//   tesmar-gdb-bench [IMAGE.elf [SECONDS]]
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

}  // namespace

int main(int argc, char **argv) {
    const std::string image = argc > 1 ? argv[1] : TESMAR_CHIP_IMAGE;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 20.0;
    if (seconds <= 0) {
        std::fprintf(stderr, "tesmar-gdb-bench: SECONDS must be positive\n");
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
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tesmar-gdb-bench: %s\n", e.what());
        return 2;
    }
    return 0;
}
