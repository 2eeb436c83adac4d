// The programs together: tesmar-sim runs the communicator image with the
// modem model on port 2, and tesmar-plc reads and writes its registers over
// TCP. Every wait is bounded; the simulator is stopped at the end of each test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <regex>
#include <thread>
#include <vector>

#include "../board/backends.h"
#include "board_serial.h"
#include "devices/plc_modem.h"
#include "protocol/host_frame.h"
#include "program.h"

using ::testing::HasSubstr;
using namespace tesmar::test;
namespace host_frame = tesmar::host_frame;

namespace {

std::string temp_path(const std::string &name) {
    const char *dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/tesmar-e2e-" + std::to_string(getpid()) + "-" + name;
}

// tesmar-sim with the communicator image, listening on a free TCP port.
class Simulator {
public:
    // `port_option`: "--modem" or "--port2".
    explicit Simulator(const std::string &port_option, std::vector<std::string> extra = {},
                       const std::string &image = "communicator") {
        eeprom_ = temp_path("eeprom.bin");
        log_ = temp_path("log.txt");
        std::remove(eeprom_.c_str());
        for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
            port_ = free_port();
            std::vector<std::string> args = {TESMAR_SIM, "--image", image, port_option,
                                             "tcp:" + std::to_string(port_), "--port1", "none", "--eeprom", eeprom_,
                                             "--log", log_};
            args.insert(args.end(), extra.begin(), extra.end());
            child_ = std::make_unique<Child>(args);
            ready_ = wait_listening(*child_, port_);
            if (!ready_) child_->stop();
        }
    }
    ~Simulator() {
        if (child_) child_->stop();
        std::remove(eeprom_.c_str());
        std::remove(log_.c_str());
    }
    bool ready() const { return ready_; }
    int port() const { return port_; }
    Result stop() { return child_->stop(); }
    std::string log() const {
        std::ifstream f(log_);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // tesmar-plc against this simulator.
    std::vector<std::string> plc(std::vector<std::string> args, const char *timeout_s = "5") const {
        std::vector<std::string> full = {TESMAR_PLC, "--port", std::to_string(port_), "--timeout", timeout_s};
        full.insert(full.end(), args.begin(), args.end());
        return full;
    }
    Result run_plc(std::vector<std::string> args, const char *timeout_s = "5") const {
        return Child(plc(std::move(args), timeout_s)).finish(15000);
    }

private:
    std::unique_ptr<Child> child_;
    std::string eeprom_, log_;
    int port_ = 0;
    bool ready_ = false;
};

struct PlcCase {
    std::vector<std::string> args;
    int status;
    std::string out;
};

// On the native build and on the chip image.
class ModemCliImage : public ::testing::TestWithParam<tesmar::sim::Backend> {};

TEST_P(ModemCliImage, ClientReadsAndWritesRegistersThroughTheSimulator) {
    std::vector<std::string> extra = {"--speed", "realtime"};
    if (GetParam().is_chip()) extra.insert(extra.end(), {"--reset-seed", std::to_string(GetParam().chip.reset_seed)});
    if (GetParam().chip.precise) extra.push_back("--precise-interrupts");
    Simulator sim("--modem", extra, GetParam().image);
    ASSERT_TRUE(sim.ready());
    const PlcCase cases[] = {
        {{"identify"}, 0, "device 4: Bravial V1.00\n"},
        {{"write-words", "8", "100", "200", "65535"}, 0, "device 4: written\n"},
        {{"read-words", "8", "3"}, 0, "word   8 =   100 (0x0064)\nword   9 =   200 (0x00C8)\nword  10 = 65535 (0xFFFF)\n"},
        {{"write-bits", "2", "1", "0", "1"}, 0, "device 4: written\n"},
        {{"read-bits", "2", "3"}, 0, "bit   2 = 1\nbit   3 = 0\nbit   4 = 1\n"},
        {{"read-words", "0", "43"}, 1, ""},
    };
    for (const PlcCase &c : cases) {
        Result r = sim.run_plc(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.args[0];
    }
    Result last = sim.run_plc({"read-words", "0", "43"});
    EXPECT_THAT(last.err, HasSubstr("out of range"));
    Result s = sim.stop();
    EXPECT_EQ(s.status, 0);
    EXPECT_THAT(s.err, HasSubstr("modem: 7 requests from clients, 7 answered"));
}

// Board time in seconds at the start of a log line.
double line_time(const std::string &line) { return std::strtod(line.c_str(), nullptr); }

TEST(ModemCli, ConcurrentClientsQueueAndEachGetsItsOwnAnswer) {
    Simulator sim("--modem", {"--speed", "realtime"});
    ASSERT_TRUE(sim.ready());
    ASSERT_EQ(sim.run_plc({"write-words", "20", "1111", "2222", "3333"}).status, 0);
    Child a(sim.plc({"read-words", "20", "1"})), b(sim.plc({"read-words", "21", "1"})),
        c(sim.plc({"read-words", "22", "1"}));
    Result ra = a.finish(15000), rb = b.finish(15000), rc = c.finish(15000);
    EXPECT_EQ(ra.out, "word  20 =  1111 (0x0457)\n") << ra.err;
    EXPECT_EQ(rb.out, "word  21 =  2222 (0x08AE)\n") << rb.err;
    EXPECT_EQ(rc.out, "word  22 =  3333 (0x0D05)\n") << rc.err;
    sim.stop();

    // On the line: a data frame goes to the board only after the report
    // that freed the board's channel from the previous answer has ended
    // (its bytes at port 2's 10 bits a character) and the modem's pause
    // after a releasing frame (which covers the board's 50 ms). The log
    // times each frame's start to the nanosecond; converting between
    // nanoseconds and the board's clock cycles loses under 3 cycles.
    const tesmar::sim::PlcModem modem_defaults{{}};
    const double report_on_line_s = host_frame::kReportSize * 10 / tesmar::sim::kPort2Baud;
    const double rounding_s = 3 / 80e6;
    const double least_gap_s = report_on_line_s + modem_defaults.pause_after_release_ns / 1e9 - rounding_s;
    std::istringstream log(sim.log());
    std::vector<std::pair<char, double>> frames;
    for (std::string line; std::getline(log, line);) {
        if (line.find("to the board: data frame") != std::string::npos) frames.push_back({'D', line_time(line)});
        if (line.find("to the board: report") != std::string::npos) frames.push_back({'R', line_time(line)});
    }
    ASSERT_GE(frames.size(), 7u);   // the last report may come after the simulator stopped
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].first, i % 2 ? 'R' : 'D') << "frame " << i;
        if (i % 2 == 0 && i > 0) {
            EXPECT_GE(frames[i].second - frames[i - 1].second, least_gap_s) << "frame " << i;
        }
    }
}

