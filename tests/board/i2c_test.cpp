// The I2C bus master (firmware/hardware/i2c) on the virtual board, through
// the I2C fixture image: pins, acknowledge rules, the bus lock, and what
// happens when a device holds the clock line low.
#include <gmock/gmock.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "backends.h"
#include "i2c_firmware.h"

using namespace i2c_test;
using ::testing::ElementsAre;
using ::testing::Pair;

namespace {

class I2cMaster : public I2cFirmware {
protected:
    std::vector<const I2cBus::Event *> bytes() {
        std::vector<const I2cBus::Event *> out;
        for (auto &e : board.i2c.bus().events())
            if (e.kind == I2cBus::Event::kByte) out.push_back(&e);
        return out;
    }
};

TEST_F(I2cMaster, InicializaLeavesBothLinesHighOutputsAndTheModuleOn) {
    std::vector<std::pair<int, bool>> edges;
    const Subscription bus_pins = board.chip.portg.observe([&](int pin, bool level, Cycles) {
        if (pin == 2 || pin == 3) edges.emplace_back(pin, level);
    });
    fill_lock();
    run(CMD_INICIALIZA);
    const auto &g = board.chip.portg;
    EXPECT_EQ(g.lat() & 0xCu, 0xCu);    // LATG bits 2, 3
    EXPECT_EQ(g.tris() & 0xCu, 0u);     // TRISG bits 2, 3
    EXPECT_EQ(g.odc() & 0xCu, 0xCu);    // open drain: a latch 1 never drives a line against a device
    // SDA and SCL become outputs (latch 0 from reset), then SDA, then SCL, go high.
    EXPECT_THAT(edges, ElementsAre(Pair(3, false), Pair(2, false), Pair(3, true), Pair(2, true)));
    EXPECT_EQ(board.chip.i2c1.con(), 0x8000u);
    EXPECT_EQ(board.chip.i2c1.brg_cycles(), 4004u);   // BRG 2000: 9.99 kHz
    EXPECT_TRUE(board.i2c.bus().scl() && board.i2c.bus().sda());
    EXPECT_TRUE(lock_free());
    EXPECT_EQ(board.fw<Mutex>("mut_i2c").owner, nullptr);
    EXPECT_EQ(board.fw<Mutex>("mut_i2c").waiters, nullptr);
}

// Every EEPROM and clock operation holds the bus lock from its start
// condition to its stop condition: a more urgent thread that asks for the
// lock while the operation is on the bus gets it only after the stop.
TEST_F(I2cMaster, EveryDeviceOperationHoldsTheLockFromStartToStop) {
    struct Case {
        const char *what;
        int cmd;
        unsigned a, b;
    };
    const Case cases[] = {
        {"e2poke", CMD_E2POKE, 0x0120, 0x5A},
        {"e2peek", CMD_E2PEEK, 0x0120, 0},
        {"escribeReloj", CMD_ESCRIBE_RELOJ, 0, 0},
        {"leeReloj", CMD_LEE_RELOJ, 0, 0},
    };
    run(CMD_INICIALIZA);
    Cycles asked = 0, got = 0;
    const Subscription markers = board.chip.portb.observe([&](int pin, bool level, Cycles when) {
        if (level && pin == 1) asked = when;
        if (level && pin == 0) got = when;
    });
    for (const Case &c : cases) {
        board.run_for_ms(write_cycle_ms() + 1);   // any write cycle over
        board.i2c.bus().clear_events();
        asked = got = 0;
        run(CMD_BLOQUEO, {static_cast<unsigned>(c.cmd), c.a, c.b});
        board.run_for_ms(1);
        Cycles start = 0, stop = 0;
        for (auto &e : board.i2c.bus().events()) {
            if (e.kind == I2cBus::Event::kStart && !start) start = e.at;
            if (e.kind == I2cBus::Event::kStop) stop = e.at;
        }
        ASSERT_NE(stop, 0u) << c.what;
        EXPECT_GT(asked, start) << c.what;   // asked while the operation was on the bus
        EXPECT_LT(asked, stop) << c.what;
        EXPECT_GT(got, stop) << c.what;      // had it only after the stop
        EXPECT_TRUE(lock_free()) << c.what;
    }
}

TEST_F(I2cMaster, EscribeByteLeavesTheDevicesAnswerInAckstat) {
    struct Case {
        uint8_t control;
        bool clock_present;
        unsigned ackstat;
    };
    const Case cases[] = {{0xD0, true, 0}, {0xA8, true, 0}, {0xA0, true, 1}, {0xD0, false, 1}};
    run(CMD_INICIALIZA);
    for (const Case &c : cases) {
        board.i2c.set_clock_absent(!c.clock_present);
        run(CMD_ESCRIBE_BYTE, {c.control});
        EXPECT_EQ(result(0), c.ackstat) << std::hex << int(c.control);
        EXPECT_TRUE(lock_free());
    }
}

TEST_F(I2cMaster, LeeByteAcknowledgesOnlyWhenItsArgumentIsZero) {
    run(CMD_INICIALIZA);
    auto &rtc = board.i2c.clock();
    for (unsigned b : {0u, 1u, 2u, 0x80u, 0xFFu}) {
        board.i2c.bus().clear_events();
        const uint32_t acks = rtc.master_acks(), nacks = rtc.master_nacks();
        run(CMD_LEE_BYTES, {0xD1, b});   // leeByte(b), then leeByte(1) to end the read
        auto seen = bytes();
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[1]->acked, b == 0) << b;   // what the master put on SDA in the ninth clock
        EXPECT_FALSE(seen[2]->acked) << b;
        EXPECT_EQ(rtc.master_acks() - acks, b == 0 ? 1u : 0u) << b;
        EXPECT_EQ(rtc.master_nacks() - nacks, 1u) << b;
        EXPECT_TRUE(lock_free());
    }
}

