// The I2C1 model, the bus and its devices, driven from the test through the
// chip's registers while the firmware only sleeps (tests/images/i2c_fixture.cpp
// with fx_idle set). Times are exact board cycles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "board.h"
#include "chip/sfr_map.h"

using namespace tesmar::sim;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

constexpr uint32_t kI2c = sfr::I2C1CON;
constexpr uint32_t kCon = 0x00, kStat = 0x10, kBrg = 0x40, kTrn = 0x50, kRcv = 0x60;
constexpr uint32_t kOn = 0x8000, kAckdt = 0x20, kAcken = 0x10, kRcen = 0x08, kPen = 0x04, kRsen = 0x02, kSen = 0x01;
constexpr uint32_t kAckstat = 1u << 15, kTrstat = 1u << 14, kBcl = 1u << 10, kIwcol = 1u << 7, kRbf = 1u << 1,
                   kTbf = 1u << 0;
constexpr uint32_t kOdcG = sfr::ODCG;

// Data-sheet figures. The family reference manual's I2C chapter gives the
// SCL low and high times as TBRG = (I2C1BRG + 2) / PBCLK each (the pulse
// gobbler delay of about 100 ns, a design guideline, is not modelled); the
// board's PBCLK is 40 MHz, half the 80 MHz CPU clock that board time counts.
constexpr double kPbclkHz = 40e6;
constexpr double tbrg_us(unsigned brg) { return (brg + 2) / kPbclkHz * 1e6; }
constexpr Cycles kTbrg = (2000 + 2) * 2;   // BRG 2000, in 80 MHz cycles: 50.05 us
constexpr uint32_t kTrisF = sfr::TRISF, kLatF = sfr::LATF;
constexpr uint32_t kTrisG = sfr::TRISG, kPortG = sfr::PORTG, kLatG = sfr::LATG;

// Drives I2C1 the way a driver would, from the test, and runs the board
// until each step is done.
class HostMaster {
public:
    explicit HostMaster(Board &board) : b_(board), m_(board.chip.i2c1) {}
    void write(uint32_t reg, uint32_t v) { m_.write(kI2c + reg, v); }
    uint32_t peek(uint32_t reg) { return m_.read(kI2c + reg, true); }
    void set(uint32_t bits) { write(kCon, peek(kCon) | bits); }
    void clear(uint32_t bits) { write(kCon, peek(kCon) & ~bits); }
    // Runs until the module is idle; the board time the step took.
    Cycles settle(double limit_ms = 20) {
        const Cycles t0 = b_.engine.now();
        bool idle = b_.engine.run_until([&] { return !m_.busy(); }, t0 + b_.cycles_ms(limit_ms));
        EXPECT_TRUE(idle) << "the module did not finish its sequence";
        return m_.finished_at() - t0;
    }
    void start() { set(kSen), settle(); }
    void restart() { set(kRsen), settle(); }
    void stop() { set(kPen), settle(); }
    bool send(uint8_t byte) {
        write(kTrn, byte);
        settle();
        return !(peek(kStat) & kAckstat);
    }
    uint8_t receive(bool ack) {
        set(kRcen);
        settle();
        ack ? clear(kAckdt) : set(kAckdt);
        set(kAcken);
        settle();
        return static_cast<uint8_t>(m_.read(kI2c + kRcv, false));
    }
    // EEPROM helpers: a write of several bytes from `address`, and a random read.
    void eeprom_write(uint16_t address, const std::vector<uint8_t> &bytes) {
        start();
        EXPECT_TRUE(send(0xA8));
        send(static_cast<uint8_t>(address >> 8));
        send(static_cast<uint8_t>(address));
        for (uint8_t v : bytes) send(v);
        stop();
    }
    std::vector<uint8_t> eeprom_read(uint16_t address, size_t n) {
        start();
        EXPECT_TRUE(send(0xA8));
        send(static_cast<uint8_t>(address >> 8));
        send(static_cast<uint8_t>(address));
        restart();
        send(0xA9);
        std::vector<uint8_t> out;
        for (size_t i = 0; i < n; ++i) out.push_back(receive(i + 1 < n));
        stop();
        return out;
    }

private:
    Board &b_;
    I2cMaster &m_;
};

class I2cBoard : public ::testing::Test {
protected:
    Board board{"i2c-fixture"};
    HostMaster host{board};
    I2cMaster &i2c = board.chip.i2c1;
    I2cParts &parts = board.i2c;