TEST(ModemCli, ErrorReportsAreCountedByTheBoard) {
    Simulator sim("--modem", {"--speed", "realtime", "--fault", "modem-errors"});
    ASSERT_TRUE(sim.ready());
    EXPECT_EQ(sim.run_plc({"identify"}).status, 0);
    EXPECT_EQ(sim.run_plc({"identify"}).status, 0);
    // Word 5 counts the modem's error reports: one per answer so far.
    EXPECT_EQ(sim.run_plc({"read-words", "5", "1"}).out, "word   5 =     2 (0x0002)\n");
}

TEST(ModemCli, CorruptFramesGoUnanswered) {
    Simulator sim("--modem", {"--speed", "max", "--fault", "modem-corrupt"});
    ASSERT_TRUE(sim.ready());
    Result r = sim.run_plc({"identify"}, "1");
    EXPECT_EQ(r.status, 5);   // timed out
    // The bridge tells: the board did not answer (5 s of board time at full speed).
    EXPECT_THAT(r.err, HasSubstr("no answer"));
}

TEST(ModemCli, RawHostFramesOverTcpOnPortTwo) {
    Simulator sim("--port2", {"--speed", "realtime"});
    ASSERT_TRUE(sim.ready());
    int fd = connect_to(sim.port());
    ASSERT_GE(fd, 0);
    // The simulator takes the connection once the probe's has closed, and
    // the board hears nothing before its receiver runs: the frame is sent
    // again every half second until the answer starts.
    tesmar::sim::Bytes request = host_frame::data_frame({4, 0, 0, 0, 0, 2, 6, 1}, 0x1234);
    std::vector<uint8_t> got;
    auto deadline = Clock::now() + std::chrono::seconds(5);
    auto resend = Clock::now();
    while (got.size() < 27 && Clock::now() < deadline) {
        if (got.empty() && Clock::now() >= resend) {
            ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
            resend = Clock::now() + std::chrono::milliseconds(500);
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        uint8_t buf[256];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.insert(got.end(), buf, buf + n);
    }
    got.resize(std::min<size_t>(got.size(), 27));
    close(fd);
    // Answer frame: header, reply field, read-words answer of word 6 (the
    // link-alive value, 255), checksum.
    std::vector<uint8_t> expected = {0xCA, 0x17, 0x00, 0x00, 0x60, 0x01, 0x00, 0x01, 0x00, 0x07, 0x00, 0x00, 0x00,
                                     0x00, 0x12, 0x34, 0x84, 0x00, 0x04, 0x00, 0x00, 0x04, 0x06, 0x01, 0x00, 0xFF};
    uint8_t sum = 0;
    for (size_t i = 1; i < expected.size(); ++i) sum = static_cast<uint8_t>(sum + expected[i]);
    expected.push_back(sum);
    EXPECT_EQ(got, expected);
}

TEST(ModemCli, BadModemOptionsAreRefused) {
    const std::vector<std::vector<std::string>> bad = {
        {TESMAR_SIM, "--modem", "tcp:40001", "--port2", "tcp:40002"},
        {TESMAR_SIM, "--modem", "stdio"},
        {TESMAR_SIM, "--fault", "modem-silent"},
        {TESMAR_SIM, "--modem", "tcp:40001", "--send", "2@1s:x"},
    };
    for (const auto &args : bad) {
        Result r = Child(args).finish(10000);
        EXPECT_EQ(r.status, 2) << args[1] << " " << args[2];
        EXPECT_THAT(r.err, HasSubstr("tesmar-sim: ")) << args[1];
    }
}

}  // namespace

