// The delivered image on the virtual board, whole: start-up count in the
// EEPROM, console and port-1 messages, echo on both ports, the two LEDs, the
// watchdog and what happens when the root thread or the clock fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "backends.h"
#include "board.h"
#include "board_clocks.h"
#include "chip/sfr_map.h"
#ifdef TESMAR_HAVE_ISS
#include "iss/stack_report.h"
#endif

using namespace tesmar::sim;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

namespace {

constexpr Cycles kHeartbeat = 125 * kTick;     // msleep(250)
constexpr Cycles kManeuverSleep = 25 * kTick;  // msleep(50)
constexpr Cycles kWatchdogTimeout = 8192 * kSecond / 1000;   // postscaler 1:8192 of 1 ms

const std::string kManiobraStarted = "Arrancado hilo maniobra\n\r";
const std::string kPort1Started = "Arrancado hilo puertoSerie1\n\r";
const std::string kPort2Started = "Arrancado hilo escuchaU2\n\r";
const std::string kPrompt = "Pulse una tecla ...\n\r";

std::string count_line(unsigned n) { return "N\xFA" "mero de arranques: " + std::to_string(n) + "\n\r"; }

std::string time_line(int h, int m, int s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "Hora:%02d:%02d:%02d\n\r", h, m, s);
    return buf;
}

std::string echo_line(char c) { return std::string("Se acaba de recibir el caracter: ") + c + "\n\r"; }

Cycles distance(Cycles a, Cycles b) { return a > b ? a - b : b - a; }

// Text cut after every "\n\r"; a trailing piece without one is kept as is.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t at; (at = text.find("\n\r", from)) != std::string::npos; from = at + 2)
        out.push_back(text.substr(from, at + 2 - from));
    if (from < text.size()) out.push_back(text.substr(from));
    return out;
}

// The first four console lines of a start: the count, then the maneuver
// thread's start message, then the two monitors' in either order.
void expect_start_messages(const std::vector<std::string> &got, unsigned count) {
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(got[0], count_line(count));
    EXPECT_EQ(got[1], kManiobraStarted);
    EXPECT_THAT(std::vector<std::string>(got.begin() + 2, got.begin() + 4),
                UnorderedElementsAre(kPort1Started, kPort2Started));
}

bool clean(const SerialEndpoint &end) {
    return std::none_of(end.heard().begin(), end.heard().end(),
                        [](const SerialEndpoint::Heard &h) { return h.framing_error || h.parity_error; });
}

// What the board's UART of `port` sent from board time `from` on, as the
// event log records each byte it puts on the wire.
std::string sent_by_board(Board &board, int port, Cycles from) {
    const std::string source = port == 1 ? "uart1" : "uart2";
    std::string out;
    for (const LogEntry &e : board.log().entries())
        if (e.source == source && e.cycles >= from && e.text.rfind("tx 0x", 0) == 0)
            out += static_cast<char>(std::stoi(e.text.substr(5, 2), nullptr, 16));
    return out;
}

// Runs `board` until `end` has heard `count` characters, at most `limit_ms` more.
bool run_until_heard(Board &board, const SerialEndpoint &end, size_t count, double limit_ms) {
    return board.engine.run_until([&] { return end.heard().size() >= count; },
                                  board.engine.now() + board.cycles_ms(limit_ms));
}

