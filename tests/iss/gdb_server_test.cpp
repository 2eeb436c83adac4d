// The GDB server in process, on the delivered chip image: the packet layer
// (a table of byte streams), clients that misbehave (a table: the board
// runs on and the next client finds it whole), the debugger's side-effect-
// free look at the register window, a step into an interrupt handler, and
// determinism: stops hit and resumed change nothing the board does; reverse
// execution plugged in: advertised, bs and bc answered with the stop GDB
// expects (the start of the history said as replaylog:begin).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "board.h"
#include "debug/gdb_packet.h"
#include "debug/gdb_server.h"
#include "iss/iss_cpu.h"
#include "replay/recorder.h"
#include "replay/reverse_run.h"

#ifndef TESMAR_CHIP_IMAGE_DIR
#error "the GDB server tests need the chip images (TESMAR_CHIP_IMAGE_DIR)"
#endif

namespace tesmar::sim {
namespace {

using ::testing::HasSubstr;
const char *const kDelivered = TESMAR_CHIP_IMAGE_DIR "/delivered/tesmar.elf";
constexpr uint32_t kU2Sta = 0xBF806210u, kU2RxReg = 0xBF806230u, kUrxda = 1u;

ChipOptions precise() {
    ChipOptions o;
    o.precise = true;
    return o;
}

uint32_t function_address(Board &b, const char *name) {
    const ElfFile::Symbol *s = b.iss()->elf().function(name);
    return s ? s->value : 0;
}

// ---------------------------------------------------------------- the packet layer

TEST(GdbPacket, ReaderSplitsTheStreamIntoEvents) {
    using K = gdb::PacketEvent;
    struct Case {
        const char *name;
        std::string input;
        std::vector<std::pair<K::Kind, std::string>> events;
    } cases[] = {
        {"a packet", "$g#67", {{K::kPacket, "g"}}},
        {"checksum in capitals", "$m0,4#FD", {{K::kPacket, "m0,4"}}},
        {"acks, naks and the interrupt byte", "+-\x03", {{K::kAck, ""}, {K::kNak, ""}, {K::kInterrupt, ""}}},
        {"a wrong checksum", "$g#00", {{K::kBadChecksum, "g"}}},
        {"a checksum that is not hex", "$g#6z", {{K::kBadChecksum, "g"}}},
        {"noise between packets ignored", "xyz$?#3f\r\n", {{K::kPacket, "?"}}},
        {"two packets in one read", "$g#67$?#3f", {{K::kPacket, "g"}, {K::kPacket, "?"}}},
        {"binary data kept as sent", gdb::frame("X0,1:") .substr(0, 6) + "}]#" + [] {
             char b[3];
             std::snprintf(b, sizeof b, "%02x", gdb::checksum("X0,1:}]"));
             return std::string(b);
         }(), {{K::kPacket, "X0,1:}]"}}},
        {"overlong", "$" + std::string(gdb::kMaxPayload + 1, 'a') + "#00", {{K::kOverlong, ""}}},
        {"the longest taken", "$" + std::string(gdb::kMaxPayload, 'a') + "#" +
                                  [] {
                                      char b[3];
                                      std::snprintf(b, sizeof b, "%02x", gdb::checksum(std::string(gdb::kMaxPayload, 'a')));
                                      return std::string(b);
                                  }(),
         {{K::kPacket, std::string(gdb::kMaxPayload, 'a')}}},
    };
    for (const Case &c : cases) {
        gdb::PacketReader reader;
        std::vector<gdb::PacketEvent> got;
        // Byte by byte: packets split across reads come out the same.
        for (char ch : c.input) reader.feed(&ch, 1, &got);
        ASSERT_EQ(got.size(), c.events.size()) << c.name;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].kind, c.events[i].first) << c.name;
            EXPECT_EQ(got[i].payload, c.events[i].second) << c.name;
        }
        EXPECT_FALSE(reader.mid_packet()) << c.name;
    }
    gdb::PacketReader half;
    std::vector<gdb::PacketEvent> none;
    half.feed("$m80", 4, &none);
    EXPECT_TRUE(half.mid_packet());
    EXPECT_TRUE(none.empty());
}