// A TCP port another program holds: the simulator stops before running and
// says which of its connections could not listen.
TEST(ModemCli, PortInUseIsRefusedNamingTheConnection) {
    HeldPort held;
    ASSERT_NE(held.port(), 0);
    const std::string tcp = "tcp:" + std::to_string(held.port());
    const std::string where = "cannot listen on 127.0.0.1:" + std::to_string(held.port());
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{TESMAR_SIM, "--port1", tcp, "--port2", "none", "--for", "1s"}, "tesmar-sim: port 1: " + where},
        {{TESMAR_SIM, "--port1", "none", "--port2", tcp, "--for", "1s"}, "tesmar-sim: port 2: " + where},
        {{TESMAR_SIM, "--image", "communicator", "--port1", "none", "--modem", tcp, "--for", "1s"},
         "tesmar-sim: modem: " + where},
    };
    for (const auto &c : cases) {
        Result r = Child(c.args).finish(10000);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_THAT(r.err, HasSubstr(c.message));
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, ModemCliImage,
                         ::testing::ValuesIn(tesmar::sim::backends_for("communicator", TESMAR_CHIP_COMMUNICATOR)),
                         tesmar::sim::backend_name);

// ---------------------------------------------------------------- tesmar-plc

namespace {

int count_lines(const std::string &s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

std::vector<std::string> lines_of(const std::string &s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// A stand-in for the modem bridge on 127.0.0.1 or ::1, for what the
// simulator never does: it takes one connection, reads one request, and then
// answers it as `reply` says (from the request's bytes), or closes.
class FakeBridge {
public:
    FakeBridge(bool ipv6, std::function<std::vector<uint8_t>(const std::vector<uint8_t> &)> reply)
        : reply_(std::move(reply)) {
        fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        if (ipv6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return;
            socklen_t len = sizeof a;
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
            port_ = ntohs(a.sin6_port);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return;
            socklen_t len = sizeof a;
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
            port_ = ntohs(a.sin_port);
        }
        listen(fd_, 1);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeBridge() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    // True once the reply has been written.
    bool replied() const { return replied_; }
    // What the client sent after its request, once it has left (or the
    // bridge gave up waiting).
    std::vector<uint8_t> sent_after_request() {
        if (thread_.joinable()) thread_.join();
        return after_;
    }

private:
    void serve() {
        auto deadline = Clock::now() + std::chrono::seconds(10);
        int c = -1;
        while (c < 0 && !stop_ && Clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) c = accept(fd_, nullptr, nullptr);
        }
        if (c < 0) return;
        std::vector<uint8_t> in;
        while (!stop_ && Clock::now() < deadline) {
            if (in.size() >= 2 && in.size() >= 2u + (in[0] << 8 | in[1])) break;
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            uint8_t buf[256];
            ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0) break;
            in.insert(in.end(), buf, buf + n);
        }
        if (in.size() >= 2) {
            size_t request_end = 2u + (in[0] << 8 | in[1]);
            if (in.size() > request_end) after_.assign(in.begin() + static_cast<long>(request_end), in.end());
            in.resize(std::min(in.size(), request_end));
            std::vector<uint8_t> out = reply_(std::vector<uint8_t>(in.begin() + 2, in.end()));
            if (!out.empty()) {
                ssize_t n = write(c, out.data(), out.size());
                (void)n;
                replied_ = true;
                // Stay until the client leaves (or the time is up).
                while (!stop_ && Clock::now() < deadline) {
                    pollfd p{c, POLLIN, 0};
                    uint8_t b;
                    if (poll(&p, 1, 50) <= 0) continue;
                    if (read(c, &b, 1) <= 0) break;
                    after_.push_back(b);
                }
            }
        }
        close(c);
    }
    std::function<std::vector<uint8_t>(const std::vector<uint8_t> &)> reply_;
    int fd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false}, replied_{false};
    std::vector<uint8_t> after_;
    std::thread thread_;
};

std::vector<uint8_t> framed(const std::vector<uint8_t> &m) {
    std::vector<uint8_t> out;
    out.reserve(2 + m.size());
    out.push_back(static_cast<uint8_t>(m.size() >> 8));
    out.push_back(static_cast<uint8_t>(m.size()));
    for (uint8_t b : m) out.push_back(b);
    return out;
}

std::vector<std::string> plc_args(const std::string &host, int port, std::vector<std::string> args) {
    std::vector<std::string> full = {TESMAR_PLC, "-H", host, "-p", std::to_string(port), "-t", "3"};
    full.insert(full.end(), args.begin(), args.end());
    return full;
}

Result plc_at(const std::string &host, int port, std::vector<std::string> args, const ChildOptions &options = {}) {
    return Child(plc_args(host, port, std::move(args)), options).finish(15000);
}

// The identify answer to request `q`, length-prefixed as the bridge sends it.
std::vector<uint8_t> identity_for(const std::vector<uint8_t> &q) {
    std::vector<uint8_t> m = {0x80, 0x00, 0x04, q[3], q[4], 13};
    for (char ch : std::string("Bravial V1.00")) m.push_back(static_cast<uint8_t>(ch));
    return framed(m);
}

}  // namespace

