// A GDB remote-protocol server for the chip image on the instruction-set
// back end: `target remote 127.0.0.1:PORT` from gdb-multiarch with the
// image's ELF. The packet layer is gdb_packet.h; this file is what packets
// mean: registers (GDB's MIPS target description), memory (the register
// window read with the models' peek: no side effect), breakpoints and
// watchpoints (DebugStops, checked by the CPU, never patched into flash),
// continue, step and Ctrl-C, the kernel's threads (KernelView), monitor
// commands (handed to the program that runs the board), detach and kill.
//
// The board's thread drives it: serve() between run slices says whether
// the board may run. While the chip is halted board time stands still.
// One client at a time; a second one is turned away with a log line.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "debug/debug_stops.h"
#include "debug/gdb_packet.h"

namespace tesmar::sim {

class Board;

// Where a reverse request left the CPU.
struct ReverseStop {
    StopReason reason;            // what GDB hears: a step, or the breakpoint or watchpoint hit
    bool history_start = false;   // at power-on: the beginning of the recorded history
};

// Reverse execution (step back, continue back), plugged in by the program
// that runs the board (sim/replay/reverse_run.h). Each returns "" once the
// CPU has stopped at the earlier boundary (the board the server serves may
// then be another one: see rebind), else why it cannot.
class ReverseExecution {
public:
    virtual ~ReverseExecution() = default;
    virtual std::string step_back(ReverseStop *stop) = 0;
    virtual std::string continue_back(ReverseStop *stop) = 0;
    // Before a debugger's write to registers or memory: "" lets it
    // through, else why it is refused.
    virtual std::string write_refusal() { return {}; }
};

struct MonitorReply {
    std::string output;   // text for the debugger's console
    bool ok = true;       // false: the command was refused (output says why)
};

class GdbServer {
public:
    using Monitor = std::function<MonitorReply(const std::string &command)>;
    enum class Action { kRun, kHalted, kEnd };

    // Listens on HOST:PORT (an address literal; port 0: any free one).
    // Throws std::runtime_error naming the problem. The board must run a
    // chip image in the precise interrupt mode.
    GdbServer(Board &board, const std::string &host, int port);
    ~GdbServer();
    GdbServer(const GdbServer &) = delete;
    GdbServer &operator=(const GdbServer &) = delete;

    int port() const { return port_; }
    std::string address() const;
    void set_monitor(Monitor monitor) { monitor_ = std::move(monitor); }
    void set_reverse(ReverseExecution *reverse) { reverse_ = reverse; }
    // Serves `board` from now on (a re-executed board that replaces the
    // live one): the debugger's stops move to its CPU; the client stays.
    void rebind(Board &board);
    // The chip is held where it is (at the reset vector, before the first
    // slice) until a debugger attaches and resumes it.
    void hold_until_attached();

    // Between slices: takes a new client, answers packets, notes a stop the
    // last slice ended with. While halted, waits at most `longest` for the
    // client and returns kHalted; kEnd after a kill.
    Action serve(std::chrono::milliseconds longest);
    bool halted() const { return halted_; }
    bool attached() const { return client_ >= 0; }
    // The run ends (its length, a signal): the client hears that the
    // program exited, and is let go.
    void finish();
    DebugStops &stops() { return stops_; }

private:
    void accept_client();
    void drop_client(const std::string &why);
    void read_client(int timeout_ms);
    void on_packet(const std::string &payload);
    void send(const std::string &payload);
    void send_raw(const std::string &bytes);
    void note(const std::string &text);
    void halt(StopReason reason, int signal);
    void resume(bool step);
    void detach();
    std::string stop_reply() const;
    std::string handle(const std::string &p);   // "" = empty reply; kNoReply = none now
    std::string query(const std::string &p);
    std::string read_registers() const;
    std::string write_registers(const std::string &hex);
    std::string read_register(const std::string &args) const;
    std::string write_register(const std::string &args);
    std::string read_memory(const std::string &args) const;
    std::string write_memory(const std::string &args, bool binary);
    std::string breakpoint(const std::string &p, bool insert);
    std::string vcont(const std::string &p);
    std::string monitor(const std::string &hex_command);
    int selected_thread() const;
    bool write_bytes(uint32_t address, const std::string &bytes);

    Board *board_;
    int listen_fd_ = -1;
    int client_ = -1;
    int port_ = 0;
    std::string host_;
    gdb::PacketReader reader_;
    bool ack_mode_ = true;
    std::string last_sent_;
    int naks_in_a_row_ = 0;
    DebugStops stops_;
    bool halted_ = false;
    bool held_for_attach_ = false;
    int stop_signal_ = 5;
    bool end_requested_ = false;
    int g_thread_ = 0;   // Hg: 0 or -1 = the running thread
    Monitor monitor_;
    ReverseExecution *reverse_ = nullptr;
    bool history_start_ = false;   // the last reverse request reached power-on
    std::string reverse(bool step);
};

}  // namespace tesmar::sim