    void SetUp() override {
        board.power_on();
        board.fw<volatile int>("fx_idle") = 1;
        board.run_for_us(100);
        host.write(kCon, kOn);
        host.write(kBrg, 2000);
    }
    size_t count(I2cBus::Event::Kind kind) {
        size_t n = 0;
        for (auto &e : parts.bus().events()) n += e.kind == kind;
        return n;
    }
};

// ---------------------------------------------------------------- I2C1

TEST_F(I2cBoard, SclPeriodOnTheWireFollowsTheBrgFormula) {
    // The SCL rises of a byte on the bus, against 2 TBRG from the formula.
    std::vector<Cycles> rises;
    bool was = true;
    const Subscription scl_edges = parts.bus().observe([&](bool scl, bool, Cycles when) {
        if (scl && !was) rises.push_back(when);
        was = scl;
    });
    for (unsigned brg : {2000u, 98u, 398u}) {
        host.write(kBrg, brg);
        host.start();
        rises.clear();
        host.send(0xD0);
        host.stop();
        ASSERT_GE(rises.size(), 9u) << brg;   // 8 data bits and the acknowledge bit
        for (size_t i = 1; i < 9; ++i) {
            const double period_us = board.engine.to_seconds(rises[i] - rises[i - 1]) * 1e6;
            EXPECT_NEAR(period_us, 2 * tbrg_us(brg), 1e-6) << "BRG " << brg << ", bit " << i;
        }
    }
    // BRG 2000: 9.99 kHz, the bus rate the firmware asks for.
    EXPECT_NEAR(1e6 / (2 * tbrg_us(2000)), 9990.0, 1.0);
}

TEST_F(I2cBoard, EachSequenceTakesItsBusTimeAndClearsItsBit) {
    struct Case {
        const char *what;
        uint32_t bit;     // sequence bit, or 0 for the byte written to I2C1TRN
        uint8_t byte;
        unsigned tbrgs;
    };
    const Case cases[] = {
        {"start", kSen, 0, 2},      {"byte and acknowledge", 0, 0xD0, 18}, {"repeated start", kRsen, 0, 3},
        {"byte", 0, 0xD1, 18},      {"receive", kRcen, 0, 16},             {"acknowledge", kAcken, 0, 2},
        {"stop", kPen, 0, 3},
    };
    host.set(kAckdt);   // the byte received is refused: the read ends there
    for (const Case &c : cases) {
        if (c.bit) {
            host.set(c.bit);
            EXPECT_TRUE(host.peek(kCon) & c.bit) << c.what;
        } else {
            host.write(kTrn, c.byte);
        }
        // A byte starts 2 PBCLK cycles after the write of I2C1TRN.
        const Cycles start = c.bit ? 0 : I2cMaster::kTransmitStartDelay * board.engine.pb_divisor();
        EXPECT_EQ(host.settle(), start + c.tbrgs * kTbrg) << c.what;
        EXPECT_EQ(host.peek(kCon) & 0x1F, 0u) << c.what;
    }
    // The clock answered both control bytes; the bus saw the whole read.
    auto &ev = parts.bus().events();
    ASSERT_EQ(ev.size(), 6u);
    EXPECT_EQ(ev[0].kind, I2cBus::Event::kStart);
    EXPECT_TRUE(ev[1].acked);
    EXPECT_EQ(ev[2].kind, I2cBus::Event::kStart);
    EXPECT_EQ(ev[3].byte, 0xD1);
    EXPECT_EQ(ev[5].kind, I2cBus::Event::kStop);
}