TEST(PlcCli, PollsContinuouslyInCsvAndJsonUntilInterrupted) {
    Simulator sim("--modem", {"--speed", "realtime"});
    ASSERT_TRUE(sim.ready());
    ASSERT_EQ(sim.run_plc({"write-words", "8", "1234", "0x10"}).status, 0);

    // CSV with wall-clock stamps, until Ctrl-C.
    Child csv(sim.plc({"read-words", "6-9", "--format", "csv", "--continuous", "--interval", "0.3"}));
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (count_lines(csv.out_so_far(50)) < 4 && Clock::now() < deadline) {
    }
    csv.interrupt();
    Result r = csv.finish(5000);
    EXPECT_EQ(r.status, 130) << r.err;   // ended by SIGINT, every row whole
    std::vector<std::string> rows = lines_of(r.out);
    ASSERT_GE(rows.size(), 4u) << r.out;
    EXPECT_EQ(rows[0], "time,word 6,word 7,word 8,word 9");
    const std::regex row(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z,255,\d+,1234,16)");
    for (size_t i = 1; i < rows.size(); ++i) EXPECT_TRUE(std::regex_match(rows[i], row)) << rows[i];

    // JSON lines stamped with the board's own time of day, a given count.
    Result j = sim.run_plc({"read-words", "8-9,6", "-f", "json", "--stamp", "board", "-c", "3", "-i", "0.2"});
    EXPECT_EQ(j.status, 0) << j.err;
    std::vector<std::string> objects = lines_of(j.out);
    ASSERT_EQ(objects.size(), 3u) << j.out;
    const std::regex object(R"(\{"time":"\d\d:\d\d:\d\d","device":4,"words":\{"8":1234,"9":16,"6":255\}\})");
    for (const std::string &o : objects) EXPECT_TRUE(std::regex_match(o, object)) << o;

    // Values only, no stamp.
    Result v = sim.run_plc({"read-bits", "2-4", "-f", "values", "-c", "2", "-i", "0.1"});
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(v.out, "0 0 0\n0 0 0\n");

    // Text and values carry a stamp when one is asked for.
    const struct {
        std::vector<std::string> args;
        const char *pattern;
    } stamped[] = {
        {{"read-words", "8", "1", "-f", "text", "--stamp", "board"}, R"(time \d\d:\d\d:\d\d\nword   8 =  1234 \(0x04D2\)\n)"},
        {{"read-words", "8", "1", "-f", "values", "--stamp", "board", "-c", "2", "-i", "0.1"},
         R"(\d\d:\d\d:\d\d 1234\n\d\d:\d\d:\d\d 1234\n)"},
        {{"identify", "--stamp", "wall"}, R"(time \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\ndevice 4: Bravial V1.00\n)"},
    };
    for (const auto &c : stamped) {
        Result t = sim.run_plc(c.args);
        EXPECT_EQ(t.status, 0) << t.err;
        EXPECT_TRUE(std::regex_match(t.out, std::regex(c.pattern))) << t.out;
    }
    sim.stop();
    EXPECT_THAT(sim.log(), ::testing::Not(HasSubstr("malformed")));
}