TEST_F(I2cMaster, SecondThreadAskingForTheLockWaitsUntilTheFirstReleasesIt) {
    run(CMD_INICIALIZA);
    run(CMD_CONTIENDA);
    auto *t = board.image().variable<volatile unsigned>("fx_trace");
    std::vector<unsigned> trace(t, t + board.fw<volatile int>("fx_trace_count"));
    // 1 asks, 2 the holder releases 10 ms later, 3 the waiter has it, 4 the holder goes on.
    EXPECT_THAT(trace, ElementsAre(1u, 2u, 3u, 4u));
    EXPECT_TRUE(lock_free());
}

// A device holds SCL low in the middle of a clock read, while the clock is
// sending zeros: the read gives up within its bound with the lock free, the
// clock is left holding SDA low, and the next transaction clears the bus
// first and then works.
TEST_F(I2cMaster, SclHeldLowMidTransferIsBoundedAndTheBusClearFreesTheDevice) {
    run(CMD_INICIALIZA);
    auto &rtc = board.i2c.clock();
    for (unsigned n = 7; n-- > 0;) rtc.set_reg(n, 0x00);   // running, every bit 0
    const Cycles t0 = board.engine.now();
    const double fault_ms = 4.5;   // in the 2nd data byte
    board.i2c.hold_scl_low(t0 + board.cycles_ms(fault_ms), board.cycles_ms(30));
    tiempo() = Tiempo{11, 22, 13, 4, 25, 6, 27};
    Cycles took = run(CMD_LEE_RELOJ);
    // Bus time up to the fault, one wait that runs out, one failed wait for SCL in the bus clear.
    EXPECT_LT(ms(took), fault_ms + 2 * wait_ms());
    EXPECT_EQ(tiempo(), (Tiempo{11, 22, 13, 4, 25, 6, 27}));
    EXPECT_TRUE(lock_free());

    board.run_for_ms(30);   // the fault is gone; the clock still drives its bit
    EXPECT_TRUE(board.i2c.bus().scl());
    EXPECT_TRUE(rtc.pulls_sda());
    EXPECT_FALSE(board.i2c.bus().sda());

    board.i2c.bus().clear_events();
    run(CMD_LEE_RELOJ);
    EXPECT_FALSE(rtc.pulls_sda());
    EXPECT_EQ(tiempo().month, 0);
    EXPECT_EQ(tiempo().minutes, 0);
    EXPECT_EQ(tiempo().seconds, 0);
    EXPECT_TRUE(lock_free());
}