// The family reference manual's master transmission timing: the write of
// I2C1TRN sets TBF; TRSTAT rises once the module starts the byte, a gap the
// manual gives no figure for (2 PBCLK cycles in the model); TBF falls with
// SCL at the end of the 8th clock, TRSTAT at the end of the 9th.
TEST_F(I2cBoard, TransmitStatusAndWriteCollision) {
    const Cycles delay = I2cMaster::kTransmitStartDelay * board.engine.pb_divisor();
    ASSERT_EQ(delay, 4u);
    host.start();
    host.write(kTrn, 0xD0);
    EXPECT_EQ(host.peek(kStat) & (kTrstat | kTbf), kTbf);
    host.write(kTrn, 0x55);   // while busy, even before TRSTAT: refused
    EXPECT_TRUE(host.peek(kStat) & kIwcol);
    board.engine.run_for(delay - 1);
    EXPECT_EQ(host.peek(kStat) & (kTrstat | kTbf), kTbf);
    board.engine.run_for(1);
    EXPECT_EQ(host.peek(kStat) & (kTrstat | kTbf), kTrstat | kTbf);
    board.engine.run_for(16 * kTbrg - 1);
    EXPECT_EQ(host.peek(kStat) & (kTrstat | kTbf), kTrstat | kTbf);
    board.engine.run_for(2);
    EXPECT_EQ(host.peek(kStat) & (kTrstat | kTbf), kTrstat);
    board.engine.run_for(2 * kTbrg - 2);   // delay + 18 TBRG - 1
    EXPECT_EQ(host.peek(kStat) & (kTrstat | kTbf), kTrstat);
    board.engine.run_for(2);
    EXPECT_EQ(host.peek(kStat) & (kTrstat | kTbf), 0u);
    host.settle();
    EXPECT_EQ(host.peek(kStat) & (kTrstat | kTbf | kAckstat), 0u);   // the clock acknowledged
    EXPECT_EQ(count(I2cBus::Event::kByte), 1u);                      // 0x55 never went out
    host.write(kStat, 0);
    EXPECT_FALSE(host.peek(kStat) & kIwcol);

    host.restart();
    EXPECT_FALSE(host.send(0xA0));   // nobody at 0x50
    EXPECT_TRUE(host.peek(kStat) & kAckstat);
    host.stop();
}

// However long the module takes to start a byte, TBF covers the gap before
// TRSTAT, and the byte itself keeps its 18 TBRG on the wire.
TEST_F(I2cBoard, StretchedTransmitStartMovesTrstatAndTheByteNotTbf) {
    for (Cycles pbclk : {Cycles{1}, Cycles{100}, Cycles{2002}, Cycles{5 * 2002}}) {
        const Cycles delay = pbclk * board.engine.pb_divisor();
        i2c.set_transmit_start_delay(pbclk);
        host.start();
        const Cycles t0 = board.engine.now();
        host.write(kTrn, 0xD0);
        board.engine.run_for(delay - 1);
        EXPECT_EQ(host.peek(kStat) & (kTrstat | kTbf), kTbf) << pbclk;
        EXPECT_TRUE(i2c.busy()) << pbclk;
        board.engine.run_for(1);
        EXPECT_EQ(host.peek(kStat) & (kTrstat | kTbf), kTrstat | kTbf) << pbclk;
        host.settle();
        EXPECT_EQ(i2c.finished_at() - t0, delay + 18 * kTbrg) << pbclk;
        EXPECT_EQ(host.peek(kStat) & (kTrstat | kTbf | kAckstat), 0u) << pbclk;
        host.stop();
    }
}

TEST_F(I2cBoard, ReceivedByteWaitsInRcvUntilRead) {
    parts.clock().set_reg(3, 0x05);
    host.start();
    host.send(0xD0);
    host.send(0x03);
    host.restart();
    host.send(0xD1);
    host.set(kRcen);
    host.settle();
    EXPECT_TRUE(host.peek(kStat) & kRbf);
    EXPECT_EQ(board.chip.i2c1.read(kI2c + kRcv, false), 0x05u);
    EXPECT_FALSE(host.peek(kStat) & kRbf);
    host.set(kAckdt | kAcken);
    host.settle();
    host.stop();
}

TEST_F(I2cBoard, DeviceSeesAckdtInTheAcknowledgeClock) {
    RealTimeClock &rtc = parts.clock();
    for (bool ack : {true, false, true}) {
        uint32_t acks = rtc.master_acks(), nacks = rtc.master_nacks();
        host.start();
        host.send(0xD1);
        host.receive(ack);
        if (ack) host.receive(false);   // a read always ends with not-acknowledge
        host.stop();
        EXPECT_EQ(rtc.master_acks() - acks, ack ? 1u : 0u);
        EXPECT_EQ(rtc.master_nacks() - nacks, 1u);
    }
}