TEST(PlcCli, ExitStatusTellsUsageTransportAndDeviceErrorsApart) {
    Simulator sim("--modem", {"--speed", "realtime"});
    ASSERT_TRUE(sim.ready());
    std::vector<std::string> too_many = {"write-words", "8"};
    for (int i = 0; i < 47; ++i) too_many.push_back("1");
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"read-words", "0", "43"}, 1, "device 4 answered error 2: out of range"},
        {{"write-words", "41", "1", "2"}, 1, "out of range"},   // words 41 and 42: the table ends at 41
        {{"--format", "xml", "identify"}, 2, "--format 'xml'"},
        {{"read-words", "08x", "1"}, 2, "START '08x'"},
        {too_many, 2, "write-words: 47 values do not fit a frame: at most 46"},
        {{"send", "zz"}, 2, "not a hex digit"},
    };
    for (const auto &c : cases) {
        Result r = sim.run_plc(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.err)) << c.args[0];
        EXPECT_EQ(r.out, "") << c.args[0];
    }
    // Wrong use is refused before any connection is tried.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } usage[] = {
        {{"--port", "70000", "identify"}, "--port '70000' must be a number from 1 to 65535"},
        {{"--port", "0x", "identify"}, "--port '0x'"},
        {{"--timeout", "nan", "identify"}, "--timeout 'nan'"},
        {{"--timeout", "-1", "identify"}, "--timeout '-1'"},
        {{"--count", "0", "identify"}, "--count '0'"},
        {{"--bogus", "identify"}, "--bogus"},
        {{"read-words"}, "REGISTERS"},
        {{"frobnicate"}, "A subcommand is required"},
    };
    for (const auto &c : usage) {
        std::vector<std::string> args = {TESMAR_PLC};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = Child(args).finish(10000);
        EXPECT_EQ(r.status, 2) << c.args[0] << " " << c.args.back() << ": " << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.err)) << c.args[0];
        EXPECT_EQ(r.out, "") << c.args[0];
    }
    // 010 is ten, not eight.
    EXPECT_EQ(sim.run_plc({"read-words", "010", "1"}).out, "word  10 =     0 (0x0000)\n");
    // send prints the answer without --hex.
    Result s = sim.run_plc({"send", "00 00 00 12 34 00"});
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(s.out, "answer: 80 00 04 12 34 0D 42 72 61 76 69 61 6C 20 56 31 2E 30 30\n");
    Result e = sim.run_plc({"send", "09 00 00 00 00 00"});
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.out, "answer: C9 00 04 00 00 01 01\n");
    // A host name.
    EXPECT_EQ(plc_at("localhost", sim.port(), {"identify"}).out, "device 4: Bravial V1.00\n");
    int port = sim.port();
    sim.stop();
    // Nobody listening any more: no connection.
    Result refused = plc_at("127.0.0.1", port, {"identify"});
    EXPECT_EQ(refused.status, 3);
    EXPECT_THAT(refused.err, HasSubstr("Connection refused"));
    EXPECT_EQ(plc_at("no-such-host.invalid", port, {"identify"}).status, 3);
}

