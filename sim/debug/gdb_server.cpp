#include "debug/gdb_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "board.h"
#include "chip/memory_map.h"
#include "debug/kernel_view.h"
#include "iss/iss_cpu.h"

namespace tesmar::sim {

namespace {

using gdb::from_hex;
using gdb::le_hex32;
using gdb::parse_hex32;
using gdb::to_hex;

// A reply that comes later (continue, step: at the stop).
const std::string kNoReply(1, '\0');
// Errors: malformed packet, no such memory or register, refused.
const std::string kBadPacket = "E01", kNoAccess = "E02", kRefused = "E03";
// NAKs in a row after which a client is taken to be broken.
constexpr int kMaxNaks = 8;
// Bounds of a write to the client (a client that stops reading is dropped).
constexpr int kSendTimeoutMs = 2000;

// GDB's MIPS target: the cpu, cp0 and fpu features gdb-multiarch's MIPS
// architecture requires, numbered as its own MIPS registers (regnum), so
// that g packets carry r0..r31, status, lo, hi, badvaddr, cause, pc, then
// f0..f31, fcsr, fir. The M4K has no FPU: those read 0, writes are ignored.
std::string target_xml() {
    std::string x =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n<target version=\"1.0\">\n"
        "<architecture>mips:isa32r2</architecture>\n<feature name=\"org.gnu.gdb.mips.cpu\">\n";
    for (int i = 0; i < 32; ++i)
        x += "<reg name=\"r" + std::to_string(i) + "\" bitsize=\"32\" regnum=\"" + std::to_string(i) + "\"/>\n";
    x += "<reg name=\"lo\" bitsize=\"32\" regnum=\"33\"/>\n<reg name=\"hi\" bitsize=\"32\" regnum=\"34\"/>\n"
         "<reg name=\"pc\" bitsize=\"32\" regnum=\"37\"/>\n</feature>\n"
         "<feature name=\"org.gnu.gdb.mips.cp0\">\n<reg name=\"status\" bitsize=\"32\" regnum=\"32\"/>\n"
         "<reg name=\"badvaddr\" bitsize=\"32\" regnum=\"35\"/>\n<reg name=\"cause\" bitsize=\"32\" regnum=\"36\"/>\n"
         "</feature>\n<feature name=\"org.gnu.gdb.mips.fpu\">\n";
    for (int i = 0; i < 32; ++i)
        x += "<reg name=\"f" + std::to_string(i) + "\" bitsize=\"32\" type=\"ieee_single\" regnum=\"" +
             std::to_string(38 + i) + "\"/>\n";
    x += "<reg name=\"fcsr\" bitsize=\"32\" group=\"float\" regnum=\"70\"/>\n"
         "<reg name=\"fir\" bitsize=\"32\" group=\"float\" regnum=\"71\"/>\n</feature>\n</target>\n";
    return x;
}

std::string hex32(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%x", v);
    return b;
}

std::string hex8(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

// "ADDR,LEN" (hex); false when malformed.
bool parse_range(const std::string &text, uint32_t *address, uint32_t *length) {
    const size_t comma = text.find(',');
    return comma != std::string::npos && parse_hex32(text.substr(0, comma), address) &&
           parse_hex32(text.substr(comma + 1), length);
}

bool in_sfr_window(uint32_t address) {
    const uint32_t p = physical_address(address);
    return p >= memory_map::kSfrPhys && p - memory_map::kSfrPhys < memory_map::kSfrSize;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

GdbServer::GdbServer(Board &board, const std::string &host, int port) : board_(&board), host_(host) {
    IssCpu *cpu = board.iss();
    if (!cpu) throw std::runtime_error("the GDB server needs a chip image (--image FILE.elf)");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1)
        throw std::runtime_error("--gdb: '" + host + "' is not an IPv4 address");
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error(std::string("--gdb: socket: ") + std::strerror(errno));
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(listen_fd_, 1) != 0) {
        const std::string why = std::strerror(errno);
        ::close(listen_fd_);
        throw std::runtime_error("--gdb: cannot listen on " + host + ":" + std::to_string(port) + ": " + why);
    }
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
    set_nonblocking(listen_fd_);
    cpu->set_debug_stops(&stops_);
}

GdbServer::~GdbServer() {
    if (IssCpu *cpu = board_->iss()) cpu->set_debug_stops(nullptr);
    if (client_ >= 0) ::close(client_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

void GdbServer::rebind(Board &board) {
    if (board_->iss()) board_->iss()->set_debug_stops(nullptr);
    board_ = &board;
    board_->iss()->set_debug_stops(&stops_);
}

std::string GdbServer::address() const { return host_ + ":" + std::to_string(port_); }

void GdbServer::note(const std::string &text) { board_->log().add(board_->engine.now(), "gdb", text); }

void GdbServer::hold_until_attached() {
    held_for_attach_ = true;
    halted_ = true;
    stop_signal_ = 5;
    stops_.stopped = {StopKind::kHalt, board_->iss()->pc(), WatchKind::kWrite, 0};
    note("the chip waits for a debugger at " + hex8(board_->iss()->pc()));
}

// ---------------------------------------------------------------- the connection

void GdbServer::accept_client() {
    for (;;) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) return;
        char text[INET_ADDRSTRLEN] = "?";
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        const std::string who = std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
        if (client_ >= 0) {
            note("a second debugger (" + who + ") turned away: one is attached");
            ::close(fd);
            continue;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        set_nonblocking(fd);
        client_ = fd;
        reader_ = {};
        ack_mode_ = true;
        last_sent_.clear();
        naks_in_a_row_ = 0;
        g_thread_ = 0;
        note("GDB attached from " + who);
        if (!halted_) halt({StopKind::kHalt, board_->iss()->pc(), WatchKind::kWrite, 0}, 5);
    }
}

// The client is gone or broken: its stops go with it and the board runs on
// (a chip held for a debugger that never resumed it stays held).
void GdbServer::drop_client(const std::string &why) {
    if (client_ < 0) return;
    ::close(client_);
    client_ = -1;
    note("GDB connection dropped: " + why);
    detach();
}

void GdbServer::detach() {
    stops_.clear();
    if (halted_ && !held_for_attach_) {
        halted_ = false;
        stops_.resume_pc = board_->iss()->pc();
        note("the chip resumes at " + hex8(board_->iss()->pc()) + " (detached)");
    }
}

void GdbServer::send_raw(const std::string &bytes) {
    size_t done = 0;
    while (client_ >= 0 && done < bytes.size()) {
        const ssize_t n = ::send(client_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            pollfd p{client_, POLLOUT, 0};
            if (::poll(&p, 1, kSendTimeoutMs) > 0) continue;
            drop_client("the client stopped reading");
            return;
        }
        drop_client(std::string("write failed: ") + std::strerror(errno));
        return;
    }
}

void GdbServer::send(const std::string &payload) {
    const std::string f = gdb::frame(payload);
    if (ack_mode_) last_sent_ = f;
    send_raw(f);
}

void GdbServer::read_client(int timeout_ms) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {client_, POLLIN, 0}};
    const int n = ::poll(p, client_ >= 0 ? 2 : 1, timeout_ms);
    if (n <= 0) return;
    if (p[0].revents & POLLIN) accept_client();
    if (client_ < 0 || !(p[1].revents & (POLLIN | POLLHUP | POLLERR))) return;
    char buf[4096];
    const ssize_t got = ::recv(client_, buf, sizeof buf, 0);
    if (got == 0) {
        drop_client(reader_.mid_packet() ? "the client closed the connection in the middle of a packet"
                                         : "the client closed the connection");
        return;
    }
    if (got < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            drop_client(std::string("read failed: ") + std::strerror(errno));
        return;
    }
    std::vector<gdb::PacketEvent> events;
    reader_.feed(buf, static_cast<size_t>(got), &events);
    for (const gdb::PacketEvent &e : events) {
        if (client_ < 0) return;
        switch (e.kind) {
        case gdb::PacketEvent::kAck: naks_in_a_row_ = 0; break;
        case gdb::PacketEvent::kNak:
            if (++naks_in_a_row_ > kMaxNaks) {
                drop_client("the client refused " + std::to_string(kMaxNaks) + " retransmissions");
                return;
            }
            if (!last_sent_.empty()) send_raw(last_sent_);
            break;
        case gdb::PacketEvent::kInterrupt:
            if (!halted_) halt({StopKind::kHalt, board_->iss()->pc(), WatchKind::kWrite, 0}, 2);
            break;
        case gdb::PacketEvent::kBadChecksum:
            note("packet with a bad checksum " + std::string(ack_mode_ ? "asked again" : "ignored"));
            if (ack_mode_) send_raw("-");
            break;
        case gdb::PacketEvent::kOverlong:
            note("packet longer than " + std::to_string(gdb::kMaxPayload) + " bytes refused");
            if (ack_mode_) send_raw("+");
            send(kBadPacket);
            break;
        case gdb::PacketEvent::kPacket:
            if (ack_mode_) send_raw("+");
            on_packet(e.payload);
            break;
        }
    }
}

GdbServer::Action GdbServer::serve(std::chrono::milliseconds longest) {
    if (board_->engine.debug_stopped()) {
        board_->engine.clear_debug_stop();
        if (!halted_) halt(stops_.stopped, 5);
    }
    read_client(0);
    if (halted_ && !end_requested_) read_client(static_cast<int>(longest.count()));
    if (end_requested_) return Action::kEnd;
    return halted_ ? Action::kHalted : Action::kRun;
}

void GdbServer::finish() {
    if (client_ < 0) return;
    send("W00");
    ::close(client_);
    client_ = -1;
    note("GDB let go: the run ended");
}

// ---------------------------------------------------------------- halting and resuming

void GdbServer::halt(StopReason reason, int signal) {
    halted_ = true;
    stop_signal_ = signal;
    stops_.stopped = reason;
    stops_.step = stops_.step_done = false;
    g_thread_ = 0;
    const uint32_t pc = board_->iss()->pc();
    const std::string where = hex8(pc) + " (" + source_name(board_->iss()->elf().symbol_at(pc)) + ")";
    std::string why;
    switch (reason.kind) {
    case StopKind::kBreakpoint: why = "breakpoint"; break;
    case StopKind::kStep: why = "step"; break;
    case StopKind::kWatch: why = "watchpoint on " + hex8(reason.watch_address); break;
    default: why = signal == 2 ? "interrupted by the debugger" : "debugger attached"; break;
    }
    note("the chip halts at " + where + ": " + why);
    if (client_ >= 0 && reason.kind != StopKind::kHalt) send(stop_reply());
    else if (client_ >= 0 && signal == 2) send(stop_reply());
}

void GdbServer::resume(bool step) {
    stops_.resume_pc = board_->iss()->pc();
    stops_.step = step;
    stops_.step_done = false;
    stops_.pending = {};
    halted_ = false;
    held_for_attach_ = false;
    history_start_ = false;
    if (!step) note("the chip resumes at " + hex8(board_->iss()->pc()));
}

std::string GdbServer::stop_reply() const {
    char sig[8];
    std::snprintf(sig, sizeof sig, "T%02x", stop_signal_);
    std::string r = sig;
    if (stops_.stopped.kind == StopKind::kWatch) {
        const char *kind = stops_.stopped.watch == WatchKind::kWrite  ? "watch"
                           : stops_.stopped.watch == WatchKind::kRead ? "rwatch"
                                                                      : "awatch";
        r += std::string(kind) + ":" + hex32(stops_.stopped.watch_address) + ";";
    }
    if (history_start_) r += "replaylog:begin;";
    r += "thread:" + hex32(static_cast<uint32_t>(KernelView(*board_->iss(), board_->engine).running_id())) + ";";
    return r;
}

// ---------------------------------------------------------------- packets

void GdbServer::on_packet(const std::string &payload) {
    const std::string reply = handle(payload);
    if (reply != kNoReply) send(reply);
    if (payload == "QStartNoAckMode" && reply == "OK") ack_mode_ = false;
}

std::string GdbServer::handle(const std::string &p) {
    if (p.empty()) return "";
    const std::string args = p.substr(1);
    switch (p[0]) {
    case '?': return stop_reply();
    case 'g': return args.empty() ? read_registers() : kBadPacket;
    case 'G':
        if (std::string why = reverse_ ? reverse_->write_refusal() : ""; !why.empty()) return "E." + why;
        return write_registers(args);
    case 'p': return read_register(args);
    case 'P':
        if (std::string why = reverse_ ? reverse_->write_refusal() : ""; !why.empty()) return "E." + why;
        return write_register(args);
    case 'm': return read_memory(args);
    case 'M':
    case 'X':
        if (std::string why = reverse_ ? reverse_->write_refusal() : ""; !why.empty()) return "E." + why;
        return write_memory(args, p[0] == 'X');
    case 'Z':
    case 'z': return breakpoint(p, p[0] == 'Z');
    case 'c':
    case 's': {
        uint32_t pc = 0;
        if (!args.empty() && !parse_hex32(args, &pc)) return kBadPacket;
        if (!halted_) return kRefused;
        if (!args.empty()) board_->iss()->set_pc(pc);
        resume(p[0] == 's');
        return kNoReply;
    }
    case 'H': {
        if (args.size() < 2 || (args[0] != 'g' && args[0] != 'c')) return kBadPacket;
        int tid = 0;
        if (args.substr(1) == "-1") tid = -1;
        else {
            uint32_t v = 0;
            if (!parse_hex32(args.substr(1), &v)) return kBadPacket;
            tid = static_cast<int>(v);
        }
        if (args[0] == 'g') {
            if (tid > 0) {
                bool known = false;
                for (const KernelThread &t : KernelView(*board_->iss(), board_->engine).threads()) known |= t.id == tid;
                if (!known) return kNoAccess;
            }
            g_thread_ = tid;
        }
        return "OK";
    }
    case 'T': {
        uint32_t v = 0;
        if (!parse_hex32(args, &v)) return kBadPacket;
        for (const KernelThread &t : KernelView(*board_->iss(), board_->engine).threads())
            if (t.id == static_cast<int>(v)) return "OK";
        return kNoAccess;
    }
    case 'D':
        note("GDB detached");
        held_for_attach_ = false;
        send("OK");
        ::close(client_);
        client_ = -1;
        detach();
        return kNoReply;
    case 'k':
        note("GDB asked to end the run");
        end_requested_ = true;
        return kNoReply;
    case 'b':
        if (p == "bs" || p == "bc") return reverse(p == "bs");
        return "";
    case 'v':
        if (p == "vCont?") return "vCont;c;C;s;S;t";
        if (p.rfind("vCont;", 0) == 0) return vcont(p.substr(6));
        if (p.rfind("vKill", 0) == 0) {
            note("GDB asked to end the run");
            end_requested_ = true;
            return "OK";
        }
        return "";
    case 'q':
    case 'Q': return query(p);
    default: return "";
    }
}

// bs, bc: the CPU goes back (on a board that may be another one now),
// halted where it lands.
std::string GdbServer::reverse(bool step) {
    if (!reverse_) return "E.reverse execution is not available on this board";
    if (!halted_) return kRefused;
    ReverseStop stop;
    const std::string why = step ? reverse_->step_back(&stop) : reverse_->continue_back(&stop);
    if (!why.empty()) {
        note(std::string("reverse ") + (step ? "step" : "continue") + " refused: " + why);
        return "E." + why;
    }
    stop_signal_ = 5;
    stops_.stopped = stop.reason;
    stops_.step = stops_.step_done = false;
    stops_.pending = {};
    g_thread_ = 0;
    history_start_ = stop.history_start;
    const uint32_t pc = board_->iss()->pc();
    note(std::string("the chip goes back to ") + hex8(pc) + " (" + source_name(board_->iss()->elf().symbol_at(pc)) +
         "): " + (step ? "reverse step" : stop.history_start ? "reverse continue, the start of the run" : "reverse continue"));
    return stop_reply();
}

std::string GdbServer::query(const std::string &p) {
    if (p.rfind("qSupported", 0) == 0) {
        std::string r = "PacketSize=" + hex32(gdb::kMaxPayload) + ";qXfer:features:read+;QStartNoAckMode+;vContSupported+";
        if (reverse_) r += ";ReverseStep+;ReverseContinue+";
        return r;
    }
    if (p == "QStartNoAckMode") return "OK";
    if (p.rfind("qXfer:features:read:", 0) == 0) {
        const std::string rest = p.substr(20);
        const size_t colon = rest.find(':');
        if (colon == std::string::npos) return kBadPacket;
        if (rest.substr(0, colon) != "target.xml") return kNoAccess;
        uint32_t offset = 0, length = 0;
        if (!parse_range(rest.substr(colon + 1), &offset, &length)) return kBadPacket;
        static const std::string xml = target_xml();
        if (offset >= xml.size()) return "l";
        const size_t n = std::min<size_t>({length, xml.size() - offset, gdb::kMaxPayload - 1});
        return (offset + n >= xml.size() ? "l" : "m") + xml.substr(offset, n);
    }
    if (p == "qfThreadInfo") {
        std::string r = "m";
        for (const KernelThread &t : KernelView(*board_->iss(), board_->engine).threads())
            r += (r.size() > 1 ? "," : "") + hex32(static_cast<uint32_t>(t.id));
        return r;
    }
    if (p == "qsThreadInfo") return "l";
    if (p.rfind("qThreadExtraInfo,", 0) == 0) {
        uint32_t v = 0;
        if (!parse_hex32(p.substr(17), &v)) return kBadPacket;
        for (const KernelThread &t : KernelView(*board_->iss(), board_->engine).threads())
            if (t.id == static_cast<int>(v)) return to_hex(t.extra);
        return kNoAccess;
    }
    if (p == "qC") return "QC" + hex32(static_cast<uint32_t>(KernelView(*board_->iss(), board_->engine).running_id()));
    if (p.rfind("qAttached", 0) == 0) return "1";
    if (p.rfind("qRcmd,", 0) == 0) return monitor(p.substr(6));
    return "";
}

int GdbServer::selected_thread() const {
    return g_thread_ > 0 ? g_thread_ : KernelView(*board_->iss(), board_->engine).running_id();
}

std::string GdbServer::read_registers() const {
    std::array<uint32_t, gdb_reg::kCount> r{};
    if (!KernelView(*board_->iss(), board_->engine).registers(selected_thread(), &r)) return kNoAccess;
    std::string out;
    for (uint32_t v : r) out += le_hex32(v);
    return out;
}

std::string GdbServer::read_register(const std::string &args) const {
    uint32_t n = 0;
    if (!parse_hex32(args, &n)) return kBadPacket;
    if (n >= static_cast<uint32_t>(gdb_reg::kCount)) return kNoAccess;
    std::array<uint32_t, gdb_reg::kCount> r{};
    if (!KernelView(*board_->iss(), board_->engine).registers(selected_thread(), &r)) return kNoAccess;
    return le_hex32(r[n]);
}

// Only the running thread's registers (the CPU's) are written; status,
// cause and badvaddr are the core's and keep their values, as do the FPU's.
std::string GdbServer::write_register(const std::string &args) {
    const size_t eq = args.find('=');
    uint32_t n = 0;
    std::string bytes;
    if (eq == std::string::npos || !parse_hex32(args.substr(0, eq), &n) || !from_hex(args.substr(eq + 1), &bytes) ||
        bytes.size() != 4)
        return kBadPacket;
    if (selected_thread() != KernelView(*board_->iss(), board_->engine).running_id()) return kRefused;
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(bytes[static_cast<size_t>(i)]);
    IssCpu &cpu = *board_->iss();
    if (n >= 1 && n < 32) cpu.set_reg(static_cast<int>(n), v);
    else if (n == gdb_reg::kLo) cpu.set_reg(33, v);
    else if (n == gdb_reg::kHi) cpu.set_reg(32, v);
    else if (n == gdb_reg::kPc) cpu.set_pc(v);
    else if (n >= static_cast<uint32_t>(gdb_reg::kCount)) return kNoAccess;
    return "OK";
}

std::string GdbServer::write_registers(const std::string &hex) {
    if (hex.size() != static_cast<size_t>(gdb_reg::kCount) * 8) return kBadPacket;
    std::array<uint32_t, gdb_reg::kCount> now{};
    if (!KernelView(*board_->iss(), board_->engine).registers(selected_thread(), &now)) return kNoAccess;
    for (int n = 1; n < gdb_reg::kCount; ++n) {
        const std::string part = hex.substr(static_cast<size_t>(n) * 8, 8);
        if (part == le_hex32(now[static_cast<size_t>(n)])) continue;   // unchanged
        const std::string r = write_register(hex32(static_cast<uint32_t>(n)) + "=" + part);
        if (r != "OK") return r;
    }
    return "OK";
}

// Memory as the debugger sees it: RAM and both flashes from the back end's
// buffers; the register window through the models' peek (no side effect).
// A read that starts where nothing answers is an error; one that runs
// into it returns what it got.
std::string GdbServer::read_memory(const std::string &args) const {
    uint32_t address = 0, length = 0;
    if (!parse_range(args, &address, &length)) return kBadPacket;
    length = std::min<uint32_t>(length, (gdb::kMaxPayload - 1) / 2);
    const IssCpu &cpu = *board_->iss();
    std::string out;
    for (uint32_t i = 0; i < length; ++i) {
        const uint32_t a = address + i;
        if (const uint8_t *b = cpu.memory(a, 1)) {
            out += static_cast<char>(*b);
            continue;
        }
        if (!in_sfr_window(a)) break;
        const uint32_t word = board_->engine.bus_peek(memory_map::kKseg1 | (physical_address(a) & ~3u));
        out += static_cast<char>(word >> (8 * (a & 3)));
    }
    if (out.empty() && length > 0) return kNoAccess;
    return to_hex(out);
}

// RAM is written in place; the register window by real register writes, as
// a hardware debugger's are (whole words: a part-word write merges the
// rest as peeked). Flash is not written (the image stays as loaded).
bool GdbServer::write_bytes(uint32_t address, const std::string &bytes) {
    IssCpu &cpu = *board_->iss();
    const uint32_t p = physical_address(address);
    if (p >= memory_map::kRamPhys && p - memory_map::kRamPhys < memory_map::kRamSize) {
        uint8_t *m = cpu.memory(address, bytes.size());
        if (!m) return false;
        std::memcpy(m, bytes.data(), bytes.size());
        return true;
    }
    if (!in_sfr_window(address)) return false;
    for (size_t i = 0; i < bytes.size();) {
        const uint32_t a = memory_map::kKseg1 | (physical_address(address + static_cast<uint32_t>(i)) & ~3u);
        uint32_t word = board_->engine.bus_peek(a);
        for (; i < bytes.size() && (memory_map::kKseg1 | (physical_address(address + static_cast<uint32_t>(i)) & ~3u)) == a; ++i) {
            const unsigned shift = 8 * ((address + static_cast<uint32_t>(i)) & 3);
            word = (word & ~(0xFFu << shift)) | (static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << shift);
        }
        board_->engine.bus_write(a, word);
    }
    return true;
}

std::string GdbServer::write_memory(const std::string &args, bool binary) {
    const size_t colon = args.find(':');
    uint32_t address = 0, length = 0;
    if (colon == std::string::npos || !parse_range(args.substr(0, colon), &address, &length)) return kBadPacket;
    std::string bytes;
    const std::string data = args.substr(colon + 1);
    if (!(binary ? gdb::unescape_binary(data, &bytes) : from_hex(data, &bytes)) || bytes.size() != length)
        return kBadPacket;
    if (length == 0) return "OK";
    return write_bytes(address, bytes) ? "OK" : kNoAccess;
}

std::string GdbServer::breakpoint(const std::string &p, bool insert) {
    // Ztype,addr,kind
    if (p.size() < 4 || p[2] != ',') return kBadPacket;
    const char type = p[1];
    uint32_t address = 0, kind = 0;
    const std::string rest = p.substr(3);
    const size_t semi = rest.find(';');   // conditions: not taken
    if (!parse_range(rest.substr(0, semi), &address, &kind)) return kBadPacket;
    if (type == '0' || type == '1') {
        if (!insert) {
            stops_.remove_breakpoint(address);
            return "OK";
        }
        return stops_.add_breakpoint(address) ? "OK" : kRefused;
    }
    if (type < '2' || type > '4') return "";
    if (kind == 0) return kBadPacket;
    const WatchKind w = type == '2' ? WatchKind::kWrite : type == '3' ? WatchKind::kRead : WatchKind::kAccess;
    if (!board_->iss()->memory(address, 1) && !in_sfr_window(address)) return kNoAccess;
    WatchRange range{address, kind, w};
    if (!insert) {
        stops_.remove_watch(range);
        return "OK";
    }
    return stops_.add_watch(range) ? "OK" : kRefused;
}

std::string GdbServer::vcont(const std::string &actions) {
    // All-stop: one action for every thread; a step anywhere is a step.
    bool step = false, stop = false;
    size_t i = 0;
    while (i <= actions.size()) {
        const size_t end = std::min(actions.find(';', i), actions.size());
        const std::string a = actions.substr(i, end - i);
        if (a.empty()) return kBadPacket;
        if (a[0] == 's' || a[0] == 'S') step = true;
        else if (a[0] == 't') stop = true;
        else if (a[0] != 'c' && a[0] != 'C') return kBadPacket;
        i = end + 1;
    }
    if (stop && !step) {
        if (!halted_) halt({StopKind::kHalt, board_->iss()->pc(), WatchKind::kWrite, 0}, 0);
        return stop_reply();
    }
    if (!halted_) return kRefused;
    resume(step);
    return kNoReply;
}

std::string GdbServer::monitor(const std::string &hex_command) {
    std::string command;
    if (!from_hex(hex_command, &command)) return kBadPacket;
    if (!monitor_) return to_hex("no monitor commands on this board\n");
    const MonitorReply r = monitor_(command);
    std::string text = r.output;
    if (!text.empty() && text.back() != '\n') text += '\n';
    if (r.ok) return text.empty() ? "OK" : to_hex(text);
    // A refusal: its text on the console, then the error.
    for (size_t i = 0; i < text.size(); i += 1000) send("O" + to_hex(text.substr(i, 1000)));
    return kRefused;
}

}  // namespace tesmar::sim