TEST_F(I2cBoard, SclHeldLowStretchesTheByteAndARepeatedStartForEver) {
    host.start();
    const Cycles t0 = board.engine.now();
    parts.hold_scl_low(t0 + kTbrg / 2, board.cycles_ms(1));
    host.write(kTrn, 0xD0);
    host.settle();
    // The first high time starts only when the device lets SCL go.
    EXPECT_EQ(i2c.finished_at() - t0, kTbrg / 2 + board.cycles_ms(1) + 17 * kTbrg);

    parts.hold_scl_low(board.engine.now(), kNever);
    host.set(kRsen);
    board.run_for_ms(50);
    EXPECT_TRUE(i2c.busy());   // waits for SCL as long as it is held
    EXPECT_TRUE(host.peek(kCon) & kRsen);
    host.clear(kOn);   // switching off abandons it
    EXPECT_FALSE(i2c.busy());
    EXPECT_EQ(host.peek(kCon) & 0x1F, 0u);
}

// Bus collisions: the step ends at once with BCL set, its bit (and TBF,
// TRSTAT) cleared, both lines let go and the bus collision flag raised;
// ACKSTAT keeps the acknowledge of the byte before.
TEST_F(I2cBoard, CollisionsSetBclAndLeaveTheModuleIdle) {
    struct Case {
        const char *what;
        std::function<void()> before;   // runs after START, 0xD0 (acknowledged)
        std::function<void()> step;
        const char *log;
    };
    I2cBus &bus = parts.bus();
    auto sda = [&](bool low) { bus.hold_sda(low); };
    const Case cases[] = {
        {"start with SCL held low", [&] { host.stop(); bus.hold_scl(true); }, [&] { host.set(kSen); },
         "during start (SCL low)"},
        {"start with SDA held low", [&] { host.stop(); sda(true); }, [&] { host.set(kSen); }, "during start (SDA low)"},
        {"start while the module holds SCL low after a byte", [] {}, [&] { host.set(kSen); },
         "during start (SCL low)"},
        {"repeated start with SDA held low", [&] { sda(true); }, [&] { host.set(kRsen); },
         "during repeated start (SDA held low)"},
        {"a 1 sent while SDA is held low", [&] { sda(true); }, [&] { host.write(kTrn, 0x80); },
         "arbitration lost"},
        {"not-acknowledge while SDA is held low", [&] { sda(true); host.set(kAckdt); }, [&] { host.set(kAcken); },
         "during the acknowledge"},
        {"stop with SDA held low", [&] { sda(true); }, [&] { host.set(kPen); }, "during stop (SDA held low)"},
    };
    for (const Case &c : cases) {
        host.write(kStat, 0);
        host.clear(kAckdt);
        host.start();
        ASSERT_TRUE(host.send(0xD0)) << c.what;   // ACKSTAT 0
        const uint32_t flags = board.chip.intc.raised_count(kIrqI2C1B);
        const size_t logged = board.log().entries().size();
        c.before();
        c.step();
        board.run_for_ms(2);
        const uint32_t stat = host.peek(kStat);
        EXPECT_TRUE(stat & kBcl) << c.what;
        EXPECT_EQ(stat & (kTbf | kTrstat | kAckstat), 0u) << c.what;   // ACKSTAT stale from 0xD0
        EXPECT_EQ(host.peek(kCon) & 0x1F, 0u) << c.what;
        EXPECT_FALSE(i2c.busy()) << c.what;
        EXPECT_EQ(board.chip.intc.raised_count(kIrqI2C1B), flags + 1) << c.what;
        bool seen = false;
        for (size_t i = logged; i < board.log().entries().size(); ++i)
            seen |= board.log().entries()[i].text.find(c.log) != std::string::npos;
        EXPECT_TRUE(seen) << c.what;
        // Nothing of the module pulls the lines any more.
        bus.hold_scl(false);
        bus.hold_sda(false);
        EXPECT_TRUE(bus.scl() && bus.sda()) << c.what;
        host.write(kStat, 0);   // software clears BCL
        EXPECT_FALSE(host.peek(kStat) & kBcl) << c.what;
        board.run_for_us(200);
    }
}