TEST(GdbPacket, FramingEscapesAndHex) {
    EXPECT_EQ(gdb::frame("OK"), "$OK#9a");
    EXPECT_EQ(gdb::frame(""), "$#00");
    // '$', '#', '}' and '*' go as 0x7d then the byte XOR 0x20; the checksum covers what is sent.
    EXPECT_EQ(gdb::frame("a$#}*"), "$a}\x04}\x03}]}\x0a#" + [] {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", gdb::checksum("a}\x04}\x03}]}\x0a"));
        return std::string(b);
    }());
    std::string out;
    EXPECT_TRUE(gdb::unescape_binary("a}\x04}]b", &out));
    EXPECT_EQ(out, "a$}b");
    EXPECT_FALSE(gdb::unescape_binary("ab}", &out));
    EXPECT_TRUE(gdb::from_hex("00ff7A", &out));
    EXPECT_EQ(out, std::string("\x00\xff\x7a", 3));
    EXPECT_FALSE(gdb::from_hex("0", &out));
    EXPECT_FALSE(gdb::from_hex("zz", &out));
    EXPECT_EQ(gdb::le_hex32(0x9d00200cu), "0c20009d");
    uint32_t v = 0;
    EXPECT_TRUE(gdb::parse_hex32("bf806230", &v));
    EXPECT_EQ(v, 0xbf806230u);
    EXPECT_FALSE(gdb::parse_hex32("123456789", &v));
    EXPECT_FALSE(gdb::parse_hex32("", &v));
}

// ---------------------------------------------------------------- a board with a server and raw clients

// The run loop's part, in the test's thread: serve the client, run a slice when allowed.
struct Rig {
    Board board{kDelivered, precise()};
    std::unique_ptr<GdbServer> server;
    Rig() {
        server = std::make_unique<GdbServer>(board, "127.0.0.1", 0);
        board.power_on();
    }
    GdbServer::Action round() {
        const GdbServer::Action a = server->serve(std::chrono::milliseconds(0));
        if (a == GdbServer::Action::kRun) board.engine.run_until(board.engine.now() + board.cycles_ms(1));
        return a;
    }
    bool logged(const std::string &text) {
        for (const LogEntry &e : board.log().entries())
            if (e.text.find(text) != std::string::npos) return true;
        return false;
    }
};

