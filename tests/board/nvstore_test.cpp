// EEPROM access (firmware/System/nvstore) on the virtual board, through the
// I2C fixture image.
#include <gmock/gmock.h>

#include <cstdio>
#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "chip/sfr_map.h"
#include "i2c_firmware.h"

using namespace i2c_test;
namespace sfr = tesmar::sim::sfr;

namespace {

class Nvstore : public I2cFirmware {
protected:
    void SetUp() override {
        I2cFirmware::SetUp();
        run(CMD_INICIALIZA);
    }
    tesmar::sim::Eeprom &eeprom() { return board.i2c.eeprom(); }
    // Lets the last write cycle end.
    void settle() { board.run_for_ms(write_cycle_ms() + 1); }
};

TEST_F(Nvstore, WordsAreStoredHighByteFirstOnThirteenAddressBits) {
    struct Case {
        unsigned address, value;
        unsigned high_at, low_at;   // where the two bytes land
        unsigned high, low;
        unsigned read_back;
    };
    const Case cases[] = {
        {0x0010, 0x1234, 0x0010, 0x0011, 0x12, 0x34, 4660},
        {0x0020, 65536, 0x0020, 0x0021, 0x00, 0x00, 0},        // bit 16 dropped
        {0x1FFF, 0xABCD, 0x1FFF, 0x0000, 0xAB, 0xCD, 0xABCD},  // the low byte wraps to 0
        {0x2102, 0x0102, 0x0102, 0x0103, 0x01, 0x02, 0x0102},  // 0x2102 is 0x0102
    };
    for (const Case &c : cases) {
        run(CMD_E2POKEW, {c.address, c.value});
        settle();
        EXPECT_EQ(eeprom().at(c.high_at), c.high) << std::hex << c.address;
        EXPECT_EQ(eeprom().at(c.low_at), c.low) << std::hex << c.address;
        run(CMD_E2PEEKW, {c.address});
        EXPECT_EQ(result(0), c.read_back) << std::hex << c.address;
        EXPECT_TRUE(lock_free());
    }
    run(CMD_E2POKE, {0x2000, 0x5C});
    settle();
    EXPECT_EQ(eeprom().at(0x0000), 0x5C);
    run(CMD_E2PEEK, {0x2000});
    EXPECT_EQ(result(0), 0x5Cu);
}

TEST_F(Nvstore, ReadStraightAfterWritePollsUntilTheWriteCycleEnds) {
    board.i2c.bus().clear_events();
    run(CMD_POKE_PEEK, {0x0040, 0x5A});
    EXPECT_EQ(result(0), 0x5Au);
    // After the write's STOP: control bytes refused during the 5 ms cycle,
    // then the first one acknowledged, within one attempt of the cycle's end.
    auto &ev = board.i2c.bus().events();
    Cycles stop = 0, answered = 0;
    int refused = 0, stops_between = 0;
    for (auto &e : ev) {
        if (e.kind == I2cBus::Event::kStop && !stop) {
            stop = e.at;
            continue;
        }
        if (stop && !answered && e.kind == I2cBus::Event::kStop) ++stops_between;
        if (stop && e.kind == I2cBus::Event::kByte && e.byte == 0xA8) {
            if (!e.acked) ++refused;
            else if (!answered) answered = e.end;   // the acknowledge clock
        }
    }
    EXPECT_GE(refused, 4);
    EXPECT_EQ(stops_between, 0);   // the attempts follow each other with no stop condition
    EXPECT_GE(ms(answered - stop), write_cycle_ms());
    // Within one attempt of the cycle's end, up to its acknowledge clock's rise.
    EXPECT_LT(ms(answered - stop), write_cycle_ms() + (kAttemptHalfBits + 1) * half_bit_ms());
    EXPECT_TRUE(lock_free());
}

TEST_F(Nvstore, WriteDrivesRf0LowByOneClearWriteAndLeavesRf1Alone) {
    board.chip.portf.write(sfr::TRISF, 0x7C);   // RF0, RF1 outputs
    board.chip.portf.write(sfr::LATF, 0x03);   // both high: write-protected, transmitter on
    // Port F's registers (TRISF, PORTF, LATF, ODCF and their companions): RF1
    // is changed by interrupt handlers at any moment, so the firmware may
    // only write LATFCLR with the RF0 bit, never read LATF and write it back.
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    const tesmar::sim::Subscription writes_seen = board.engine.observe_writes([&](uint32_t address, uint32_t value) {
        if (address >= sfr::TRISF && address <= sfr::ODCFINV) writes.emplace_back(address, value);
    });
    run(CMD_E2POKE, {0x0100, 0x77});
    settle();
    EXPECT_EQ(eeprom().at(0x0100), 0x77);
    EXPECT_EQ(board.chip.portf.lat() & 0x3u, 0x2u);
    EXPECT_THAT(writes, ::testing::ElementsAre(std::make_pair(sfr::LATFCLR, 0x1u)));   // LATFCLR = RF0
}

// Faults on the EEPROM or the bus: every operation returns within its bound,
// the bus lock is free, reads give 0xFF, and everything works again once the
// fault is cleared.
TEST_F(Nvstore, FaultsAreBoundedAndTheEepromWorksAgainAfterwards) {
    // A failed bus step costs two waits.
    struct Fault {
        const char *name;
        std::function<void()> on, off;
        double bound_ms;
    };
    auto &parts = board.i2c;
    const Fault faults[] = {
        {"absent", [&] { parts.set_eeprom_absent(true); }, [&] { parts.set_eeprom_absent(false); }, polling_bound_ms()},
        {"never acknowledging", [&] { parts.set_eeprom_silent(true); }, [&] { parts.set_eeprom_silent(false); },
         polling_bound_ms()},
        {"SCL held low", [&] { parts.hold_scl_low(board.engine.now(), board.cycles_ms(60)); },
         [&] { board.run_for_ms(60); }, 2 * wait_ms() + 0.5},
    };
    eeprom().set(0x0030, 0x12);
    for (const Fault &f : faults) {
        f.on();
        board.i2c.bus().clear_events();
        const double poke = ms(run(CMD_E2POKE, {0x0030, 0x99}));
        // Nothing but refused control bytes went out: no address, no data
        // for a device that never answered.
        for (auto &e : board.i2c.bus().events()) {
            if (e.kind != I2cBus::Event::kByte) continue;
            EXPECT_EQ(e.byte, 0xA8) << f.name;
            EXPECT_FALSE(e.acked) << f.name;
        }
        EXPECT_LT(poke, f.bound_ms) << f.name;
        EXPECT_TRUE(lock_free()) << f.name;
        const double peek = ms(run(CMD_E2PEEK, {0x0030}));
        EXPECT_LT(peek, f.bound_ms) << f.name;
        EXPECT_EQ(result(0), 0xFFu) << f.name;
        EXPECT_TRUE(lock_free()) << f.name;
        std::printf("[ figure ] EEPROM %s: e2poke returns after %.1f ms, e2peek after %.1f ms of board time\n",
                    f.name, poke, peek);
        f.off();
        settle();
        EXPECT_EQ(eeprom().at(0x0030), 0x12) << f.name;
        run(CMD_E2PEEK, {0x0030});
        EXPECT_EQ(result(0), 0x12u) << f.name;
    }
    run(CMD_E2POKEW, {0x0030, 0x3456});
    run(CMD_E2PEEKW, {0x0030});
    EXPECT_EQ(result(0), 0x3456u);
}

// The EEPROM stops acknowledging somewhere in a word write: what it
// acknowledged is written, the rest is not, the write ends within its bound
// (the first byte's bus time and the second's polling), and the EEPROM works
// again afterwards.
TEST_F(Nvstore, EepromThatStopsAcknowledgingInAWordWriteCostsOnlyItsBound) {
    struct Case {
        int acks;             // bytes acknowledged before it stops
        uint8_t high, low;    // what 0x0060 and 0x0061 then hold
    };
    const Case cases[] = {
        {2, 0xAA, 0xBB},   // the first byte's low address refused: nothing written
        {4, 0x12, 0xBB},   // the first byte written, the second's control byte refused
        {6, 0x12, 0xBB},   // the second's low address refused
        {7, 0x12, 0xBB},   // the second's data refused
    };
    for (const Case &c : cases) {
        eeprom().set(0x0060, 0xAA);
        eeprom().set(0x0061, 0xBB);
        board.i2c.eeprom_stops_acknowledging_after(c.acks);
        const double took = ms(run(CMD_E2POKEW, {0x0060, 0x1234}));
        EXPECT_LT(took, 3.9 + polling_bound_ms()) << c.acks;
        EXPECT_TRUE(lock_free()) << c.acks;
        settle();
        EXPECT_EQ(eeprom().at(0x0060), c.high) << c.acks;
        EXPECT_EQ(eeprom().at(0x0061), c.low) << c.acks;
        board.i2c.eeprom_stops_acknowledging_after(-1);
        run(CMD_E2POKEW, {0x0060, 0x5678});
        run(CMD_E2PEEKW, {0x0060});
        EXPECT_EQ(result(0), 0x5678u) << c.acks;
    }
}

// nvstore.h: a byte access returns within 31 ms whatever happens on the bus,
// with the lock free. A device holds SCL low from every moment of the
// access in turn: during its bus steps, during acknowledge polling (a
// control byte refused, then the next attempt's repeated start with SCL
// held), with the EEPROM never answering.
TEST_F(Nvstore, EveryByteAccessEndsWithinItsBoundWhereverTheClockLineIsHeld) {
    struct Case {
        const char *what;
        int cmd;
        bool write_first;   // an e2poke just before: the access polls through its write cycle
        bool silent;
        double sweep_ms;    // the hold starts from 0 to this, in 0.45 ms steps
    };
    const Case cases[] = {
        {"e2poke", CMD_E2POKE, false, false, 4.2},
        {"e2peek", CMD_E2PEEK, false, false, 5.2},
        {"e2peek polling a write cycle", CMD_E2PEEK, true, false, 6.0},
        {"e2poke, EEPROM never answering", CMD_E2POKE, false, true, 12.2},
    };
    eeprom().set(0x0070, 0x33);
    for (const Case &c : cases) {
        double worst = 0;
        for (double at = 0; at <= c.sweep_ms; at += 0.45) {
            if (c.write_first) run(CMD_E2POKE, {0x0070, 0x11});
            board.i2c.set_eeprom_silent(c.silent);
            board.i2c.hold_scl_low(board.engine.now() + board.cycles_us(at * 1000), board.cycles_ms(16));
            const double took = ms(run(c.cmd, {0x0070, 0x22}));
            worst = std::max(worst, took);
            EXPECT_LE(took, 31.0) << c.what << ", SCL held from " << at << " ms";
            EXPECT_TRUE(lock_free()) << c.what << ", SCL held from " << at << " ms";
            board.run_for_ms(17);
            board.i2c.set_eeprom_silent(false);
            run(CMD_E2PEEK, {0x0070});   // clears the bus if it must, and works
            EXPECT_NE(result(0), 0xFFu) << c.what << ", SCL held from " << at << " ms";
        }
        std::printf("[ figure ] %s with SCL held at any moment: returns after %.1f ms at most\n", c.what, worst);
    }
}

TEST_F(Nvstore, WordWriteFigure) {
    settle();
    board.i2c.bus().clear_events();
    Cycles took = run(CMD_E2POKEW, {0x0000, 42});
    const double bus = bus_ms();
    std::printf("[ figure ] word write: %.2f ms on the bus (first START to last STOP, the second byte's "
                "polling included), e2pokew returns after %.2f ms\n",
                bus, ms(took));
    // In half bit times of 50.05 us: the first write from its START to its
    // STOP (75), the 5 ms write cycle, then the rest of the acknowledged
    // control byte, three bytes and the stop (58); at most one polling
    // attempt (21) more.
    const double least = 75 * half_bit_ms() + write_cycle_ms() + 58 * half_bit_ms();
    EXPECT_GT(bus, least);
    EXPECT_LT(bus, least + kAttemptHalfBits * half_bit_ms() + 0.1);
}

}  // namespace