TEST(PlcCli, NoAnswerTimesOutAfterTheRetries) {
    Simulator sim("--modem", {"--speed", "realtime", "--fault", "modem-silent"});
    ASSERT_TRUE(sim.ready());
    auto start = Clock::now();
    Result r = sim.run_plc({"identify", "--retries", "2"}, "0.3");
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(r.status, 5);
    EXPECT_THAT(r.err, HasSubstr("no answer within 0.3 s (3 attempts)"));
    EXPECT_GE(took, 0.9);
}

TEST(PlcCli, ClosedConnectionsAndMismatchedAnswers) {
    const struct {
        const char *name;
        bool ipv6;
        std::function<std::vector<uint8_t>(const std::vector<uint8_t> &)> reply;
        std::vector<std::string> args;
        int status;
        std::string out, err;
        const char *host = nullptr;   // else 127.0.0.1 or ::1
    } cases[] = {
        {"ClosedWithoutAnswer", false, [](const std::vector<uint8_t> &) { return std::vector<uint8_t>{}; },
         {"identify"}, 4, "", "the connection was closed"},
        // The bridge's notices instead of an answer.
        {"NoticeQueueFull", false, [](const std::vector<uint8_t> &) { return std::vector<uint8_t>{0, 0, 1}; },
         {"identify"}, 3, "", "the modem bridge refused the request: its queue is full"},
        {"NoticeNoAnswer", false, [](const std::vector<uint8_t> &) { return std::vector<uint8_t>{0, 0, 2}; },
         {"identify"}, 5, "", "no answer: the board did not answer the request"},
        // Asked for word 5, the answer names word 30: an error, not a value.
        {"AnswerForAnotherRegister", false,
         [](const std::vector<uint8_t> &q) { return framed({0x84, 0x00, 0x04, q[3], q[4], 4, 30, 1, 0x12, 0x34}); },
         {"read-words", "5", "1"}, 6, "", "answer for registers from 30, asked from 5"},
        {"AnswerWithAnotherCount", false,
         [](const std::vector<uint8_t> &q) { return framed({0x84, 0x00, 0x04, q[3], q[4], 6, 5, 2, 0, 1, 0, 2}); },
         {"read-words", "5", "1"}, 6, "", "answer with 2 registers, asked 1"},
        {"AnswerToAnotherCommand", false,
         [](const std::vector<uint8_t> &q) { return framed({0x82, 0x00, 0x04, q[3], q[4], 3, 5, 1, 1}); },
         {"read-words", "5", "1"}, 6, "", "answer to command 2, asked command 4"},
        // A stale answer (another tag) is skipped; the right one counts. Over IPv6.
        {"StaleAnswerSkippedOverIpv6", true,
         [](const std::vector<uint8_t> &q) {
             std::vector<uint8_t> out = framed({0x84, 0x00, 0x04, static_cast<uint8_t>(q[3] ^ 0xFF), q[4], 4, 5, 1, 0, 9});
             std::vector<uint8_t> good = framed({0x84, 0x00, 0x04, q[3], q[4], 4, 5, 1, 0x12, 0x34});
             out.insert(out.end(), good.begin(), good.end());
             return out;
         },
         {"read-words", "5", "1"}, 0, "word   5 =  4660 (0x1234)\n", ""},
        // An IPv6 address in brackets, as in URLs.
        {"BracketedIpv6", true, identity_for, {"identify"}, 0, "device 4: Bravial V1.00\n", "", "[::1]"},
        // A length prefix no answer can have is a bad answer at once, not a
        // wait for bytes that will never make an answer (the time-out is 3 s).
        {"LengthPrefixBeyondAnyAnswer", false, [](const std::vector<uint8_t> &) { return std::vector<uint8_t>{0xFF, 0xFF, 0x84}; },
         {"identify"}, 6, "", "a length prefix of 65535 bytes: an answer has 6 to 111"},
        {"LengthPrefixOneMoreThanTheLongestAnswer", false,
         [](const std::vector<uint8_t> &) { return std::vector<uint8_t>{0x00, 112, 0x80}; }, {"identify"}, 6, "",
         "a length prefix of 112 bytes"},
        {"LengthPrefixShorterThanAHeader", false,
         [](const std::vector<uint8_t> &q) { return framed({0x84, 0x00, 0x04, q[3], q[4]}); }, {"read-words", "5", "1"},
         6, "", "a length prefix of 5 bytes"},
    };
    for (const auto &c : cases) {
        FakeBridge bridge(c.ipv6, c.reply);
        ASSERT_GT(bridge.port(), 0) << c.name;
        Result r = plc_at(c.host ? c.host : c.ipv6 ? "::1" : "127.0.0.1", bridge.port(), c.args);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_THAT(r.err, HasSubstr(c.err)) << c.name;
    }
}