TEST_F(I2cMaster, SclHeldLowFromTheStartIsBoundedAndTheBusWorksWhenReleased) {
    run(CMD_INICIALIZA);
    board.i2c.hold_scl_low(board.engine.now(), board.cycles_ms(40));
    for (int i = 0; i < 2; ++i) {   // the second also retries the bus clear first
        Cycles took = run(CMD_ESCRIBE_BYTE, {0xD0});
        EXPECT_LT(ms(took), 2 * wait_ms() + 0.5) << i;
        EXPECT_TRUE(lock_free());
    }
    board.run_for_ms(40);
    run(CMD_ESCRIBE_BYTE, {0xD0});
    EXPECT_EQ(result(0), 0u);   // acknowledged again
}

// A reset in the middle of a clock read restarts the firmware but not the
// clock, which goes on driving its bit on SDA: the first transaction after
// the restart finds the bus held at its start, clears it and works.
TEST_F(I2cMaster, ResetDuringATransferDoesNotCostTheFirstTransactionAfterIt) {
    run(CMD_INICIALIZA);
    auto &rtc = board.i2c.clock();
    for (unsigned n = 7; n-- > 0;) rtc.set_reg(n, 0x00);
    board.fw<volatile int>("fx_cmd") = CMD_LEE_RELOJ;
    board.run_for_us(4500);   // in the 2nd data byte
    board.engine.request_reset("reset during a clock read");
    board.run_for_us(100);
    ASSERT_EQ(board.engine.boots(), 2u);
    EXPECT_TRUE(rtc.pulls_sda());

    board.i2c.eeprom().set(0x0000, 0x00);
    board.i2c.eeprom().set(0x0001, 0x29);
    run(CMD_INICIALIZA);
    const size_t logged = board.log().entries().size();
    Cycles took = run(CMD_E2PEEKW, {0x0000});
    EXPECT_EQ(result(0), 41u);
    // The first start collides with SDA held low at once (BCL, no wait): the
    // bus clear and two reads.
    EXPECT_LT(ms(took), 2 * 5.0 + 1.0);
    bool collided = false;
    for (size_t i = logged; i < board.log().entries().size(); ++i)
        collided |= board.log().entries()[i].text.find("bus collision during start (SDA low)") != std::string::npos;
    EXPECT_TRUE(collided);
    EXPECT_FALSE(rtc.pulls_sda());
    EXPECT_TRUE(lock_free());
}

// The peripheral library waits as long as the bus needs, as the vendor's
// does: with SCL held low from the acknowledge clock of a byte on, its wait
// (for the byte, or for the repeated start after it) never ends, however
// long the hold; it returns once the line is let go.
TEST_F(I2cMaster, LibraryWaitsLastAsLongAsTheClockLineIsHeld) {
    run(CMD_INICIALIZA);
    auto &bus = board.i2c.bus();
    bool held = false;
    const Subscription hold = bus.observe([&](bool, bool, Cycles) {   // the moment the control byte is through
        if (!held && !bus.events().empty() && bus.events().back().kind == I2cBus::Event::kByte) {
            held = true;
            bus.hold_scl(true);
        }
    });
    bus.clear_events();
    board.image().variable<volatile unsigned>("fx_arg")[0] = 0xD0;
    board.fw<volatile int>("fx_cmd") = CMD_LIBRERIA;
    board.run_for_ms(2000);   // far beyond any bound the firmware keeps
    ASSERT_TRUE(held);
    EXPECT_EQ(result(1), 0u);   // still inside the library
    EXPECT_NE(board.fw<volatile int>("fx_cmd"), 0);
    bus.hold_scl(false);
    board.run_for_ms(5);
    EXPECT_EQ(result(1), 1u);
    EXPECT_EQ(board.fw<volatile int>("fx_cmd"), 0);
}