// A file path of our own for EEPROM contents, removed at the end.
class TempEepromFile {
public:
    TempEepromFile()
        : path_(std::filesystem::temp_directory_path() /
                ("delivered_test_eeprom_" + std::to_string(::getpid()) + ".bin")) {
        std::filesystem::remove(path_);
    }
    ~TempEepromFile() { std::filesystem::remove(path_); }
    std::string path() const { return path_.string(); }
    std::vector<unsigned char> bytes() const {
        std::ifstream in(path_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    std::filesystem::path path_;
};

// Every test runs on the native build and on the chip image.
class Delivered : public ::testing::TestWithParam<Backend> {
protected:
    Board board{GetParam().image, GetParam().chip};
    // How far a write made right after a tick may move (see Backend).
    const Cycles kHookJitter = GetParam().interrupt_jitter;

    SerialEndpoint &console() { return board.serial.console; }
    SerialEndpoint &station() { return board.serial.station; }
    Cycles at_ms(double ms) const { return board.cycles_ms(ms); }

    // Board time at which the console began to show `text` (its first
    // start bit), searching from character `from`; kNever when absent.
    Cycles console_start_of(const std::string &text, size_t from = 0) {
        size_t at = console().text().find(text, from);
        return at == std::string::npos ? kNever : console().heard()[at].start;
    }

    struct Edge {
        int pin;
        bool level;
        Cycles when;
    };
    // Every level change of port B from now on.
    std::vector<Edge> &record_portb() {
        portb_edges_ = board.chip.portb.observe([this](int pin, bool level, Cycles when) { edges_.push_back({pin, level, when}); });
        return edges_;
    }
    std::vector<Cycles> edge_times(int pin, Cycles from = 0) const {
        std::vector<Cycles> out;
        for (const Edge &e : edges_)
            if (e.pin == pin && e.when >= from) out.push_back(e.when);
        return out;
    }

    // Board time of the first log entry of `source` whose text starts with `prefix`.
    Cycles logged(const std::string &source, const std::string &prefix) {
        for (const LogEntry &e : board.log().entries())
            if (e.source == source && e.text.rfind(prefix, 0) == 0) return e.cycles;
        return kNever;
    }

private:
    std::vector<Edge> edges_;
    Subscription portb_edges_;
};

// ---------------------------------------------------------------- start-up

TEST_P(Delivered, FirstStartOnErasedEepromPrintsCountStartsAndOneTimeLinePerSecond) {
    board.run_for_ms(3500);

    std::vector<std::string> got = lines(console().text());
    ASSERT_EQ(got.size(), 8u) << console().text();
    expect_start_messages(got, 0);
    EXPECT_THAT(std::vector<std::string>(got.begin() + 4, got.end()),
                ElementsAre(time_line(0, 0, 0), time_line(0, 0, 1), time_line(0, 0, 2), time_line(0, 0, 3)));
    EXPECT_TRUE(clean(console()));

    EXPECT_EQ(station().text(), kPrompt);
    EXPECT_TRUE(clean(station()));

    EXPECT_EQ(board.i2c.eeprom().at(0), 0x00);
    EXPECT_EQ(board.i2c.eeprom().at(1), 0x00);
    EXPECT_EQ(board.engine.boots(), 1u);
}

TEST_P(Delivered, EachTimeLineComesFromTheFirstClockReadOfItsSecond) {
    // The clock restarts its one-second divider when it takes the seconds
    // byte, on the SCL fall after that byte's eighth bit; it copies its time
    // registers for reading at every START.
    std::vector<Cycles> scl_falls;
    bool scl = true;
    const Subscription scl_edges = board.i2c.bus().observe([&](bool now_scl, bool, Cycles when) {
        if (scl && !now_scl) scl_falls.push_back(when);
        scl = now_scl;
    });
    board.run_for_ms(4500);
    ASSERT_TRUE(clean(console()));   // heard() and text() index alike

    const auto &ev = board.i2c.bus().events();
    using Ev = I2cBus::Event;
    auto control = std::find_if(ev.begin(), ev.end(), [](const Ev &e) { return e.kind == Ev::kByte && e.byte == 0xD0; });
    ASSERT_GE(ev.end() - control, 3);
    EXPECT_EQ(control[1].byte, 0x00);   // register pointer: seconds
    EXPECT_EQ(control[2].byte, 0x00);   // 0 s, oscillator running
    auto fall = std::lower_bound(scl_falls.begin(), scl_falls.end(), control[2].end);
    ASSERT_TRUE(fall != scl_falls.begin());
    const Cycles restart = fall[-1];

    // Each clock read: the repeated START whose copy it reads, and its STOP.
    struct Read {
        Cycles snapshot, stop;
    };
    std::vector<Read> reads;
    for (auto it = control; it + 1 != ev.end(); ++it)
        if (it->kind == Ev::kStart && it[1].kind == Ev::kByte && it[1].byte == 0xD1) {
            auto stop = std::find_if(it, ev.end(), [](const Ev &e) { return e.kind == Ev::kStop; });
            ASSERT_TRUE(stop != ev.end());
            reads.push_back({it->at, stop->at});
        }
    ASSERT_GE(reads.size(), 80u);

    size_t from = 0;
    for (int s = 0; s <= 4; ++s) {
        SCOPED_TRACE(s);
        auto first = std::find_if(reads.begin(), reads.end(),
                                  [&](const Read &r) { return r.snapshot >= restart + s * kSecond; });
        ASSERT_TRUE(first + 1 < reads.end());
        // Printed after that read and before the next one begins.
        const std::string line = time_line(0, 0, s);
        Cycles start = console_start_of(line, from);
        ASSERT_NE(start, kNever);
        EXPECT_GT(start, first->stop);
        EXPECT_LT(start, first[1].snapshot);
        from = console().text().find(line, from) + line.size();
    }
}

// Tests that make boards of their own, on each back end.
class DeliveredImage : public ::testing::TestWithParam<Backend> {};

TEST_P(DeliveredImage, EachStartAddsOneToTheWordAtAddressZero) {
    struct Case {
        const char *name;
        uint8_t high, low;          // before the start
        unsigned shown;
        uint8_t new_high, new_low;  // after it
    };
    const Case cases[] = {
        {"erased, read as 65535: wraps to 0", 0xFF, 0xFF, 0, 0x00, 0x00},
        {"41", 0x00, 0x29, 42, 0x00, 0x2A},
        {"carry into the high byte", 0x00, 0xFF, 256, 0x01, 0x00},
        {"65534", 0xFF, 0xFE, 65535, 0xFF, 0xFF},
        {"zero", 0x00, 0x00, 1, 0x00, 0x01},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Board board(GetParam().image, GetParam().chip);
        board.i2c.eeprom().set(0, c.high);
        board.i2c.eeprom().set(1, c.low);
        const std::string expected = count_line(c.shown);
        ASSERT_TRUE(run_until_heard(board, board.serial.console, expected.size(), 200));
        EXPECT_EQ(board.serial.console.text(), expected);
        EXPECT_EQ(board.i2c.eeprom().at(0), c.new_high);
        EXPECT_EQ(board.i2c.eeprom().at(1), c.new_low);
        EXPECT_EQ(board.i2c.eeprom().at(2), 0xFF);   // nothing written past the word
    }
}

TEST_P(DeliveredImage, CountSurvivesPowerOffInTheEepromFile) {
    TempEepromFile file;
    for (unsigned start = 0; start < 3; ++start) {
        SCOPED_TRACE(start);
        Board board(GetParam().image, GetParam().chip);
        std::string error;
        ASSERT_TRUE(board.i2c.eeprom().attach_file(file.path(), &error)) << error;
        const std::string expected = count_line(start);
        ASSERT_TRUE(run_until_heard(board, board.serial.console, expected.size(), 200));
        EXPECT_EQ(board.serial.console.text(), expected);
        std::vector<unsigned char> bytes = file.bytes();
        ASSERT_EQ(bytes.size(), 8192u);
        EXPECT_EQ(bytes[0], 0x00);
        EXPECT_EQ(bytes[1], start);
    }
}

// ---------------------------------------------------------------- echo

TEST_P(DeliveredImage, ByteReceivedOnAPortIsEchoedOnThatPortOnly) {
    struct Case {
        int port;
        char byte;
    };
    const Case cases[] = {
        {2, 'A'}, {1, 'A'}, {2, '\xE9'}, {1, '\xE9'}, {2, '\0'}, {1, '\0'},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "port " << c.port << " byte " << (static_cast<unsigned>(c.byte) & 0xFFu));
        Board board(GetParam().image, GetParam().chip);
        // After the start messages and the first time line, well before the second.
        board.run_for_ms(500);
        const Cycles mark = board.engine.now();
        board.serial.far_end(c.port).send(std::string(1, c.byte));
        board.run_for_ms(300);
        EXPECT_EQ(sent_by_board(board, c.port, mark), echo_line(c.byte));
        EXPECT_EQ(sent_by_board(board, 3 - c.port, mark), "");
        if (c.port == 2) {
            const std::string heard = board.serial.console.text();
            EXPECT_EQ(heard.substr(heard.size() - echo_line(c.byte).size()), echo_line(c.byte));
        }
    }
}

TEST_P(Delivered, BytesArrivingTogetherOnBothPortsAreAllEchoedWhole) {
    board.run_for_ms(500);
    const Cycles mark = board.engine.now();
    const std::string console_before = console().text();
    console().send("xyz");
    station().send("1");
    // After the reply to 1 (about 12 ms) and the driver's hold of the line
    // after it (5 service ticks, about 10 ms): the line is the station's again.
    station().send("2", mark + at_ms(40));
    board.run_for_ms(300);
    EXPECT_EQ(console().text(), console_before + echo_line('x') + echo_line('y') + echo_line('z'));
    EXPECT_EQ(sent_by_board(board, 1, mark), echo_line('1') + echo_line('2'));
}

// The board starts its port-1 reply about 15 us after the stop-bit sample
// of the byte it echoes, while the station is still sending that stop bit.
// The station's receiver is ready again from the middle of its own stop
// bit, as any UART's is, so it hears the reply whole.
TEST_P(Delivered, StationHearsThePort1EchoWhole) {
    board.run_for_ms(500);
    const std::string before = station().text();
    station().send("A");
    board.run_for_ms(300);
    EXPECT_EQ(station().text(), before + echo_line('A'));
    EXPECT_TRUE(clean(station()));
}

// The port-1 monitor answers the first byte of a burst at once, and the
// driver treats every byte that arrives while it drives the line (RF1 high)
// as its own echo: the rest of the burst is never stored. Once the reply has
// gone and the line is released, the next byte is answered again.
TEST_P(Delivered, BurstOnPort1GetsOneReplyAndTheBytesSentDuringItAreDropped) {
    board.run_for_ms(500);
    const Cycles mark = board.engine.now();
    station().send("123");
    board.run_for_ms(300);
    EXPECT_EQ(sent_by_board(board, 1, mark), echo_line('1'));
    station().send("4");
    board.run_for_ms(300);
    EXPECT_EQ(sent_by_board(board, 1, mark), echo_line('1') + echo_line('4'));
}

// ---------------------------------------------------------------- LEDs and watchdog

TEST_P(Delivered, HeartbeatAndManeuverLedsToggleOnTheirOwnTicksAndNeverTouchEachOther) {
    board.run_for_ms(100);   // start-up done, both loops running
    std::vector<Edge> &edges = record_portb();
    board.run_for_ms(3000);

    // RB3 every 250 ms of kernel time: 125 ticks, with no drift. The tick
    // interrupt is taken at the first hook after the timer match, or when a
    // masked stretch ends, so each write may land off the tick's own phase
    // by up to the interrupt jitter.
    std::vector<Cycles> rb3 = edge_times(3);
    ASSERT_GE(rb3.size(), 13u);
    for (size_t i = 1; i < rb3.size(); ++i)
        EXPECT_LE(distance(rb3[i] - rb3[0], i * kHeartbeat), kHookJitter) << i;
    // Natively no thread holds interrupts off for longer than that (the
    // start-up in Main, done before the first tick, aside).
    for (const MaskedInterval &m : board.engine.masked_intervals()) {
        if (m.function != "Main") {
            EXPECT_LE(m.longest, kHookJitter) << m.function;
        }
    }

    // RB4 once per maneuver pass: right after each clock read (about 10 ms
    // of the 10 kHz bus), and the next read begins when msleep(50) ends, on
    // the 25th tick counted from the tick in which the sleep began.
    std::vector<Cycles> rb4 = edge_times(4);
    ASSERT_GE(rb4.size(), 50u);
    using Ev = I2cBus::Event;
    const auto &ev = board.i2c.bus().events();
    struct Read {
        Cycles start, stop;
    };
    std::vector<Read> reads;   // the clock reads, which open with 0xD0
    for (auto it = ev.begin(); it + 1 < ev.end(); ++it)
        if (it->kind == Ev::kStart && it[1].kind == Ev::kByte && it[1].byte == 0xD0) {
            auto stop = std::find_if(it, ev.end(), [](const Ev &e) { return e.kind == Ev::kStop; });
            if (stop != ev.end()) reads.push_back({it->at, stop->at});
        }
    // The last edge's next read lies past the end of the run.
    for (size_t i = 0; i + 1 < rb4.size(); ++i) {
        const Cycles edge = rb4[i];
        SCOPED_TRACE(edge);
        auto next = std::find_if(reads.begin(), reads.end(), [&](const Read &r) { return r.start > edge; });
        ASSERT_TRUE(next != reads.begin() && next != reads.end());
        EXPECT_LT(edge - next[-1].stop, board.cycles_us(100));
        EXPECT_GT(next->start, edge + kManeuverSleep - kTick);
        EXPECT_LE(next->start, edge + kManeuverSleep);
        // One edge per read.
        EXPECT_GT(rb4[i + 1], next->stop);
    }

    // No other pin of port B moves, and no write moves both LEDs at once.
    for (const Edge &e : edges) EXPECT_TRUE(e.pin == 3 || e.pin == 4) << "RB" << e.pin;
    for (Cycles t : rb3) EXPECT_EQ(std::count(rb4.begin(), rb4.end(), t), 0) << t;
    EXPECT_EQ(board.chip.portb.lat() & ~0x18u, 0u);
}

TEST_P(Delivered, WatchdogIsOnAndClearedJustBeforeEachHeartbeat) {
    board.run_for_ms(100);
    Watchdog &wd = board.chip.watchdog;
    EXPECT_TRUE(wd.running());
    EXPECT_EQ(wd.timeout_cycles(), kWatchdogTimeout);

    // The clear comes first, so at each heartbeat edge the watchdog holds
    // the clear of that same pass.
    std::vector<Cycles> clears;
    std::vector<uint32_t> counts;
    const Subscription heartbeat = board.chip.portb.observe([&](int pin, bool, Cycles) {
        if (pin != 3) return;
        clears.push_back(wd.last_clear());
        counts.push_back(wd.clears());
    });
    record_portb();
    board.run_for_ms(3000);
    std::vector<Cycles> rb3 = edge_times(3);
    ASSERT_GE(clears.size(), 13u);
    ASSERT_EQ(clears.size(), rb3.size());
    for (size_t i = 1; i < clears.size(); ++i)
        EXPECT_LE(distance(clears[i] - clears[0], i * kHeartbeat), kHookJitter) << i;
    // The clear is the write just before the LED's.
    for (size_t i = 0; i < clears.size(); ++i) {
        EXPECT_LT(clears[i], rb3[i]);
        EXPECT_LT(rb3[i] - clears[i], GetParam().few_statements);
        EXPECT_EQ(counts[i], counts[0] + i);   // exactly one clear per heartbeat
    }
    EXPECT_EQ(board.engine.boots(), 1u);
}

// ---------------------------------------------------------------- faults

TEST_P(Delivered, StarvedRootThreadLetsTheWatchdogResetTheChipWhichCountsOneMoreStart) {
    record_portb();
    board.run_for_ms(2100);
    Watchdog &wd = board.chip.watchdog;
    const uint32_t clears = wd.clears();
    const Cycles last_clear = wd.last_clear();
    const Cycles hang = board.engine.now();
    board.engine.hang_thread("Main", hang);

    // Just before the time-out: still the first boot, no clear since.
    board.engine.run_until(last_clear + kWatchdogTimeout - 1);
    EXPECT_NE(logged("fault", "thread Main stops running"), kNever);
    EXPECT_EQ(board.engine.boots(), 1u);
    EXPECT_EQ(wd.clears(), clears);
    EXPECT_EQ(wd.last_clear(), last_clear);
    EXPECT_TRUE(edge_times(3, hang + 1).empty());
    const size_t before_reset = console().text().size();

    board.run_for_ms(2500);
    EXPECT_EQ(logged("watchdog", "time-out: chip reset"), last_clear + kWatchdogTimeout);
    EXPECT_EQ(board.engine.boots(), 2u);
    EXPECT_THAT(board.engine.reset_causes(), ElementsAre("watchdog time-out"));
    EXPECT_NE(board.chip.system.rcon() & 0x10u, 0u);   // WDTO

    // The second start runs the whole start-up again, count included.
    std::vector<std::string> again = lines(console().text().substr(before_reset));
    ASSERT_GE(again.size(), 6u) << console().text().substr(before_reset);
    expect_start_messages(again, 1);
    EXPECT_EQ(again[4], time_line(0, 0, 0));
    EXPECT_EQ(again[5], time_line(0, 0, 1));
    EXPECT_EQ(station().text(), kPrompt + kPrompt);
    EXPECT_EQ(board.i2c.eeprom().at(0), 0x00);
    EXPECT_EQ(board.i2c.eeprom().at(1), 0x01);
    // The heartbeat is back.
    EXPECT_GE(edge_times(3, last_clear + kWatchdogTimeout).size(), 8u);
}

TEST_P(Delivered, WithoutTheClockNoTimeLineIsPrintedAndEverythingElseKeepsRunning) {
    board.i2c.set_clock_absent(true);
    record_portb();
    board.engine.at(at_ms(1500), [this] { console().send("A"); });
    board.engine.at(at_ms(2000), [this] { station().send("Z"); });
    // Longer than the watchdog time-out.
    board.run_for_ms(10000);

    std::vector<std::string> got = lines(console().text());
    ASSERT_EQ(got.size(), 5u) << console().text();
    expect_start_messages(got, 0);
    EXPECT_EQ(got[4], echo_line('A'));
    EXPECT_EQ(sent_by_board(board, 1, 0), kPrompt + echo_line('Z'));

    // The maneuver loop goes on reading the absent clock, the root thread
    // keeps the watchdog fed.
    EXPECT_GE(edge_times(4, at_ms(9000)).size(), 15u);
    EXPECT_GE(edge_times(3, at_ms(9000)).size(), 4u);
    EXPECT_EQ(board.engine.boots(), 1u);
}

TEST_P(Delivered, ClockWhoseSecondsNeverChangeGivesOneTimeLineOnly) {
    // The seconds register written back to 0 twice a second restarts its
    // divider: the clock never reaches 00:00:01.
    for (int ms = 500; ms < 3000; ms += 500)
        board.engine.at(at_ms(ms), [this] { board.i2c.clock().set_reg(0, 0x00); });
    board.run_for_ms(3000);
    std::vector<std::string> got = lines(console().text());
    ASSERT_EQ(got.size(), 5u) << console().text();
    EXPECT_EQ(got[4], time_line(0, 0, 0));
}

// Interrupt levels and sub-levels of the four sources, as the drivers set
// them: IPC1 (Timer 1), IPC2 (Timer 2), IPC6 (UART1), IPC8 (UART2), each
// with the level in bits 4:2 and the sub-level in bits 1:0.
TEST_P(Delivered, InterruptSourcesRunAtTheirLevelsAndSubLevels) {
    board.run_for_ms(100);
    struct Case {
        const char *source;
        uint32_t ipc;
        unsigned level, sub;
    };
    const Case cases[] = {
        {"Timer 1", sfr::IPC1, 1, 0},
        {"Timer 2", sfr::IPC2, 1, 0},
        {"UART1", sfr::IPC6, 3, 3},
        {"UART2", sfr::IPC8, 1, 1},
    };
    for (const Case &c : cases) {
        const uint32_t ipc = board.chip.intc.read(c.ipc, true);
        EXPECT_EQ((ipc >> 2) & 7u, c.level) << c.source;
        EXPECT_EQ(ipc & 3u, c.sub) << c.source;
    }
}

// Every thread of the image, with the priority it is created at and the
// ones it gives itself: the root starts at 4 and lowers itself to 3 before
// it creates the workers, which start at 3, the creator's.
TEST_P(Delivered, ThreadsRunAtTheirPriorities) {
    board.run_for_ms(500);
    const unsigned final_priority[] = {0, 3, 2, 1, 2};
    if (board.iss()) {
        // The chip image's kernel tells the board nothing: its thread
        // records in chip RAM give the threads and their priorities now.
        std::vector<ThreadStats> threads = board.engine.thread_stats();
        ASSERT_EQ(threads.size(), 6u);   // five threads and the interrupt stack
        const char *names[] = {"idle", "Main", "maniobra", "puertoSerie1", "escuchaU2"};
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(threads[i].name, names[i]) << i;
            EXPECT_EQ(threads[i].priority, final_priority[i]) << i;
        }
        return;
    }
    std::vector<std::string> events;
    for (const LogEntry &e : board.log().entries())
        if (e.source == "kernel" && e.text.rfind("thread ", 0) == 0) events.push_back(e.text);
    EXPECT_THAT(events, ElementsAre("thread 0 created: kernel_idle, priority 0, stack 512 bytes",
                                    "thread 1 created: Main, priority 4, stack 900 bytes",
                                    "thread 1 priority 3",
                                    "thread 2 created: maniobra, priority 3, stack 512 bytes",
                                    "thread 3 created: puertoSerie1, priority 3, stack 512 bytes",
                                    "thread 4 created: escuchaU2, priority 3, stack 512 bytes",
                                    "thread 2 priority 2", "thread 3 priority 1", "thread 4 priority 2"));
    for (int i = 0; i < 5; ++i) {
        tesmar_thread_info info{};
        ASSERT_TRUE(board.image().thread_info(i, &info)) << i;
        EXPECT_EQ(info.priority, final_priority[i]) << i;
    }
}

