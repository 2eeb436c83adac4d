// tesmar-sim against clients that read slowly, never read, vanish or crowd
// in: board time goes on, signals end the run with its summary, memory stays
// put, and every modem request is accounted for. Network traffic stays on
// 127.0.0.1; every loop is bounded in count and time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cinttypes>
#include <regex>

#include "host_port.h"
#include "modem_bridge.h"
#include "plc_protocol.h"
#include "program.h"

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace tesmar::test;

namespace {

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A request as tesmar-plc frames it: 2-byte big-endian length, message.
std::string framed(const tesmar::plc::Bytes &message) {
    std::string out = {static_cast<char>(message.size() >> 8), static_cast<char>(message.size())};
    out.append(message.begin(), message.end());
    return out;
}

// Reads what arrives within the time (bounded), up to `want` bytes.
std::string read_for(int fd, size_t want, int ms) {
    std::string got;
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < want && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        char buf[512];
        ssize_t n = read(fd, buf, std::min(sizeof buf, want - got.size()));
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// Reads until `needle` has arrived (bounded), and returns what came.
std::string read_until(int fd, const std::string &needle, int ms) {
    std::string got;
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (got.find(needle) == std::string::npos && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        char buf[512];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// The modem line of the summary, as numbers.
struct ModemCounts {
    uint64_t requests = 0, answered = 0, refused = 0, dropped = 0, undelivered = 0, waiting = 0;
    bool found = false;
};
ModemCounts modem_counts(const std::string &err) {
    ModemCounts c;
    std::smatch m;
    std::regex line(
        "modem: (\\d+) requests from clients, (\\d+) answered, (\\d+) refused, (\\d+) dropped, (\\d+) undelivered, "
        "(\\d+) still waiting");
    if (!std::regex_search(err, m, line)) return c;
    c = {std::stoull(m[1]), std::stoull(m[2]), std::stoull(m[3]), std::stoull(m[4]), std::stoull(m[5]), std::stoull(m[6]),
         true};
    return c;
}

// ---------------------------------------------------------------- port 2 on TCP

// The console answers every byte with a line, so a client that types and
// never reads soon has more coming than its connection holds (what the
// simulator holds for it, its socket buffer and the client's). Board time
// goes on; what cannot be delivered is dropped and counted; the run ends at
// --for, or at SIGTERM, with its summary.
//
// The board takes the client's bytes only as fast as its line carries them,
// so the bytes the client got written measure board time whatever the
// machine's load: SIGTERM comes once the client has written far more than
// every buffer on the way could hold, so the board has answered more than
// its connection holds. The run to --for is long enough for the same.
TEST(SimSlowClient, ClientThatNeverReadsStopsNeitherBoardTimeNorSignals) {
    // Under an emulator (the 32-bit MIPS build) the board runs far slower.
    const bool emulated = !emulator_words().empty();
    constexpr size_t kEnoughTyped = 768 * 1024;
    const struct {
        const char *name;
        std::vector<std::string> options;
        bool stop_by_signal;
    } cases[] = {
        {"run to --for", {"--speed", "max", "--for", "90s"}, false},
        {"stopped by SIGTERM", {"--speed", "max"}, true},
    };
    for (const auto &c : cases) {
        SimProcess sim("--port2", c.options, "delivered");
        ASSERT_TRUE(sim.ready()) << c.name;
        int fd = connect_to(sim.port(), 4096);
        ASSERT_GE(fd, 0);
        // A fixed send buffer: what waits at the client stays small.
        int send_buffer = 16 * 1024;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
        set_nonblocking(fd);
        const std::string typing(256, 'x');
        size_t typed = 0;
        auto deadline = Clock::now() + std::chrono::seconds(emulated ? 300 : 120);
        while (sim.child().running() && Clock::now() < deadline && !(c.stop_by_signal && typed >= kEnoughTyped)) {
            // As much as the connection takes now. The simulator may end
            // (at --for) between two writes: EPIPE.
            for (int k = 0; k < 256; ++k) {
                ssize_t n = send(fd, typing.data(), typing.size(), MSG_NOSIGNAL);
                if (n <= 0) break;
                typed += static_cast<size_t>(n);
            }
            sim.child().pump(10);
        }
        if (c.stop_by_signal) {
            ASSERT_GE(typed, kEnoughTyped) << c.name << ": the board took too few bytes in time";
        }
        Result r = c.stop_by_signal ? sim.child().stop() : sim.child().finish(0);
        close(fd);
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_THAT(r.err, HasSubstr("--- tesmar-sim summary ---")) << c.name;
        EXPECT_THAT(r.err, HasSubstr("bytes from the board dropped: the host did not read them")) << c.name;
        if (!c.stop_by_signal) {
            EXPECT_THAT(r.err, HasSubstr("board time 90.000 s")) << c.name;
        }
        // What the client wrote beyond what reached the board waited in the
        // buffers on the way.
        std::smatch m;
        if (std::regex_search(r.err, m, std::regex("port 2: (\\d+) bytes from the board, (\\d+) bytes to the board")))
            RecordProperty(std::string(c.stop_by_signal ? "sigterm" : "for") + "_typed_not_taken",
                           std::to_string(static_cast<long long>(typed) - std::stoll(m[2])));
        RecordProperty(std::string(c.stop_by_signal ? "sigterm" : "for") + "_typed", std::to_string(typed));
    }
}

// Bytes a client sends faster than the line carries them wait at the
// client, not in the simulator's memory.
TEST(SimSlowClient, FastTypingDoesNotGrowTheSimulator) {
    SimProcess sim("--port2", {"--speed", "max"}, "delivered");
    ASSERT_TRUE(sim.ready());
    int fd = connect_to(sim.port());
    ASSERT_GE(fd, 0);
    set_nonblocking(fd);
    sim.child().pump(300);
    long before = resident_kib(sim.child().pid());
    ASSERT_GT(before, 0);
    const std::string typing(64 * 1024, 'x');
    size_t sent = 0;
    char sink[65536];
    auto deadline = Clock::now() + std::chrono::seconds(15);
    while (sent < 5u * 1024 * 1024 && Clock::now() < deadline) {
        ssize_t n = send(fd, typing.data(), typing.size(), MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<size_t>(n);
        while (read(fd, sink, sizeof sink) > 0) {
        }
        sim.child().pump(5);
    }
    long after = resident_kib(sim.child().pid());
    close(fd);
    Result r = sim.child().stop();
    EXPECT_EQ(r.status, 0) << r.err;
    RecordProperty("sent_bytes", std::to_string(sent));
    // Kept, the typing would grow it by all that was sent; the simulator
    // holds only a port's buffers (OutQueue::kLimit towards the host, a few
    // KiB from it), so it grows by far less than half of it.
    ASSERT_GT(sent, 32 * tesmar::cli::OutQueue::kLimit) << "too little typed to tell";
    EXPECT_LT(after - before, static_cast<long>(sent / 1024 / 2)) << "resident size grew from " << before << " KiB to " << after << " KiB after "
                                         << sent << " bytes were sent";
}

// In real time a host that floods the port gets no more board time than
// one that is quiet: what arrives early waits for its board time. Over a
// 3 s flood board time stays within twice the wall time (generous: real
// time keeps them equal; a board that fell behind is no failure here);
// before, the flood woke the loop early and board time ran at many times
// the wall clock.
TEST(SimRealTime, FloodingClientDoesNotSpeedTheBoardUp) {
    SimProcess sim("--port2", {"--speed", "realtime"}, "delivered");
    ASSERT_TRUE(sim.ready());
    int fd = connect_to(sim.port());
    ASSERT_GE(fd, 0);
    set_nonblocking(fd);
    const std::string typing(4096, 'x');
    char sink[65536];
    auto until = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < until && sim.child().running()) {
        ssize_t n = send(fd, typing.data(), typing.size(), MSG_NOSIGNAL);
        (void)n;
        while (read(fd, sink, sizeof sink) > 0) {
        }
        sim.child().pump(1);
    }
    Result r = sim.child().stop();
    close(fd);
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex("board time ([0-9.]+) (ms|s), wall time ([0-9.]+) (ms|s)")))
        << r.err;
    auto seconds = [](const std::string &value, const std::string &unit) { return std::stod(value) / (unit == "ms" ? 1e3 : 1); };
    const double board = seconds(m[1], m[2]), wall = seconds(m[3], m[4]);
    EXPECT_GT(wall, 2.5);
    EXPECT_LT(board, 2 * wall) << r.err;
    EXPECT_THAT(r.err, ContainsRegex("port 2: [0-9]+ bytes from the board, [1-9][0-9]* bytes to the board"));
}

// A tcp: port has one client at a time, as a line has one far end: a
// second one is told the port is taken and closed; connects and
// disconnects go to the event log; once the first has left, the next is
// served.
TEST(SimTcpPort, SecondClientIsToldThePortIsTaken) {
    SimProcess sim("--port2", {"--speed", "realtime"}, "delivered");
    ASSERT_TRUE(sim.ready());
    // wait_listening's probe connected and left already.
    int first = connect_to(sim.port());
    ASSERT_GE(first, 0);
    sim.child().pump(200);
    int second = connect_to(sim.port());
    ASSERT_GE(second, 0);
    std::string told = read_until(second, "\n", 10000);
    EXPECT_THAT(told, HasSubstr("is taken by another client"));
    close(second);
    // The first is served: what it types is echoed.
    ASSERT_EQ(write(first, "A", 1), 1);
    EXPECT_THAT(read_until(first, "caracter: A", 10000), HasSubstr("caracter: A"));
    close(first);
    sim.child().pump(300);
    int third = connect_to(sim.port());
    ASSERT_GE(third, 0);
    ASSERT_EQ(write(third, "B", 1), 1);
    std::string served = read_until(third, "caracter: B", 10000);
    EXPECT_THAT(served, HasSubstr("caracter: B"));
    EXPECT_THAT(served, Not(HasSubstr("is taken")));
    close(third);
    sim.child().pump(300);
    Result r = sim.child().stop();
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string log = sim.log();
    EXPECT_THAT(log, ContainsRegex("port2 +client 127.0.0.1:[0-9]+ connected"));
    EXPECT_THAT(log, ContainsRegex("port2 +client 127.0.0.1:[0-9]+ disconnected"));
    EXPECT_THAT(log, HasSubstr("a second client was turned away: the port is taken"));
}

// ---------------------------------------------------------------- the modem bridge

// The modem on port 2: the summary counts the bytes on its line; an image
// without the communicator runs, with a warning that nothing will answer.
// tesmar-sim's own lines end in "\n" where no raw terminal is.
TEST(SimModemClients, SummaryCountsPortTwoAndAnImageWithoutCommunicatorWarns) {
    const struct {
        const char *image;
        bool warns;
    } cases[] = {{"communicator", false}, {"delivered", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.image);
        SimProcess sim("--modem", {"--speed", "realtime"}, c.image);
        ASSERT_TRUE(sim.ready());
        Result plc = sim.run_plc({"identify"}, "1");
        EXPECT_EQ(plc.status, c.warns ? 5 : 0) << plc.err;
        Result r = sim.child().stop();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("has no power-line communicator") != std::string::npos, c.warns) << r.err;
        EXPECT_THAT(r.err, ContainsRegex("port 2: [1-9][0-9]* bytes from the board, [1-9][0-9]* bytes to the board"));
        EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
    }
}

// Refusals a client can cause at will do not flood the event log: one line
// at once, then one line a second at most with the count of the rest.
// Refused because the queue is full (on one connection), or because the
// message cannot be carried (each on a connection of its own, then closed).
TEST(SimModemClients, RefusedRequestsAreLoggedOnceASecondWithACount) {
    const std::string zero_length("\0\0", 2);
    const struct {
        const char *name;
        int connections;
        int requests;      // on each connection
        bool zero_length;  // a message of 0 bytes instead of an identify request
        unsigned refused;
    } cases[] = {{"queue full", 1, 50, false, 46}, {"message of 0 bytes", 12, 1, true, 12}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SimProcess sim("--modem", {"--speed", "realtime", "--fault", "modem-silent"});
        ASSERT_TRUE(sim.ready());
        // All sent at once, so that the refusals fall within a second even on
        // a slow build (12 connections: fewer than the bridge's listen
        // backlog, 16, so none waits for a retried connect).
        std::vector<int> fds;
        for (int k = 0; k < c.connections; ++k) {
            int fd = connect_to(sim.port());
            ASSERT_GE(fd, 0);
            std::string burst;
            for (int i = 0; i < c.requests; ++i)
                burst += c.zero_length ? zero_length : framed(tesmar::plc::identify_request(static_cast<uint16_t>(i)));
            ASSERT_EQ(write(fd, burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
            fds.push_back(fd);
        }
        // Each refused request gets its notice.
        std::string refusals;
        for (unsigned i = 0; i < (c.zero_length ? 1u : c.refused); ++i) refusals += std::string("\0\0\1", 3);
        for (int fd : fds) {
            EXPECT_EQ(read_for(fd, refusals.size(), 5000), refusals);
            close(fd);
        }
        sim.child().pump(1500);
        Result r = sim.child().stop();
        ModemCounts counts = modem_counts(r.err);
        ASSERT_TRUE(counts.found) << r.err;
        EXPECT_EQ(counts.refused, c.refused);
        const std::string log = sim.log();
        size_t lines = 0;
        for (size_t at = 0; (at = log.find("refused", at)) != std::string::npos; ++at) ++lines;
        EXPECT_EQ(lines, 2u) << log;   // the first, and the count of the rest
        EXPECT_THAT(log, HasSubstr(std::to_string(c.refused - 1) +
                                   " more requests refused within a second, not logged one by one"));
    }
}

// Clients that sent a request and left take their requests with them: the
// next client is served at once.
TEST(SimModemClients, RequestsOfClientsThatLeftAreDropped) {
    SimProcess sim("--modem", {"--speed", "realtime"});
    ASSERT_TRUE(sim.ready());
    const std::string request = framed(tesmar::plc::identify_request(0x1111));
    constexpr uint64_t kLeaving = 100;   // clients that send a request and leave
    for (uint64_t i = 0; i < kLeaving; ++i) {
        int fd = connect_to(sim.port());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
        close(fd);
    }
    sim.child().pump(300);
    Result plc = sim.run_plc({"identify"}, "5");
    EXPECT_EQ(plc.status, 0) << plc.err;
    EXPECT_EQ(plc.out, "device 4: Bravial V1.00\n");
    Result r = sim.child().stop();
    ModemCounts c = modem_counts(r.err);
    ASSERT_TRUE(c.found) << r.err;
    EXPECT_EQ(c.requests, kLeaving + 1);
    EXPECT_EQ(c.answered + c.refused + c.dropped + c.undelivered + c.waiting, c.requests) << r.err;
    // Only tesmar-plc's request is answered. The others end withdrawn while
    // they waited (dropped), refused while the queue was full (it holds
    // ModemBridge::kQueued), or undelivered when on the air as their client
    // left: one request is on the air at a time, none before the board's
    // receiver runs (0.5 s of board time, long after they left), so at
    // most one.
    EXPECT_EQ(c.answered, 1u) << r.err;
    EXPECT_EQ(c.dropped + c.refused + c.undelivered, kLeaving) << r.err;
    EXPECT_LE(c.refused, kLeaving - tesmar::cli::ModemBridge::kQueued) << r.err;
    EXPECT_LE(c.undelivered, 1u) << r.err;
}

// With a silent modem nothing is ever answered: connections of clients that
// gave up are closed at once (no CLOSE-WAIT pile), a client still waiting
// gets the "no answer" notice, and the queue refuses what it cannot hold.
TEST(SimModemClients, SilentBoardReleasesClientsAndTheQueueHasBounds) {
    SimProcess sim("--modem", {"--speed", "realtime", "--fault", "modem-silent"});
    ASSERT_TRUE(sim.ready());
    const std::string request = framed(tesmar::plc::identify_request(0x2222));

    // 30 clients time out and leave, as tesmar-plc does.
    std::vector<int> gave_up;
    for (int i = 0; i < 30; ++i) {
        int fd = connect_to(sim.port());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
        gave_up.push_back(fd);
    }
    sim.child().pump(200);
    for (int fd : gave_up) close(fd);
    sim.child().pump(500);
    EXPECT_LE(open_sockets(sim.child().pid()), 1) << "connections left open";

    // One client asks five times at once: its fifth is refused.
    int eager = connect_to(sim.port());
    ASSERT_GE(eager, 0);
    std::string five;
    for (int i = 0; i < 5; ++i) five += request;
    ASSERT_EQ(write(eager, five.data(), five.size()), static_cast<ssize_t>(five.size()));
    EXPECT_EQ(read_for(eager, 3, 3000), std::string("\0\0\1", 3));

    // Its first request goes on the air; with no answer it gets the notice.
    EXPECT_EQ(read_for(eager, 3, 12000), std::string("\0\0\2", 3));
    close(eager);

    // 70 clients with one request each: the queue holds 64.
    std::vector<int> crowd;
    for (int i = 0; i < 70; ++i) {
        int fd = connect_to(sim.port());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
        crowd.push_back(fd);
        sim.child().pump(5);
    }
    int refused = 0;
    for (int fd : crowd)
        if (read_for(fd, 3, 100) == std::string("\0\0\1", 3)) ++refused;
    // The eager client's second request is still on the air: 63 places.
    EXPECT_EQ(refused, 7);
    for (int fd : crowd) close(fd);

    Result r = sim.child().stop();
    ModemCounts c = modem_counts(r.err);
    ASSERT_TRUE(c.found) << r.err;
    EXPECT_EQ(c.requests, 30u + 5u + 70u);
    EXPECT_EQ(c.refused, 1u + 7u);
    EXPECT_EQ(c.answered, 0u);
    EXPECT_EQ(c.answered + c.refused + c.dropped + c.undelivered + c.waiting, c.requests) << r.err;
}

// A client that floods requests and never reads is cut off; the others
// are served meanwhile.
TEST(SimModemClients, ClientThatNeverReadsIsCutOffOthersAreServed) {
    SimProcess sim("--modem", {"--speed", "realtime"});
    ASSERT_TRUE(sim.ready());
    int flood = connect_to(sim.port(), 4096);
    ASSERT_GE(flood, 0);
    set_nonblocking(flood);
    std::string burst;
    for (int i = 0; i < 1000; ++i) burst += framed(tesmar::plc::identify_request(static_cast<uint16_t>(i)));
    bool cut_off = false;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!cut_off && Clock::now() < deadline) {
        ssize_t n = send(flood, burst.data(), burst.size(), MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) cut_off = true;
        sim.child().pump(10);
    }
    EXPECT_TRUE(cut_off) << "the flooding client was never disconnected";
    close(flood);
    Result plc = sim.run_plc({"identify"}, "5");
    EXPECT_EQ(plc.status, 0) << plc.err;
    Result r = sim.child().stop();
    EXPECT_EQ(r.status, 0);
    ModemCounts c = modem_counts(r.err);
    ASSERT_TRUE(c.found) << r.err;
    EXPECT_EQ(c.answered + c.refused + c.dropped + c.undelivered + c.waiting, c.requests) << r.err;
}

}  // namespace