// A byte that fails with SCL held, followed by the repeated start the
// device module asks for while SCL is still held: the firmware sends no
// repeated start on a failed transaction, so the operation ends within its
// bus time up to the fault and one failed step (two waits and the clear).
TEST_F(I2cMaster, FailedAddressByteThenRepeatedStartWithSclStillHeldIsBounded) {
    struct Case {
        const char *what;
        int cmd;
        uint8_t last_byte;   // SCL is held from the end of this byte on
        bool acked;
    };
    const Case cases[] = {
        {"leeReloj, pointer byte held", CMD_LEE_RELOJ, 0xD0, true},
        {"e2peek, address byte held", CMD_E2PEEK, 0xA8, true},
        {"e2peek polling, next attempt held", CMD_E2PEEK, 0xA8, false},
    };
    run(CMD_INICIALIZA);
    board.i2c.eeprom().set(0x0010, 0x44);
    auto &bus = board.i2c.bus();
    for (const Case &c : cases) {
        if (!c.acked) run(CMD_E2POKE, {0x0010, 0x44});   // a write cycle: the control byte is refused
        bool held = false;
        Cycles fault = 0;
        bus.clear_events();
        const Subscription hold = bus.observe([&, c](bool, bool, Cycles when) {
            if (held || bus.events().empty()) return;
            const auto &e = bus.events().back();
            if (e.kind == I2cBus::Event::kByte && e.byte == c.last_byte && e.acked == c.acked) {
                held = true;
                fault = when;
                bus.hold_scl(true);
            }
        });
        const Cycles t0 = board.engine.now();
        const double took = ms(run(c.cmd, {0x0010}));
        ASSERT_TRUE(held) << c.what;
        EXPECT_LE(took, ms(fault - t0) + failed_step_ms()) << c.what;
        EXPECT_TRUE(lock_free()) << c.what;
        std::printf("[ figure ] %s: fault at %.2f ms, returned at %.2f ms\n", c.what, ms(fault - t0), took);
        bus.hold_scl(false);
        board.run_for_ms(10);
        run(CMD_E2PEEK, {0x0010});   // the first transaction after the fault works
        EXPECT_NE(result(0), 0xFFu) << c.what;
    }
}

// A device holds SCL low inside a byte the firmware writes, after each of
// its nine clocks in turn, long enough for the step to fail: for less than
// the bus clear waits (the clear of the same transaction frees the bus) or
// for longer (the next transaction clears it first). Letting SCL go clocks
// one more bit into the device that was receiving; the bus clear must not
// clock it further, or a device seven bits into the byte completes it with
// that bit and stores a byte nobody sent. Each device ends with the byte
// whole or not at all: the clock's minutes register with its old or its
// new value, the EEPROM cell likewise.
TEST_F(I2cMaster, ByteCutByAHeldClockLineIsNeverStoredHalfWritten) {
    run(CMD_INICIALIZA);
    auto &bus = board.i2c.bus();
    auto &rtc = board.i2c.clock();
    // Halted (bit 7 of the seconds), so that no second goes by; the write starts it.
    const std::array<uint8_t, 7> before = {0x92, 0x34, 0x11, 0x05, 0x26, 0x07, 0x19};
    // The cut: SCL held from the fall after the `clocks`-th rise of the
    // transaction's 4th byte (the clock's minutes, the EEPROM's data byte;
    // the 9th is its acknowledge).
    struct Cut {
        bool armed = false;
        int clocks = 0;
        double hold_ms = 0;
        size_t bytes_seen = 0;
        int rises = 0;
        bool was_scl = true;
    } cut;
    const Subscription cutter = bus.observe([&](bool scl, bool, Cycles) {
        const bool rose = scl && !cut.was_scl, fell = !scl && cut.was_scl;
        cut.was_scl = scl;
        if (!cut.armed) return;
        size_t n = 0;
        for (auto &e : bus.events()) n += e.kind == I2cBus::Event::kByte;
        if (rose && cut.bytes_seen >= 3) ++cut.rises;   // the clocks after the 3rd byte's acknowledge
        cut.bytes_seen = n;
        if (fell && cut.rises == cut.clocks) {
            cut.armed = false;
            bus.hold_scl(true);
            board.engine.at(board.engine.now() + board.cycles_ms(cut.hold_ms), [&bus] { bus.hold_scl(false); });
        }
    });
    for (bool clock : {true, false}) {
        for (double hold_ms : {10.0, 30.0}) {
            for (int clocks = 1; clocks <= 9; ++clocks) {
                const std::string where = std::string(clock ? "clock" : "EEPROM") + ", held after clock " +
                                          std::to_string(clocks) + " for " + std::to_string(int(hold_ms)) + " ms";
                for (unsigned n = 7; n-- > 0;) rtc.set_reg(n, before[n]);
                board.i2c.eeprom().set(0x0010, 0x99);
                tiempo() = Tiempo{45, 58, 23, 3, 15, 6, 24};
                bus.clear_events();
                cut = Cut{true, clocks, hold_ms, 0, 0, bus.scl()};
                if (clock) run(CMD_ESCRIBE_RELOJ);
                else run(CMD_E2POKE, {0x0010, 0x44});
                ASSERT_FALSE(cut.armed) << where << ": never held";
                EXPECT_TRUE(lock_free()) << where;
                board.run_for_ms(hold_ms + 10);
                // The next transaction (clearing the bus first where the
                // clear failed) works, and finds the byte whole or absent.
                if (clock) {
                    run(CMD_LEE_RELOJ);
                    const uint8_t minutes = rtc.reg(1);
                    EXPECT_TRUE(minutes == 0x34 || minutes == 0x58) << where << ": 0x" << std::hex << int(minutes);
                    EXPECT_EQ(rtc.reg(2), 0x11) << where;   // nothing after it
                    EXPECT_EQ(tiempo().minutes, minutes / 16 * 10 + minutes % 16) << where;
                } else {
                    run(CMD_E2PEEK, {0x0010});
                    const uint8_t cell = board.i2c.eeprom().at(0x0010);
                    EXPECT_TRUE(cell == 0x99 || cell == 0x44) << where << ": 0x" << std::hex << int(cell);
                    EXPECT_EQ(result(0), cell) << where;
                }
                EXPECT_TRUE(lock_free()) << where;
            }
        }
    }
}