// Ctrl-C while a poll waits for an answer: nothing of that poll is printed
// (the first of its two requests was answered), and the status says the
// program was interrupted, answered or not.
TEST(PlcCli, InterruptedPollPrintsNothingHalfAndSaysSo) {
    const struct {
        const char *name;
        std::function<std::vector<uint8_t>(const std::vector<uint8_t> &)> reply;
        std::vector<std::string> args;
    } cases[] = {
        // Word 5 is answered; the request for word 9 never is.
        {"SecondRequestOfAPollUnanswered",
         [](const std::vector<uint8_t> &q) { return framed({0x84, 0x00, 0x04, q[3], q[4], 4, 5, 1, 0x12, 0x34}); },
         {"read-words", "5,9"}},
        // Only an answer to some other request comes: nothing was answered.
        {"NothingAnswered",
         [](const std::vector<uint8_t> &q) { return identity_for({0, 0, 0, static_cast<uint8_t>(q[3] ^ 0xFF), q[4]}); },
         {"identify"}},
    };
    for (const auto &c : cases) {
        FakeBridge bridge(false, c.reply);
        ASSERT_GT(bridge.port(), 0) << c.name;
        Child plc(plc_args("127.0.0.1", bridge.port(), c.args));
        auto deadline = Clock::now() + std::chrono::seconds(5);
        while (!bridge.replied() && Clock::now() < deadline) plc.pump(20);
        ASSERT_TRUE(bridge.replied()) << c.name;
        plc.pump(200);   // the client has the reply and waits on
        plc.interrupt();
        Result r = plc.finish(5000);
        EXPECT_EQ(r.status, 130) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.name;
    }
}