// The image started with a faulty EEPROM: every access gives up within its
// bound, the count reads as an erased EEPROM's, and the rest of the system
// runs, the watchdog fed, for longer than its time-out.
TEST_P(DeliveredImage, FaultyEepromStartsAndKeepsRunning) {
    struct Case {
        const char *what;
        std::function<void(Board &)> fault;
        bool time_lines;   // the clock shares the bus
    };
    const Case cases[] = {
        {"absent", [](Board &b) { b.i2c.set_eeprom_absent(true); }, true},
        {"never acknowledging", [](Board &b) { b.i2c.set_eeprom_silent(true); }, true},
        {"clock line held low", [](Board &b) { b.i2c.hold_scl_low(0, kNever); }, false},
    };
    for (const Case &c : cases) {
        Board board(GetParam().image, GetParam().chip);
        c.fault(board);
        board.run_for_ms(9000);
        std::vector<std::string> got = lines(board.serial.console.text());
        ASSERT_GE(got.size(), 4u) << c.what << ": " << board.serial.console.text();
        expect_start_messages(got, 65535);
        if (c.time_lines) {
            ASSERT_GE(got.size(), 12u) << c.what;
            EXPECT_EQ(got[4], time_line(0, 0, 0)) << c.what;
            EXPECT_EQ(got[12 - 1], time_line(0, 0, 7)) << c.what;
        } else {
            EXPECT_EQ(got.size(), 4u) << c.what;
        }
        EXPECT_EQ(board.serial.station.text(), kPrompt) << c.what;
        EXPECT_EQ(board.engine.boots(), 1u) << c.what;   // no watchdog reset
        EXPECT_GE(board.chip.portb.toggles(3), 30u) << c.what;   // heartbeat every 250 ms
        EXPECT_GE(board.chip.portb.toggles(4), 100u) << c.what;  // maneuver loop
        EXPECT_EQ(board.i2c.eeprom().at(0), 0xFF) << c.what;
    }
}