class Client {
public:
    explicit Client(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) close();
    }
    ~Client() { close(); }
    bool connected() const { return fd_ >= 0; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void send_raw(const std::string &bytes) {
        if (fd_ >= 0) (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    void send(const std::string &payload) { send_raw(gdb::frame(payload)); }
    // What the server sent, rounding the rig until a whole packet came (or
    // the connection closed, or `rounds` passed): the packet's payload.
    template <class R>
    std::string reply(R &rig, int rounds = 3000) {
        for (int i = 0; i < rounds; ++i) {
            rig.round();
            pull();
            const size_t start = raw_.find('$');
            const size_t hash = start == std::string::npos ? start : raw_.find('#', start);
            if (hash != std::string::npos && raw_.size() >= hash + 3) {
                std::string p = raw_.substr(start + 1, hash - start - 1);
                acks_ += raw_.substr(0, start);
                raw_.erase(0, hash + 3);
                return p;
            }
            if (closed_) break;
        }
        return "<none>";
    }
    bool closed(Rig &rig, int rounds = 200) {
        for (int i = 0; i < rounds && !closed_; ++i) {
            rig.round();
            pull();
        }
        return closed_;
    }
    const std::string &acks() const { return acks_; }
    std::string unread() const { return raw_; }

private:
    void pull() {
        pollfd p{fd_, POLLIN, 0};
        while (fd_ >= 0 && ::poll(&p, 1, 0) > 0) {
            char b[8192];
            const ssize_t n = ::recv(fd_, b, sizeof b, 0);
            if (n <= 0) {
                closed_ = true;
                return;
            }
            raw_.append(b, static_cast<size_t>(n));
        }
    }
    int fd_ = -1;
    std::string raw_, acks_;
    bool closed_ = false;
};

// Runs the rig until the server holds the chip at a stop.
bool until_halted(Rig &rig, Client &c, std::string *stop) {
    *stop = c.reply(rig, 20000);
    return rig.server->halted();
}

// A client that misbehaves gets an error reply or loses its connection, with
// a log line; the board runs on, and the next client finds it whole.
TEST(GdbBrokenClient, ErrorsOrADroppedConnectionAndTheBoardRunsOn) {
    struct Case {
        const char *name;
        std::string bytes;        // what the client sends after attaching
        bool vanish;              // then closes its end
        const char *reply;        // the reply it gets ("" none expected)
        const char *log;          // the server's log line
    } cases[] = {
        {"memory read with bad hex", gdb::frame("mzz,4"), false, "E01", nullptr},
        {"register out of range", gdb::frame("p99"), false, "E02", nullptr},
        {"memory where nothing answers", gdb::frame("m10000000,4"), false, "E02", nullptr},
        {"a write to flash", gdb::frame("M9d000000,4:00000000"), false, "E02", nullptr},
        {"watchpoint on nothing", gdb::frame("Z2,10000000,4"), false, "E02", nullptr},
        {"binary write ending in an escape", gdb::frame("X80000000,1:") .substr(0, 0) + "$X80000000,1:}#" +
             [] { char b[3]; std::snprintf(b, sizeof b, "%02x", gdb::checksum("X80000000,1:}")); return std::string(b); }(),
         false, "E01", nullptr},
        {"unknown packet", gdb::frame("qNoSuchThing"), false, "", nullptr},
        {"reverse step without a replaying board", gdb::frame("bs"), false,
         "E.reverse execution is not available on this board", nullptr},
        {"continue from a malformed address", gdb::frame("cxyz"), false, "E01", nullptr},
        {"thread that does not exist", gdb::frame("Hg63"), false, "E02", nullptr},
        {"bad checksum", "$g#00", false, nullptr, "bad checksum asked again"},
        {"overlong packet", "$" + std::string(gdb::kMaxPayload + 10, 'm') + "#00", false, "E01", "longer than"},
        {"naks without end", std::string(12, '-'), false, nullptr, "refused 8 retransmissions"},
        {"vanishes mid-packet", "$m80000000,", true, nullptr, "in the middle of a packet"},
        {"vanishes while the chip runs", gdb::frame("c"), true, nullptr, "the client closed the connection"},
    };
    Rig rig;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Client client(rig.server->port());
        ASSERT_TRUE(client.connected());
        client.send("?");
        std::string stop = client.reply(rig);
        ASSERT_THAT(stop, ::testing::StartsWith("T05")) << stop;
        ASSERT_TRUE(rig.server->halted());
        client.send_raw(c.bytes);
        if (c.reply) {
            EXPECT_EQ(client.reply(rig), c.reply);
        }
        if (std::string(c.name) == "bad checksum") {
            client.closed(rig, 50);
            EXPECT_THAT(client.unread() + client.acks(), HasSubstr("-"));
        }
        if (c.vanish) client.close();
        if (std::string(c.name) == "naks without end") {
            EXPECT_TRUE(client.closed(rig));
        }
        if (c.log) {
            for (int i = 0; i < 50 && !rig.logged(c.log); ++i) rig.round();
            EXPECT_TRUE(rig.logged(c.log)) << c.log;
        }
        client.close();
        // Without its client the board runs on: board time advances.
        const Cycles before = rig.board.engine.now();
        for (int i = 0; i < 20; ++i) rig.round();
        EXPECT_FALSE(rig.server->halted());
        EXPECT_GT(rig.board.engine.now(), before);
    }
    // A new client attaches and finds the board whole: registers, threads, memory.
    Client next(rig.server->port());
    next.send("qSupported:multiprocess+;swbreak+");
    const std::string features = next.reply(rig);
    EXPECT_THAT(features, HasSubstr("PacketSize=1000;qXfer:features:read+;QStartNoAckMode+"));
    EXPECT_THAT(features, ::testing::Not(HasSubstr("ReverseStep")));   // no replaying board
    next.send("QStartNoAckMode");
    EXPECT_EQ(next.reply(rig), "OK");
    next.send("?");
    EXPECT_THAT(next.reply(rig), ::testing::StartsWith("T05"));
    next.send("g");
    const std::string regs = next.reply(rig);
    EXPECT_EQ(regs.size(), 72u * 8u);
    next.send("qfThreadInfo");
    EXPECT_THAT(next.reply(rig), ::testing::MatchesRegex("m1,2,3,4,5"));
    EXPECT_EQ(rig.board.iss()->fault(), "");
    EXPECT_TRUE(rig.logged("GDB attached from 127.0.0.1:"));
}

// The register window read by the debugger goes through the models' peek:
// a byte waiting in U2's receive FIFO stays there for the firmware.
TEST(GdbServerMemory, RegisterWindowReadsHaveNoSideEffect) {
    Rig rig;
    Client c(rig.server->port());
    const uint32_t handler = function_address(rig.board, "interrupcionSerieU2");
    ASSERT_NE(handler, 0u);
    char z[40];
    std::snprintf(z, sizeof z, "Z0,%x,4", handler);
    c.send(z);
    EXPECT_EQ(c.reply(rig), "OK");
    // After the start-up's console output, a byte arrives: the handler's
    // first stop with a byte in the FIFO (the same handler sends too).
    rig.board.serial.far_end(2).send("Q", rig.board.cycles_ms(400));
    char rx[40], sta[40];
    bool waiting_byte = false;
    for (int stop_count = 0; stop_count < 200 && !waiting_byte; ++stop_count) {
        c.send("c");
        std::string stop;
        ASSERT_TRUE(until_halted(rig, c, &stop));
        EXPECT_THAT(stop, ::testing::StartsWith("T05thread:"));
        waiting_byte = rig.board.engine.bus_peek(kU2Sta) & kUrxda;
    }
    ASSERT_TRUE(waiting_byte);
    std::snprintf(rx, sizeof rx, "m%x,4", kU2RxReg);
    std::snprintf(sta, sizeof sta, "m%x,4", kU2Sta);
    for (int look = 0; look < 3; ++look) {
        c.send(rx);
        EXPECT_EQ(c.reply(rig), "51000000");   // 'Q', every time
        c.send(sta);
        std::string s;
        ASSERT_TRUE(gdb::from_hex(c.reply(rig), &s));
        ASSERT_EQ(s.size(), 4u);
        EXPECT_TRUE(static_cast<uint8_t>(s[0]) & kUrxda);   // still waiting for the firmware
    }
    EXPECT_EQ(rig.board.engine.bus_peek(kU2RxReg), uint32_t{'Q'});
    // Whole blocks of the window (UART2, I2C1, the interrupt controller):
    // nothing changes, nothing is logged.
    const uint64_t entries = rig.board.log().total();
    for (const char *block : {"mbf806200,40", "mbf805000,70", "mbf881000,100"}) {
        c.send(block);
        EXPECT_THAT(c.reply(rig), ::testing::MatchesRegex("[0-9a-f]+")) << block;
    }
    EXPECT_EQ(rig.board.log().total(), entries);
    EXPECT_EQ(rig.board.engine.bus_peek(kU2RxReg), uint32_t{'Q'});
    // The thread the interrupt came in on shows the handler in progress.
    c.send("qC");
    const std::string current = c.reply(rig);
    ASSERT_THAT(current, ::testing::StartsWith("QC"));
    c.send("qThreadExtraInfo," + current.substr(2));
    std::string extra;
    ASSERT_TRUE(gdb::from_hex(c.reply(rig), &extra));
    EXPECT_THAT(extra, ::testing::MatchesRegex(".*, priority [0-9]+, running, in interrupt handler interrupcionSerieU2"));
}

// Ctrl-C (0x03) halts a running chip at the next slice boundary (T02);
// vCont;s then runs one instruction, and board time stands still between.
TEST(GdbServerRun, InterruptStepAndHaltedTimeStandsStill) {
    Rig rig;
    Client c(rig.server->port());
    c.send("?");
    EXPECT_THAT(c.reply(rig), ::testing::StartsWith("T05"));
    c.send("vCont?");
    EXPECT_EQ(c.reply(rig), "vCont;c;C;s;S;t");
    c.send("c");
    for (int i = 0; i < 50; ++i) rig.round();
    EXPECT_FALSE(rig.server->halted());
    const Cycles running = rig.board.engine.now();
    EXPECT_GT(running, rig.board.cycles_ms(40));
    c.send_raw("\x03");
    EXPECT_THAT(c.reply(rig), ::testing::StartsWith("T02thread:"));
    const Cycles halted_at = rig.board.engine.now();
    for (int i = 0; i < 50; ++i) rig.round();
    EXPECT_EQ(rig.board.engine.now(), halted_at);
    const uint32_t pc = rig.board.iss()->pc();
    c.send("vCont;s");
    EXPECT_THAT(c.reply(rig), ::testing::StartsWith("T05thread:"));
    EXPECT_NE(rig.board.iss()->pc(), pc);
    // One instruction; from a `wait`, up to the interrupt that ends it (a tick at most).
    EXPECT_LT(rig.board.engine.now() - halted_at, rig.board.cycles_ms(2.5));
    EXPECT_TRUE(rig.logged("interrupted by the debugger"));

    // Registers: the running thread's are the CPU's (a0 = r4 written and
    // read back, g carries it at its place); another thread's are its
    // saved frame, not written.
    c.send("P4=78563412");
    EXPECT_EQ(c.reply(rig), "OK");
    EXPECT_EQ(rig.board.iss()->reg(4), 0x12345678u);
    c.send("p4");
    EXPECT_EQ(c.reply(rig), "78563412");
    c.send("g");
    EXPECT_EQ(c.reply(rig).substr(4 * 8, 8), "78563412");
    c.send("qC");
    const std::string running_id = c.reply(rig).substr(2);
    const std::string other = running_id == "1" ? "2" : "1";
    c.send("Hg" + other);
    EXPECT_EQ(c.reply(rig), "OK");
    c.send("P4=00000000");
    EXPECT_EQ(c.reply(rig), "E03");
    c.send("p25");   // pc: where that thread resumes
    const std::string resume = c.reply(rig);
    EXPECT_EQ(resume.size(), 8u);
    EXPECT_NE(resume, "00000000");
    c.send("Hg0");
    EXPECT_EQ(c.reply(rig), "OK");

    // Binary writes with escaped bytes land in RAM as sent; M writes too.
    const ElfFile::Symbol *spare = rig.board.iss()->elf().symbol("kernel_isr_stack");   // its low end stays unused
    ASSERT_NE(spare, nullptr);
    char head[40];
    std::snprintf(head, sizeof head, "X%x,4:", spare->value);
    c.send(std::string(head) + "$#}*");   // framing escapes each of them as 0x7d, byte ^ 0x20
    EXPECT_EQ(c.reply(rig), "OK");
    std::snprintf(head, sizeof head, "m%x,4", spare->value);
    c.send(head);
    EXPECT_EQ(c.reply(rig), gdb::to_hex("$#}*"));
    std::snprintf(head, sizeof head, "M%x,2:a5a5", spare->value);
    c.send(head);
    EXPECT_EQ(c.reply(rig), "OK");
    EXPECT_EQ(rig.board.iss()->read_word(spare->value), 0x2a7da5a5u);
}

// A step that meets a due interrupt enters its handler: the next stop is
// the interrupt vector, never the back end's entry stub.
TEST(GdbStep, AStepIntoADueInterruptStopsAtItsVector) {
    Board b(kDelivered, precise());
    DebugStops stops;
    b.iss()->set_debug_stops(&stops);
    ASSERT_TRUE(stops.add_breakpoint(function_address(b, "Main")));
    b.engine.run_until(b.cycles_ms(100));
    ASSERT_TRUE(b.engine.debug_stopped());
    stops.breakpoints.clear();
    const uint32_t vector = function_address(b, "port_interrupt_vector");
    ASSERT_NE(vector, 0u);
    bool entered = false;
    for (int i = 0; i < 200000 && !entered; ++i) {
        stops.resume_pc = b.iss()->pc();
        stops.step = true;
        b.engine.run_until(b.cycles_ms(1000));
        ASSERT_TRUE(b.engine.debug_stopped());
        ASSERT_EQ(stops.stopped.kind, StopKind::kStep);
        ASSERT_NE(physical_address(b.iss()->pc()), physical_address(IssCpu::kStubBase));
        entered = b.iss()->pc() == vector;
    }
    EXPECT_TRUE(entered);
    EXPECT_GT(b.iss()->stats().interrupts, 0u);
}

// ---------------------------------------------------------------- determinism

struct RunRecord {
    std::vector<std::string> log;
    Cycles end = 0;
    uint32_t pc = 0;
    uint64_t interrupts = 0;
    std::string console;   // what the board sent on port 2, with the cycle of each byte
    int stops = 0;
};

RunRecord record(bool with_stops) {
    Board b(kDelivered, precise());
    DebugStops stops;
    b.serial.far_end(2).send("help\r", b.cycles_ms(120));
    b.serial.far_end(1).send("ping\r", b.cycles_ms(150));
    if (with_stops) {
        b.iss()->set_debug_stops(&stops);
        // The tick, a thread's entry, a RAM word written every tick, a
        // register the console driver reads.
        stops.add_breakpoint(function_address(b, "timer_tick"));
        stops.add_breakpoint(function_address(b, "interrupcionSerieU2"));
        const ElfFile::Symbol *ticks = b.iss()->elf().symbol("_ZN12_GLOBAL__N_15ticksE");
        if (ticks) stops.add_watch({ticks->value, 4, WatchKind::kWrite});
        stops.add_watch({kU2Sta, 4, WatchKind::kAccess});
    }
    RunRecord r;
    const Cycles end = b.cycles_ms(300);
    for (int guard = 0; b.engine.now() < end && guard < 1'000'000; ++guard) {
        b.engine.run_until(end);
        if (!b.engine.debug_stopped()) continue;
        ++r.stops;
        stops.resume_pc = b.iss()->pc();
    }
    for (const LogEntry &e : b.log().entries()) r.log.push_back(b.log().format(e));
    r.end = b.engine.now();
    r.pc = b.iss()->pc();
    r.interrupts = b.iss()->stats().interrupts;
    for (const auto &h : b.serial.far_end(2).heard())
        r.console += std::to_string(h.value) + "@" + std::to_string(h.start) + " ";
    return r;
}

TEST(GdbDeterminism, StopsHitAndResumedChangeNothing) {
    const RunRecord plain = record(false), stopped = record(true);
    EXPECT_GT(stopped.stops, 300);   // ticks (150) twice over, the console's reads
    EXPECT_EQ(plain.stops, 0);
    EXPECT_EQ(stopped.log, plain.log);
    EXPECT_GT(plain.log.size(), 10u);
    EXPECT_EQ(stopped.end, plain.end);
    EXPECT_EQ(stopped.pc, plain.pc);
    // (Instructions executed may differ: idle-loop skipping starts afresh
    // after a stop, and skipping changes nothing the board sees.)
    EXPECT_EQ(stopped.interrupts, plain.interrupts);
    EXPECT_EQ(stopped.console, plain.console);
    EXPECT_GT(plain.console.size(), 100u);
}

// tesmar-sim's part for reverse execution: the live board, replaced when
// ReverseRun hands over a re-executed one; inputs recorded in memory.
struct ReverseRig {
    std::unique_ptr<Board> first = std::make_unique<Board>(kDelivered, precise());
    std::unique_ptr<Replayer> adopted;
    Board *live = first.get();
    Recorder recorder{header_of(*live, kDelivered), true};
    std::unique_ptr<GdbServer> server;
    std::unique_ptr<ReverseRun> reverse;
    ReverseRig() {
        server = std::make_unique<GdbServer>(*live, "127.0.0.1", 0);
        ReverseRun::Hooks h;
        h.live = [this]() -> Board & { return *live; };
        h.adopt = [this](std::unique_ptr<Replayer> r) {
            live = &r->board();
            server->rebind(*live);
            adopted = std::move(r);
            first.reset();
        };
        reverse = std::make_unique<ReverseRun>(recorder, server->stops(), std::move(h));
        server->set_reverse(reverse.get());
        server->hold_until_attached();
        live->power_on();
    }
    GdbServer::Action round() {
        const GdbServer::Action a = server->serve(std::chrono::milliseconds(0));
        if (a == GdbServer::Action::kRun) {
            const Cycles target = reverse->history_slice(live->engine.now() + live->cycles_ms(1));
            if (!reverse->in_history()) recorder.slice(live->engine.now(), target);
            live->engine.run_until(target);
        }
        return a;
    }
};

TEST(GdbReverse, AdvertisedAnsweredAndTheStartOfTheHistorySaid) {
    ReverseRig rig;
    Client c(rig.server->port());
    ASSERT_TRUE(c.connected());
    c.send("qSupported:multiprocess+;swbreak+");
    EXPECT_THAT(c.reply(rig), HasSubstr(";ReverseStep+;ReverseContinue+"));
    const ElfFile::Symbol *f = rig.live->iss()->elf().function("nanosleep");
    ASSERT_NE(f, nullptr);
    char z[32];
    std::snprintf(z, sizeof z, "Z0,%x,4", f->value);   // (the first board and its ELF go with the first bc)
    // At power-on there is nothing before: both say so.
    for (const char *p : {"bs", "bc"}) {
        c.send(p);
        EXPECT_THAT(c.reply(rig), ::testing::StartsWith("T05replaylog:begin;thread:")) << p;
    }
    c.send(z);
    EXPECT_EQ(c.reply(rig), "OK");
    std::string regs[3];
    for (std::string &r : regs) {
        c.send("c");
        std::string stop = c.reply(rig, 200000);
        ASSERT_THAT(stop, ::testing::StartsWith("T05thread:")) << stop;
        c.send("g");
        r = c.reply(rig);
    }
    EXPECT_NE(regs[0], regs[1]);
    // Back to the hit before, with its registers; no replaylog now.
    c.send("bc");
    const std::string back = c.reply(rig);
    EXPECT_THAT(back, ::testing::StartsWith("T05thread:")) << back;
    c.send("g");
    EXPECT_EQ(c.reply(rig), regs[1]);
    c.send("?");
    EXPECT_EQ(c.reply(rig), back);
    // A step back, then on again to the hit after: the same registers.
    c.send("bs");
    EXPECT_THAT(c.reply(rig), ::testing::StartsWith("T05thread:"));
    c.send("g");
    EXPECT_NE(c.reply(rig), regs[1]);
    c.send("c");
    EXPECT_THAT(c.reply(rig, 200000), ::testing::StartsWith("T05thread:"));   // hit 2 again
    c.send("c");
    EXPECT_THAT(c.reply(rig, 200000), ::testing::StartsWith("T05thread:"));
    c.send("g");
    EXPECT_EQ(c.reply(rig), regs[2]);
}

}  // namespace
}  // namespace tesmar::sim
