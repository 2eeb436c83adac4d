// Logic-analyser traces of the delivered image: the tracer's file on its
// own, and the file as Debian's sigrok-cli decodes it. The sigrok tests fail
// (never skip) when sigrok-cli is missing: scripts/install-deps.sh installs it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "backends.h"
#include "board.h"
#include "board_clocks.h"
#include "trace/board_trace.h"

using namespace tesmar::sim;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// 1 GHz is more than sigrok needs and slow to decode; 10 MHz (100 ns) keeps
// a UART bit at 172 samples or more, 100 MHz resolves the 50 ns steps of the
// I2C start-up pulse.
constexpr const char *kUartInput = "-I vcd:downsample=100";
constexpr const char *kI2cInput = "-I vcd:downsample=10";
constexpr uint64_t kUartSampleNs = 100;

struct Edge {
    uint64_t ns;
    bool level;
};

// The parts of a VCD file the tests look at: declared names, every time
// stamp in order, and each signal's level at the first time stamp followed
// by its changes.
struct Vcd {
    std::vector<std::string> names;
    std::vector<uint64_t> times;
    std::map<std::string, std::vector<Edge>> edges;
    bool dumpvars_at_first_time = false;
};

Vcd read_vcd(const std::string &path) {
    std::ifstream in(path);
    Vcd v;
    std::map<std::string, std::string> by_id;
    std::string word, prev;
    uint64_t now = 0;
    while (in >> word) {
        if (word == "$var") {
            std::string type, width, id, name;
            in >> type >> width >> id >> name;
            by_id[id] = name;
            v.names.push_back(name);
        } else if (word[0] == '#') {
            now = std::stoull(word.substr(1));
            v.times.push_back(now);
        } else if (word == "$dumpvars") {
            v.dumpvars_at_first_time = v.times.size() == 1;
        } else if ((word[0] == '0' || word[0] == '1') && by_id.count(word.substr(1))) {
            v.edges[by_id[word.substr(1)]].push_back(Edge{now, word[0] == '1'});
        }
    }
    return v;
}

// Runs a command; its standard output, and its exit status in *status.
std::string run(const std::string &command, int *status) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) {
        *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// sigrok-cli on a trace; the test fails when sigrok-cli does not run.
std::string sigrok(const std::string &vcd, const std::string &args) {
    int status;
    std::string out = run("sigrok-cli -i '" + vcd + "' " + args + " 2>&1", &status);
    EXPECT_EQ(status, 0) << "sigrok-cli failed (missing? scripts/install-deps.sh installs it): " << out;
    return out;
}

std::vector<std::string> lines_with(const std::string &text, const std::string &needle) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos) out.push_back(line);
    return out;
}

// The simulator as a shell command, behind the emulator in a cross build.
std::string sim_command() {
    std::string emulator = TESMAR_EMULATOR;
    return emulator.empty() ? std::string(TESMAR_SIM) : emulator + " " + TESMAR_SIM;
}

// Per process: several builds' tests may run at once on one machine.
std::string temp_path(const std::string &name) {
    return ::testing::TempDir() + "/trace_" + std::to_string(getpid()) + "_" + name;
}

// The files are left for a failing test's reader until the program ends.
class RemoveTraces : public ::testing::Environment {
    void TearDown() override {
        std::error_code ec;
        for (const auto &f : std::filesystem::directory_iterator(::testing::TempDir(), ec))
            if (f.path().filename().string().rfind("trace_" + std::to_string(getpid()) + "_", 0) == 0)
                std::filesystem::remove(f.path(), ec);
    }
};
[[maybe_unused]] ::testing::Environment *const kRemoveTraces = ::testing::AddGlobalTestEnvironment(new RemoveTraces);

// Traces of the native build and of the chip image alike.
class TracedBoard : public ::testing::TestWithParam<Backend> {
protected:
    Board board{GetParam().image, GetParam().chip};
    // A trace of `ms` of board time from power-on.
    Vcd trace(const std::string &path, const TraceOptions &options, double ms) {
        BoardTrace t(board, path, options);
        EXPECT_TRUE(t.ok()) << t.error();
        board.run_for_ms(ms);
        t.flush();
        EXPECT_EQ(t.late_edges(), 0u);
        t.finish();
        return read_vcd(path);
    }
};