// ---------------------------------------------------------------- determinism

TEST_P(DeliveredImage, SameInputsGiveTheSameEventLog) {
    struct Run {
        uint64_t digest, total;
        std::string console, station;
    };
    auto run = [this] {
        Board board(GetParam().image, GetParam().chip);
        board.engine.at(board.cycles_ms(700), [&] { board.serial.console.send("hola"); });
        board.engine.at(board.cycles_ms(1300), [&] { board.serial.station.send("\xE9!"); });
        board.run_for_ms(3000);
        return Run{board.log().digest(), board.log().total(), board.serial.console.text(), board.serial.station.text()};
    };
    Run a = run(), b = run();
    EXPECT_GT(a.total, 100u);
    EXPECT_EQ(a.digest, b.digest);
    EXPECT_EQ(a.total, b.total);
    EXPECT_EQ(a.console, b.console);
    EXPECT_EQ(a.station, b.station);
    EXPECT_NE(a.console.find(echo_line('h')), std::string::npos);
}

#ifdef TESMAR_HAVE_ISS
// The chip image's stacks after a busy run (echoes on both ports, a burst on
// port 1, time lines, heartbeats): every thread, the idle one and the
// interrupt stack included, has used some of its stack and no more than the
// chip build's worst case for it (tesmar.stack.json beside the image).
class DeliveredChipStacks : public ::testing::TestWithParam<Backend> {};