// After a collision ACKSTAT still holds the acknowledge of an earlier byte:
// a transaction whose start collides must not take it for the device's
// answer, nor send its bytes on a bus it does not own.
TEST_F(I2cMaster, StartThatCollidesIsNotTakenForAnAcknowledge) {
    run(CMD_INICIALIZA);
    run(CMD_ESCRIBE_BYTE, {0xD0});
    ASSERT_EQ(result(0), 0u);      // ACKSTAT 0 from the clock's answer
    auto &bus = board.i2c.bus();
    int scl_rises = 0;
    bool was_scl = bus.scl();
    const Subscription clocks = bus.observe([&](bool scl, bool, Cycles) {
        scl_rises += scl && !was_scl;
        was_scl = scl;
    });
    bus.hold_sda(true);   // a device stuck with SDA low, for good
    bus.clear_events();
    board.i2c.eeprom().set(0x0010, 0x33);
    Cycles took = run(CMD_E2PEEK, {0x0010});
    EXPECT_EQ(result(0), 0xFFu);   // no answer, not a byte read from a bus held low
    EXPECT_LT(ms(took), polling_bound_ms() + failed_step_ms());
    // Only bus clears clock the bus, each all its clocks, since SDA never
    // goes high; the decoder reads every nine of them as a byte of zeros.
    // No control byte went out.
    ASSERT_GT(scl_rises, 0);
    EXPECT_EQ(scl_rises % kBusClearClocks, 0) << scl_rises << " clocks";
    size_t bytes = 0;
    for (auto &e : bus.events()) {
        if (e.kind == I2cBus::Event::kByte) {
            ++bytes;
            EXPECT_EQ(e.byte, 0x00) << std::hex << int(e.byte);
        }
    }
    EXPECT_EQ(bytes, static_cast<size_t>(scl_rises / 9));
    EXPECT_TRUE(lock_free());
    board.i2c.bus().hold_sda(false);
    run(CMD_E2PEEK, {0x0010});
    EXPECT_EQ(result(0), 0x33u);
}