TEST_F(I2cBoard, PortPinsDrivePushPullUnlessOpenDrainAndContentionIsLogged) {
    auto &port = board.chip.portg;
    auto contentions = [&] {
        int n = 0;
        for (auto &e : board.log().entries()) n += e.text.find("contention on SDA") != std::string::npos;
        return n;
    };
    host.clear(kOn);
    port.write(kLatG, 0x8);      // RG3 latch 1
    port.write(kTrisG, 0x3C4);   // RG3 an output
    parts.bus().hold_sda(true);  // a device pulls SDA low
    EXPECT_TRUE(parts.bus().sda());   // the push-pull output drives it high regardless
    EXPECT_EQ(contentions(), 1);
    port.write(kOdcG, 0x8);      // open drain: the latch 1 lets the line go
    EXPECT_FALSE(parts.bus().sda());
    EXPECT_EQ(port.read(kPortG, true) & 0x8, 0u);   // and the pin reads the line
    parts.bus().hold_sda(false);
    EXPECT_TRUE(parts.bus().sda());
    EXPECT_EQ(contentions(), 1);
}

TEST_F(I2cBoard, PinsAreThePortsOnlyWhileTheModuleIsOff) {
    auto &port = board.chip.portg;
    port.write(kLatG, 0);
    port.write(kTrisG, 0x3C0);   // RG2, RG3 outputs at 0
    EXPECT_TRUE(parts.bus().scl());   // the module owns them
    EXPECT_TRUE(parts.bus().sda());
    host.clear(kOn);
    EXPECT_FALSE(parts.bus().scl());
    EXPECT_FALSE(parts.bus().sda());
    port.write(kTrisG, 0x3CC);   // inputs: released, and they read the lines
    EXPECT_TRUE(parts.bus().scl());
    parts.bus().hold_scl(true);
    EXPECT_EQ(port.read(kPortG, true) & 0xC, 0x8u);
    parts.bus().hold_scl(false);
    EXPECT_EQ(port.read(kPortG, true) & 0xC, 0xCu);
}

// ---------------------------------------------------------------- EEPROM

TEST_F(I2cBoard, EepromWriteWrapsInsideItsPage) {
    Eeprom &e = parts.eeprom();
    host.eeprom_write(0x003E, {1, 2, 3, 4});   // 0x3E, 0x3F, then back to 0x20
    board.run_for_ms(6);
    EXPECT_THAT((std::vector<int>{e.at(0x3E), e.at(0x3F), e.at(0x20), e.at(0x21), e.at(0x40)}),
                ElementsAre(1, 2, 3, 4, 0xFF));
    std::vector<uint8_t> page(34);
    for (int i = 0; i < 34; ++i) page[i] = static_cast<uint8_t>(0x80 + i);
    host.eeprom_write(0x0100, page);   // 34 bytes: the last two land on the first two
    board.run_for_ms(6);
    EXPECT_EQ(e.at(0x100), 0x80 + 32);
    EXPECT_EQ(e.at(0x101), 0x80 + 33);
    EXPECT_EQ(e.at(0x11F), 0x80 + 31);
    EXPECT_EQ(e.at(0x120), 0xFF);
}

TEST_F(I2cBoard, EepromIgnoresItsControlByteForTheWholeWriteCycle) {
    Eeprom &e = parts.eeprom();
    host.eeprom_write(0x0010, {0x42});
    const Cycles stop = parts.bus().events().back().at;
    ASSERT_EQ(parts.bus().events().back().kind, I2cBus::Event::kStop);
    host.start();
    EXPECT_FALSE(host.send(0xA8));   // busy: no acknowledge
    host.stop();
    EXPECT_EQ(e.at(0x10), 0xFF);     // not stored before the cycle ends
    ASSERT_TRUE(board.engine.run_until([&] { return !e.in_write_cycle(); }, stop + board.cycles_ms(10)));
    EXPECT_EQ(board.engine.now() - stop, board.cycles_ms(5));
    EXPECT_EQ(e.at(0x10), 0x42);
    host.start();
    EXPECT_TRUE(host.send(0xA8));
    host.stop();
    bool logged = false;
    for (auto &entry : board.log().entries()) logged |= entry.source == "eeprom" && entry.text == "write 0x0010 = 0x42";
    EXPECT_TRUE(logged);
}

TEST_F(I2cBoard, EepromWriteProtectAcknowledgesButStoresNothing) {
    Eeprom &e = parts.eeprom();
    board.chip.portf.write(kTrisF, 0x7E);
    board.chip.portf.write(kLatF, 0x01);   // RF0 high
    host.start();
    EXPECT_TRUE(host.send(0xA8));
    EXPECT_TRUE(host.send(0x00));
    EXPECT_TRUE(host.send(0x05));
    EXPECT_TRUE(host.send(0x99));
    host.stop();
    EXPECT_FALSE(e.in_write_cycle());
    board.run_for_ms(6);
    EXPECT_EQ(e.at(0x05), 0xFF);
    board.chip.portf.write(kLatF, 0x00);   // RF0 low
    host.eeprom_write(0x0005, {0x99});
    board.run_for_ms(6);
    EXPECT_EQ(e.at(0x05), 0x99);
}