TEST_P(DeliveredChipStacks, EachThreadStaysWithinTheStaticWorstCase) {
    const std::string image = GetParam().image;
    StackReport report = load_stack_report(stack_report_beside(image), image);
    ASSERT_TRUE(report.usable()) << report.problem;
    Board board(image, GetParam().chip);
    for (int i = 0; i < 6; ++i) {
        board.engine.at(board.cycles_ms(400 + 700 * i), [&board] { board.serial.console.send("hola\xE9"); });
        board.engine.at(board.cycles_ms(650 + 700 * i), [&board] { board.serial.station.send("\x01?\xFF"); });
    }
    board.run_for_ms(5000);
    ASSERT_NE(board.serial.console.text().find(echo_line('h')), std::string::npos);
    std::vector<ThreadStats> threads = board.engine.thread_stats();
    ASSERT_EQ(threads.size(), 6u);   // idle, four threads, the interrupt stack
    for (const ThreadStats &t : threads) {
        SCOPED_TRACE(t.name);
        const StaticStack *figure = report.find(t);
        ASSERT_NE(figure, nullptr);
        EXPECT_EQ(figure->stack, t.stack_size);
        EXPECT_TRUE(figure->bounded);
        EXPECT_GT(t.stack_used, 0u);
        EXPECT_LE(t.stack_used, figure->worst);
    }
}

std::vector<Backend> chip_only(std::vector<Backend> all) {
    all.erase(std::remove_if(all.begin(), all.end(), [](const Backend &b) { return !b.is_chip(); }), all.end());
    return all;
}
INSTANTIATE_TEST_SUITE_P(Backends, DeliveredChipStacks,
                         ::testing::ValuesIn(chip_only(backends_for("delivered", TESMAR_CHIP_DELIVERED))), backend_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(DeliveredChipStacks);
#endif

INSTANTIATE_TEST_SUITE_P(Backends, Delivered, ::testing::ValuesIn(backends_for("delivered", TESMAR_CHIP_DELIVERED)),
                         backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, DeliveredImage,
                         ::testing::ValuesIn(backends_for("delivered", TESMAR_CHIP_DELIVERED)), backend_name);

}  // namespace