// The module sets TRSTAT only once it starts the byte, some time after the
// write of I2C1TRN (the family reference manual gives no figure for it).
// Whatever that gap, the firmware's escribeByte and the library's
// MasterWriteI2C1 return only once the byte and its acknowledge bit are
// through: ACKSTAT is this byte's (a device alternately absent and present
// makes a stale one show), and the stop follows the byte on the bus.
TEST_F(I2cMaster, ByteWaitsHoldUntilTheByteHasGoneWhateverTheStartDelay) {
    run(CMD_INICIALIZA);
    struct Byte {
        uint8_t control;
        unsigned ackstat;   // 0: the clock at 0x68 answers; 1: nobody at 0x50
        unsigned library;   // MasterWriteI2C1's result: 0, or -2 without acknowledge
    };
    const Byte bytes[] = {{0xA0, 1, static_cast<unsigned>(-2)}, {0xD0, 0, 0}, {0xA0, 1, static_cast<unsigned>(-2)}};
    for (tesmar::sim::Cycles pbclk : {tesmar::sim::Cycles{2}, tesmar::sim::Cycles{100}, tesmar::sim::Cycles{2002},
                                      tesmar::sim::Cycles{3 * 2002}}) {
        board.chip.i2c1.set_transmit_start_delay(pbclk);
        for (const Byte &b : bytes) {
            for (int cmd : {CMD_ESCRIBE_BYTE, CMD_LIBRERIA}) {
                board.i2c.bus().clear_events();
                const size_t logged = board.log().entries().size();
                run(cmd, {b.control});
                EXPECT_EQ(result(0), cmd == CMD_ESCRIBE_BYTE ? b.ackstat : b.library)
                    << "delay " << pbclk << ", command " << cmd << ", byte " << std::hex << int(b.control);
                std::vector<I2cBus::Event::Kind> kinds;
                for (auto &e : board.i2c.bus().events()) kinds.push_back(e.kind);
                const std::vector<I2cBus::Event::Kind> whole = cmd == CMD_ESCRIBE_BYTE
                    ? std::vector<I2cBus::Event::Kind>{I2cBus::Event::kStart, I2cBus::Event::kByte, I2cBus::Event::kStop}
                    : std::vector<I2cBus::Event::Kind>{I2cBus::Event::kStart, I2cBus::Event::kByte, I2cBus::Event::kStart,
                                                       I2cBus::Event::kStop};
                EXPECT_EQ(kinds, whole) << "delay " << pbclk << ", command " << cmd;
                for (size_t i = logged; i < board.log().entries().size(); ++i)
                    EXPECT_EQ(board.log().entries()[i].text.find("busy"), std::string::npos)
                        << board.log().entries()[i].text;
                EXPECT_TRUE(lock_free());
            }
        }
    }
}

}  // namespace

// The delivered firmware on both back ends, with the module starting each
// byte late: the start-up count still goes through the EEPROM, the clock is
// restarted and read each second, and no step is started on a module still
// busy with a byte (which the module would refuse and log).
class DeliveredBus : public ::testing::TestWithParam<tesmar::sim::Backend> {};

TEST_P(DeliveredBus, StartUpTrafficWaitsForEachByteWhateverTheStartDelay) {
    for (tesmar::sim::Cycles pbclk : {tesmar::sim::Cycles{2}, tesmar::sim::Cycles{3 * 2002}}) {
        SCOPED_TRACE("delay " + std::to_string(pbclk) + " PBCLK cycles");
        Board board(GetParam().image);
        board.chip.i2c1.set_transmit_start_delay(pbclk);
        board.i2c.eeprom().set(0, 0x00);
        board.i2c.eeprom().set(1, 0x29);
        auto &console = board.serial.console;
        ASSERT_TRUE(board.engine.run_until(
            [&] { return console.text().find("Hora:00:00:01\n\r") != std::string::npos; }, board.cycles_ms(1600)))
            << console.text();
        EXPECT_EQ(console.text().rfind("N\xFA" "mero de arranques: 42\n\r", 0), 0u) << console.text();
        EXPECT_NE(console.text().find("Hora:00:00:00\n\r"), std::string::npos) << console.text();
        EXPECT_EQ(board.i2c.eeprom().at(0), 0x00);
        EXPECT_EQ(board.i2c.eeprom().at(1), 0x2A);
        EXPECT_EQ(board.i2c.eeprom().at(2), 0xFF);
        for (const auto &e : board.log().entries())
            EXPECT_EQ(e.source == "i2c1" && e.text.find("busy") != std::string::npos, false) << e.text;
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, DeliveredBus,
                         ::testing::ValuesIn(tesmar::sim::backends_for("delivered", TESMAR_CHIP_DELIVERED)),
                         tesmar::sim::backend_name);