TEST_F(I2cBoard, EepromSequentialReadWrapsToAddressZero) {
    Eeprom &e = parts.eeprom();
    e.set(0x1FFE, 0x11);
    e.set(0x1FFF, 0x22);
    e.set(0x0000, 0x33);
    EXPECT_THAT(host.eeprom_read(0x1FFE, 3), ElementsAre(0x11, 0x22, 0x33));
    EXPECT_THAT(host.eeprom_read(0xFFFF, 1), ElementsAre(0x22));   // only 13 address bits count
}

// ---------------------------------------------------------------- EEPROM file

class EepromFile : public ::testing::Test {
protected:
    std::filesystem::path dir;
    std::filesystem::path file;
    void SetUp() override {
        char name[] = "/tmp/tesmar-eeprom-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        file = dir / "eeprom.bin";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::vector<uint8_t> contents() {
        std::ifstream in(file, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    static ino_t inode(const std::filesystem::path &p) {
        struct stat st{};
        return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
    }
    std::unique_ptr<Board> boot() {
        auto b = std::make_unique<Board>("i2c-fixture");
        b->power_on();
        b->fw<volatile int>("fx_idle") = 1;
        std::string error;
        EXPECT_TRUE(b->i2c.eeprom().attach_file(file.string(), &error)) << error;
        b->run_for_us(100);
        return b;
    }
};

TEST_F(EepromFile, CreatedErasedAndKeptAcrossBoards) {
    {
        auto b = boot();
        EXPECT_EQ(contents(), std::vector<uint8_t>(8192, 0xFF));
        const ino_t before = inode(file);
        HostMaster host(*b);
        host.write(kCon, kOn);
        host.write(kBrg, 2000);
        host.eeprom_write(0x0100, {0x5A, 0xA5});
        b->run_for_ms(6);
        auto bytes = contents();
        ASSERT_EQ(bytes.size(), 8192u);
        EXPECT_EQ(bytes[0x100], 0x5A);
        EXPECT_EQ(bytes[0x101], 0xA5);
        // Replaced whole by a renamed new file, never rewritten in place,
        // and no temporary file left behind.
        EXPECT_NE(inode(file), before);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
    }
    auto b = boot();
    EXPECT_EQ(b->i2c.eeprom().at(0x100), 0x5A);
    EXPECT_EQ(b->i2c.eeprom().at(0x101), 0xA5);
    EXPECT_EQ(b->i2c.eeprom().at(0x102), 0xFF);
}

TEST_F(EepromFile, BadFileIsRefusedAndLeftAlone) {
    Board b("i2c-fixture");
    std::string error;
    {
        std::ofstream(file, std::ios::binary) << std::string(100, 'x');
    }
    EXPECT_FALSE(b.i2c.eeprom().attach_file(file.string(), &error));
    EXPECT_THAT(error, HasSubstr("has 100 bytes"));
    EXPECT_THAT(error, HasSubstr("8192"));
    EXPECT_EQ(std::filesystem::file_size(file), 100u);
    EXPECT_FALSE(b.i2c.eeprom().attach_file(dir.string(), &error));
    EXPECT_THAT(error, HasSubstr("not a regular file"));
    EXPECT_FALSE(b.i2c.eeprom().attach_file((dir / "missing" / "e.bin").string(), &error));
    EXPECT_THAT(error, HasSubstr("cannot create"));
    EXPECT_EQ(b.i2c.eeprom().file(), "");
}

TEST_F(EepromFile, SaveThatFailsIsReportedAndContentsStay) {
    auto b = boot();
    std::filesystem::remove_all(dir);   // the folder goes away under the board
    b->i2c.eeprom().set(0x0007, 0x77);
    EXPECT_EQ(b->i2c.eeprom().at(0x0007), 0x77);
    bool reported = false;
    for (auto &entry : b->log().entries()) reported |= entry.text.find("EEPROM file not saved") != std::string::npos;
    EXPECT_TRUE(reported);
}

// ---------------------------------------------------------------- clock

TEST_F(I2cBoard, ClockCountsBoardSecondsAcrossCalendarLimits) {
    struct Case {
        const char *what;
        std::array<uint8_t, 7> before;   // registers 0-6
        std::array<uint8_t, 7> after;    // one second later
    };
    const Case cases[] = {
        {"minute", {0x59, 0x00, 0x10, 1, 0x15, 0x06, 0x24}, {0x00, 0x01, 0x10, 1, 0x15, 0x06, 0x24}},
        {"midnight, day of week 7 to 1", {0x59, 0x59, 0x23, 7, 0x15, 0x06, 0x24}, {0x00, 0x00, 0x00, 1, 0x16, 0x06, 0x24}},
        {"30-day month", {0x59, 0x59, 0x23, 2, 0x30, 0x04, 0x24}, {0x00, 0x00, 0x00, 3, 0x01, 0x05, 0x24}},
        {"leap February", {0x59, 0x59, 0x23, 3, 0x28, 0x02, 0x24}, {0x00, 0x00, 0x00, 4, 0x29, 0x02, 0x24}},
        {"common February", {0x59, 0x59, 0x23, 3, 0x28, 0x02, 0x23}, {0x00, 0x00, 0x00, 4, 0x01, 0x03, 0x23}},
        {"new century", {0x59, 0x59, 0x23, 5, 0x31, 0x12, 0x99}, {0x00, 0x00, 0x00, 6, 0x01, 0x01, 0x00}},
        {"12-hour, 11:59:59 PM", {0x59, 0x59, 0x71, 1, 0x01, 0x01, 0x24}, {0x00, 0x00, 0x52, 2, 0x02, 0x01, 0x24}},
        {"12-hour, 11:59:59 AM", {0x59, 0x59, 0x51, 1, 0x01, 0x01, 0x24}, {0x00, 0x00, 0x72, 1, 0x01, 0x01, 0x24}},
    };
    RealTimeClock &rtc = parts.clock();
    for (const Case &c : cases) {
        for (unsigned n = 7; n-- > 0;) rtc.set_reg(n, c.before[n]);   // register 0 last: restarts the second
        board.engine.run_for(board.engine.sysclk_hz() - 1);
        EXPECT_EQ(rtc.reg(0), c.before[0]) << c.what;
        board.engine.run_for(1);
        std::array<uint8_t, 7> now{};
        for (unsigned n = 0; n < 7; ++n) now[n] = rtc.reg(n);
        EXPECT_EQ(now, c.after) << c.what;
    }
}

TEST_F(I2cBoard, ClockStartsHaltedAndCountsOnlyWithoutClockHalt) {
    RealTimeClock &rtc = parts.clock();
    EXPECT_EQ(rtc.reg(0), 0x80);   // power-on: CH set
    board.run_for_ms(3000);
    EXPECT_EQ(rtc.reg(0), 0x80);
    host.start();
    host.send(0xD0);
    host.send(0x00);
    host.send(0x00);   // seconds 0, CH cleared
    host.stop();
    board.run_for_ms(2500);
    EXPECT_EQ(rtc.reg(0), 0x02);
}

TEST_F(I2cBoard, ClockPointerAdvancesWrapsAndReadsOneInstant) {
    RealTimeClock &rtc = parts.clock();
    host.start();
    host.send(0xD0);
    host.send(0x3F);
    host.send(0xAB);   // RAM 0x3F
    host.send(0x07);   // wrapped to register 0: 7 s, running
    host.send(0x98);   // minutes: bit 7 is fixed at 0
    host.stop();
    EXPECT_EQ(rtc.reg(0x3F), 0xAB);
    EXPECT_EQ(rtc.reg(1), 0x18);

    host.start();
    host.send(0xD0);
    host.send(0x00);   // pointer back to the seconds
    host.stop();
    rtc.set_reg(0, 0x07);   // the second starts now
    board.engine.run_for(board.engine.sysclk_hz() - board.cycles_us(500));
    // The START copies the time; the byte leaves after the second has ended.
    host.start();
    host.send(0xD1);
    EXPECT_EQ(host.receive(true), 0x07);
    EXPECT_EQ(host.receive(false), 0x18);
    host.stop();
    EXPECT_EQ(rtc.reg(0), 0x08);
}

}  // namespace