// Output that can no longer be written ends the program with status 7: a
// full disk at once, and a reader that went away (as `| head -2` does) even
// while polling for ever.
TEST(PlcCli, StopsWhenItsOutputIsGone) {
    {
        FakeBridge bridge(false, identity_for);
        ASSERT_GT(bridge.port(), 0);
        int full = open("/dev/full", O_WRONLY);
        ASSERT_GE(full, 0);
        ChildOptions to_full;
        to_full.stdout_fd = full;
        Result r = plc_at("127.0.0.1", bridge.port(), {"identify"}, to_full);
        close(full);
        EXPECT_EQ(r.status, 7) << r.err;
        EXPECT_THAT(r.err, HasSubstr("cannot write the output: No space left on device"));
    }
    Simulator sim("--modem", {"--speed", "realtime"});
    ASSERT_TRUE(sim.ready());
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    ChildOptions to_pipe;
    to_pipe.stdout_fd = pipe_fds[1];
    Child plc(sim.plc({"read-words", "8", "1", "-f", "values", "-C", "-i", "0.05"}), to_pipe);
    close(pipe_fds[1]);
    std::string got;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (count_lines(got) < 2 && Clock::now() < deadline) {
        pollfd p{pipe_fds[0], POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char buf[256];
        ssize_t n = read(pipe_fds[0], buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    close(pipe_fds[0]);   // the reader has what it wanted and goes
    ASSERT_GE(count_lines(got), 2) << got;
    Result r = plc.finish(10000);
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_THAT(r.err, HasSubstr("cannot write the output: Broken pipe"));
}

// Started with standard descriptors closed, the program writes nothing of
// its output or its messages into the connection, which would otherwise
// get the lowest free descriptor.
TEST(PlcCli, ClosedStandardDescriptorsNeverReachTheConnection) {
    const struct {
        const char *name;
        std::vector<int> closed;
        std::function<std::vector<uint8_t>(const std::vector<uint8_t> &)> reply;
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {"OutputClosed", {1}, identity_for, {"--hex", "identify"}, 0},
        {"ErrorsClosed", {2},
         [](const std::vector<uint8_t> &q) { return framed({0xC4, 0x00, 0x04, q[3], q[4], 1, 2}); },
         {"read-words", "50", "1"}, 1},
        {"AllThreeClosed", {0, 1, 2}, identity_for, {"identify"}, 0},
    };
    for (const auto &c : cases) {
        FakeBridge bridge(false, c.reply);
        ASSERT_GT(bridge.port(), 0) << c.name;
        ChildOptions options;
        options.closed = c.closed;
        Result r = plc_at("127.0.0.1", bridge.port(), c.args, options);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        std::vector<uint8_t> extra = bridge.sent_after_request();
        EXPECT_EQ(std::string(extra.begin(), extra.end()), "") << c.name;
    }
}

TEST(PlcCli, SubcommandHelpNamesItsArguments) {
    const struct {
        const char *command;
        std::vector<std::string> names;
    } cases[] = {
        {"read-words", {"REGISTERS", "START COUNT"}},
        {"read-bits", {"REGISTERS"}},
        {"write-words", {"START", "VALUES"}},
        {"write-bits", {"START", "BITS"}},
        {"send", {"HEX"}},
    };
    for (const auto &c : cases) {
        Result r = Child({TESMAR_PLC, c.command, "--help"}).finish(10000);
        EXPECT_EQ(r.status, 0) << c.command;
        for (const std::string &n : c.names) EXPECT_THAT(r.out, HasSubstr(n)) << c.command;
    }
    Result top = Child({TESMAR_PLC, "--help"}).finish(10000);
    EXPECT_EQ(top.status, 0);
    EXPECT_THAT(top.out, HasSubstr("Exit status:"));
    EXPECT_THAT(top.out, HasSubstr("5  no answer within the time-out"));
}

TEST(PlcCli, HostFramesOverTcpAndOverASerialLine) {
    {
        Simulator sim("--port2", {"--speed", "realtime"});
        ASSERT_TRUE(sim.ready());
        // The board hears nothing before its receiver runs: retries cover it.
        Result r = sim.run_plc({"--frames", "--retries", "6", "read-words", "6", "1"}, "0.5");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "word   6 =   255 (0x00FF)\n");
        Result w = sim.run_plc({"--frames", "write-words", "9", "0xBEEF"});
        EXPECT_EQ(w.status, 0) << w.err;
        Result back = sim.run_plc({"--frames", "-f", "csv", "--stamp", "none", "-c", "2", "-i", "0.1", "read-words", "9", "1"});
        EXPECT_EQ(back.status, 0) << back.err;
        EXPECT_EQ(back.out, "word 9\n48879\n48879\n") << back.err;
    }
    // Port 2 on a pty, tesmar-plc on its serial device at the board's rate.
    std::string eeprom = temp_path("pty-eeprom.bin");
    Child sim({TESMAR_SIM, "--image", "communicator", "--port2", "pty", "--port1", "none", "--speed", "realtime",
               "--eeprom", eeprom, "--for", "30s"});
    std::smatch m;
    std::string err;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    const std::regex pty("(/dev/pts/\\d+)");
    while (!std::regex_search(err, m, pty) && Clock::now() < deadline) err = sim.err_so_far(50);
    ASSERT_TRUE(std::regex_search(err, m, pty)) << err;
    std::string device = m[1];
    Result r = Child({TESMAR_PLC, "--serial", device, "--baud", "58140", "--retries", "6", "--timeout", "0.5", "identify"})
                   .finish(15000);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "device 4: Bravial V1.00\n");
    Result missing = Child({TESMAR_PLC, "--serial", "/dev/no-such-line", "identify"}).finish(10000);
    EXPECT_EQ(missing.status, 3);
    EXPECT_THAT(missing.err, HasSubstr("cannot open /dev/no-such-line"));
    sim.stop();
    std::remove(eeprom.c_str());
}