// ---------------------------------------------------------------- the file

TEST_P(TracedBoard, DeclaresEverySignalWithTimesInOrder) {
    Vcd v = trace(temp_path("all.vcd"), {}, 600);
    EXPECT_THAT(v.names, ElementsAre("U1TX", "U1RX", "RF1", "U2TX", "U2RX", "SCL", "SDA", "RB3", "RB4", "RF0"));
    ASSERT_FALSE(v.times.empty());
    EXPECT_EQ(v.times.front(), 0u);
    EXPECT_TRUE(v.dumpvars_at_first_time);
    for (size_t i = 1; i < v.times.size(); ++i) ASSERT_LT(v.times[i - 1], v.times[i]) << "time stamp " << i;
    EXPECT_EQ(v.times.back(), board.engine.now() * 1'000'000'000 / board.engine.sysclk_hz());
    EXPECT_GE(v.times.back(), 600'000'000u);
    // Every traced line that the start-up moves has moved.
    for (const char *name : {"U1TX", "U1RX", "RF1", "U2TX", "SCL", "SDA", "RB3"})
        EXPECT_GT(v.edges[name].size(), 2u) << name;
    // Nothing writes to port 2 and the board's own bytes come back on port 1.
    EXPECT_EQ(v.edges["U2RX"].size(), 1u);
    EXPECT_EQ(v.edges["U1RX"].size(), v.edges["U1TX"].size());
}

TEST_P(TracedBoard, SelectionAndWindowAreHonoured) {
    TraceOptions options;
    options.signals = {"RB3", "SDA"};
    options.from_ns = 100'000'000;
    options.to_ns = 500'000'000;
    Vcd v = trace(temp_path("window.vcd"), options, 600);
    EXPECT_THAT(v.names, ElementsAre("SDA", "RB3"));
    ASSERT_FALSE(v.times.empty());
    EXPECT_EQ(v.times.front(), 100'000'000u);
    EXPECT_TRUE(v.dumpvars_at_first_time);
    for (uint64_t t : v.times) {
        EXPECT_GE(t, 100'000'000u);
        EXPECT_LE(t, 500'000'000u);
    }
    // The heartbeat's own edges inside the window, levels alternating.
    const auto &rb3 = v.edges["RB3"];
    ASSERT_GE(rb3.size(), 3u);
    for (size_t i = 1; i < rb3.size(); ++i) EXPECT_NE(rb3[i].level, rb3[i - 1].level);
}

TEST_P(TracedBoard, IsWrittenWhileTheBoardRuns) {
    std::string path = temp_path("stream.vcd");
    BoardTrace t(board, path);
    board.run_for_ms(1000);
    // No flush from here: the tracer writes out edges older than a few
    // milliseconds by itself.
    std::ifstream before(path, std::ios::ate);
    auto written = static_cast<uint64_t>(before.tellg());
    t.finish();
    std::ifstream after(path, std::ios::ate);
    EXPECT_GT(written, static_cast<uint64_t>(after.tellg()) * 9 / 10);
}

// The trace goes before the board (tesmar-sim may close it and run on): its
// listeners go with it, and the file stays as it was written.
TEST(TraceLifetime, BoardRunsOnAfterItsTraceIsGone) {
    Board board("delivered");
    const std::string path = temp_path("gone.vcd");
    {
        BoardTrace t(board, path);
        ASSERT_TRUE(t.ok()) << t.error();
        board.run_for_ms(300);
    }
    const auto size = std::filesystem::file_size(path);
    const Cycles gone_at = board.engine.now();
    const uint32_t beats = board.chip.portb.toggles(3);
    board.run_for_ms(1200);   // the heartbeat, clock reads and time lines go on
    EXPECT_GT(board.chip.portb.toggles(3), beats);
    EXPECT_EQ(std::filesystem::file_size(path), size);
    Vcd v = read_vcd(path);
    ASSERT_FALSE(v.times.empty());
    EXPECT_EQ(v.times.back(), gone_at * 1'000'000'000 / board.engine.sysclk_hz());
}

TEST(TraceSignals, UnknownNamesAreRefusedByName) {
    EXPECT_EQ(BoardTrace::check_signals({"SCL", "RB4"}), "");
    EXPECT_THAT(BoardTrace::check_signals({"SCL", "U3TX"}), HasSubstr("'U3TX'"));
}

TEST_P(TracedBoard, UnwritableFileIsReportedBeforeRunning) {
    BoardTrace t(board, "/nonexistent-dir/x.vcd");
    EXPECT_FALSE(t.ok());
    EXPECT_THAT(t.error(), HasSubstr("/nonexistent-dir/x.vcd"));
    EXPECT_EQ(board.engine.now(), 0u);
}

// The program refuses bad trace options with one line and exit status 2.
TEST(TesmarSimTrace, BadOptionsExitWithStatus2) {
    struct Case {
        std::string args, message;
    } cases[] = {
        {"--trace /nonexistent-dir/x.vcd", "cannot write trace file '/nonexistent-dir/x.vcd'"},
        {"--trace " + temp_path("bad.vcd") + " --trace-signals SCL,U3TX", "unknown trace signal 'U3TX'"},
        {"--trace " + temp_path("bad.vcd") + " --trace-signals SCL,", "empty name"},
        {"--trace " + temp_path("bad.vcd") + " --trace-from 2s --trace-to 1s", "--trace-to must come after"},
        {"--trace-signals SCL", "need --trace FILE"},
    };
    for (const Case &c : cases) {
        int status;
        std::string out = run(sim_command() + " --port1 none --port2 none --for 10ms --eeprom " +
                                  temp_path("ee.bin") + " " + c.args + " 2>&1",
                              &status);
        EXPECT_EQ(status, 2) << c.args;
        EXPECT_THAT(out, HasSubstr(c.message)) << c.args;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    }
}

TEST(TesmarSimTrace, WritesTheSelectedSignalsInTheWindow) {
    std::string path = temp_path("cli.vcd"), eeprom = temp_path("cli-ee.bin");
    std::remove(eeprom.c_str());   // an erased EEPROM at every run: the same start-up
    int status;
    std::string out = run(sim_command() + " -q --port1 none --port2 none --for 100ms --eeprom " +
                              temp_path("cli-ee.bin") + " --trace " + path +
                              " --trace-signals RF1,U1TX --trace-from 45ms --trace-to 80ms 2>&1",
                          &status);
    ASSERT_EQ(status, 0) << out;
    Vcd v = read_vcd(path);
    EXPECT_THAT(v.names, ElementsAre("U1TX", "RF1"));
    ASSERT_FALSE(v.times.empty());
    EXPECT_EQ(v.times.front(), 45'000'000u);
    EXPECT_EQ(v.times.back(), 80'000'000u);
    // The prompt's burst on port 1 (21 bytes) lies in the window: the driver
    // goes on, then off.
    const auto &rf1 = v.edges["RF1"];
    ASSERT_EQ(rf1.size(), 3u);
    EXPECT_FALSE(rf1[0].level);
    EXPECT_TRUE(rf1[1].level);
    EXPECT_FALSE(rf1[2].level);
    EXPECT_GT(v.edges["U1TX"].size(), 21u);
    for (const Edge &e : v.edges["U1TX"]) EXPECT_GE(e.ns, rf1[0].ns);
}

// ---------------------------------------------------------------- sigrok

TEST_P(TracedBoard, SigrokDecodesPort2AsTheConsoleHeardIt) {
    std::string path = temp_path("port2.vcd");
    trace(path, {{"U2TX"}, 0, {}}, 1000);
    std::string heard = board.serial.console.text();
    ASSERT_THAT(heard, HasSubstr("N\xFAmero de arranques: "));
    ASSERT_THAT(heard, HasSubstr("Arrancado hilo puertoSerie1\n\r"));
    EXPECT_EQ(sigrok(path, std::string(kUartInput) + " -P uart:rx=U2TX:baudrate=58140 -B uart=rx"), heard);
}

TEST_P(TracedBoard, SigrokDecodesPort1AndTheDriverEnableCoversEveryByte) {
    std::string path = temp_path("port1.vcd");
    board.power_on();
    board.serial.station.send("x", board.cycles_ms(400));
    Vcd v = trace(path, {{"U1TX", "U1RX", "RF1"}, 0, {}}, 700);
    const std::string prompt = "Pulse una tecla ...\n\r", answer = "Se acaba de recibir el caracter: x\n\r";
    std::string uart = std::string(kUartInput) + " -P uart:rx=U1TX:baudrate=29070";
    EXPECT_EQ(sigrok(path, uart + " -B uart=rx"), prompt + answer);
    // The bus: the board's bytes come back, the station's key in between.
    EXPECT_EQ(sigrok(path, std::string(kUartInput) + " -P uart:rx=U1RX:baudrate=29070 -B uart=rx"),
              prompt + "x" + answer);

    // Start and stop bits as sigrok places them, in 100 ns samples.
    // (sigrok-cli 0.7.2 prints nothing for "-A uart=rx-stop": all rows are read.)
    std::string bits = sigrok(path, uart + " --protocol-decoder-samplenum");
    std::vector<std::pair<uint64_t, uint64_t>> starts, stops;
    for (const std::string &line : lines_with(bits, " bit")) {
        unsigned long long a, b;
        ASSERT_EQ(std::sscanf(line.c_str(), "%llu-%llu", &a, &b), 2) << line;
        if (line.find("Start bit") != std::string::npos) starts.emplace_back(a * kUartSampleNs, b * kUartSampleNs);
        if (line.find("Stop bit") != std::string::npos) stops.emplace_back(a * kUartSampleNs, (b + 1) * kUartSampleNs);
    }
    ASSERT_EQ(starts.size(), (prompt + answer).size());
    ASSERT_EQ(stops.size(), starts.size());

    // RF1 high intervals, each holding a burst of frames.
    std::vector<std::pair<uint64_t, uint64_t>> driven;
    for (const Edge &e : v.edges["RF1"]) {
        if (e.level) driven.emplace_back(e.ns, ~uint64_t{0});
        else if (!driven.empty() && driven.back().second == ~uint64_t{0}) driven.back().second = e.ns;
    }
    const uint64_t hold_ns = 5 * 2'001'600;   // five service ticks
    for (auto [rise, fall] : driven) {
        uint64_t last_stop = 0;
        for (size_t i = 0; i < starts.size(); ++i)
            if (starts[i].first > rise && starts[i].first < fall) last_stop = stops[i].second;
        ASSERT_NE(last_stop, 0u) << "RF1 high at " << rise << " ns with no byte";
        EXPECT_GT(fall, last_stop) << "RF1 fell before the stop bit ended";
        EXPECT_LE(fall - last_stop, hold_ns) << "RF1 held too long after " << last_stop << " ns";
    }
    for (size_t i = 0; i < starts.size(); ++i) {
        bool covered = false;
        for (auto [rise, fall] : driven) covered = covered || (rise < starts[i].first && fall > stops[i].second);
        EXPECT_TRUE(covered) << "byte " << i << " at " << starts[i].first << " ns sent with RF1 low";
    }
}

TEST_P(TracedBoard, SigrokShowsTheStartUpEepromAndClockTraffic) {
    board.power_on();
    board.i2c.eeprom().set(0, 0x01);   // start-up count 0x0129, high byte first
    board.i2c.eeprom().set(1, 0x29);
    // sigrok reads the file from between the start-up's pulse on the idle
    // bus (a START and one clock with SDA high) and the first real START:
    // the pulse makes its decoder, which watches for a repeated START only
    // after the address byte, read the first address one bit late. Where
    // both lie depends on the start-up's speed (natively at about 150 us, on
    // the chip after its run-time start-up): the board's bus record tells.
    std::string path = temp_path("i2c.vcd");
    trace(path, {{"SCL", "SDA"}, 0, {}}, 100);
    std::vector<Cycles> starts;
    for (const auto &e : board.i2c.bus().events())
        if (e.kind == I2cBus::Event::kStart) starts.push_back(e.at);
    ASSERT_GE(starts.size(), 2u);
    const uint64_t skip_ns = (starts[0] + starts[1]) / 2 * 25 / 2;   // 12.5 ns a cycle
    std::string i2c = std::string(kI2cInput) + ":skip=" + std::to_string(skip_ns) +
                      " -P i2c:scl=SCL:sda=SDA,i2cfilter:address=";
    std::string eeprom = sigrok(path, i2c + "84,eeprom24xx:chip=microchip_24lc64 -A eeprom24xx=ops");
    EXPECT_THAT(lines_with(eeprom, "eeprom24xx-1:"),
                ElementsAre(HasSubstr("random read (addr=0000, 1 byte): 01"),
                            HasSubstr("random read (addr=0001, 1 byte): 29"),
                            HasSubstr("write (addr=0000, 1 byte): 01"),
                            HasSubstr("write (addr=0001, 1 byte): 2A"),
                            HasSubstr("random read (addr=0000, 1 byte): 01"),
                            HasSubstr("random read (addr=0001, 1 byte): 2A")));
    std::string clock = sigrok(path, i2c + "104,ds1307 -A ds1307=date-time");
    std::vector<std::string> ops = lines_with(clock, "date/time");
    ASSERT_GE(ops.size(), 2u) << clock;
    EXPECT_EQ(ops[0], "ds1307-1: Written date/time: Saturday, 01.01.2000 00:00:00");
    for (size_t i = 1; i < ops.size(); ++i) EXPECT_THAT(ops[i], HasSubstr("Read date/time: Saturday, 01.01.2000"));
}

TEST_P(TracedBoard, SigrokTimesTheHeartbeatAt125TicksOfTimer1) {
    std::string path = temp_path("rb3.vcd");
    Vcd v = trace(path, {{"RB3"}, 0, {}}, 1200);
    // 250 ms of kernel time is 125 ticks of (1125 + 1) x 64 bus cycles:
    // 225.2 ms. The first sleep starts between ticks. The thread wakes a few
    // cycles after its tick, as what else runs at that tick allows, but the
    // ticks themselves do not drift.
    const auto &rb3 = v.edges["RB3"];   // [0]: the level at power-on
    ASSERT_GE(rb3.size(), 6u);
    const uint64_t tick_ns = 125 * kTick * 25 / 2;   // 12.5 ns a cycle
    ASSERT_EQ(tick_ns, 225'200'000u);
    EXPECT_LT(rb3[2].ns - rb3[1].ns, tick_ns);
    for (size_t i = 3; i < rb3.size(); ++i) {
        int64_t drift = static_cast<int64_t>(rb3[i].ns - rb3[2].ns) - static_cast<int64_t>((i - 2) * tick_ns);
        EXPECT_LE(std::abs(drift), static_cast<int64_t>(GetParam().interrupt_jitter * 25 / 2)) << "edge " << i;
    }
    // sigrok's timing decoder at 1 us: one gap between each two edges.
    std::vector<std::string> gaps =
        lines_with(sigrok(path, "-I vcd:downsample=1000 -P timing:data=RB3 -A timing=time"), "timing-1:");
    ASSERT_EQ(gaps.size(), rb3.size() - 2);
    // Within the interrupt jitter and the decoder's microsecond.
    const double tolerance_ms = GetParam().interrupt_jitter * 12.5e-6 + 1e-3;
    for (size_t i = 1; i < gaps.size(); ++i) {
        double ms = 0;
        ASSERT_EQ(std::sscanf(gaps[i].c_str(), "timing-1: %lf ms", &ms), 1) << gaps[i];
        EXPECT_NEAR(ms, 225.200, tolerance_ms) << "gap " << i << ": " << gaps[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, TracedBoard, ::testing::ValuesIn(backends_for("delivered", TESMAR_CHIP_DELIVERED)),
                         backend_name);

}  // namespace
