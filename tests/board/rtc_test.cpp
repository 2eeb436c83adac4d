// The real-time clock module (firmware/System/rtc) on the virtual board,
// through the I2C fixture image.
#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <vector>
#include <cstdio>

#include "i2c_firmware.h"

using namespace i2c_test;

namespace {

class Rtc : public I2cFirmware {
protected:
    void SetUp() override {
        I2cFirmware::SetUp();
        run(CMD_INICIALIZA);
    }
    tesmar::sim::RealTimeClock &clock() { return board.i2c.clock(); }
    void set_registers(const std::array<uint8_t, 7> &r) {
        for (unsigned n = 7; n-- > 0;) clock().set_reg(n, r[n]);   // seconds last: the second starts now
    }
};

TEST_F(Rtc, BcdConversions) {
    run(CMD_BCD);
    auto *bcd = board.image().variable<volatile unsigned char>("fx_bcd");
    auto *dec = board.image().variable<volatile unsigned char>("fx_dec");
    struct Case {
        unsigned plain, bcd;
    };
    // dec_bcd: (c / 10) x 16 + c % 10, to 8 bits.
    for (Case c : {Case{0, 0x00}, {7, 0x07}, {10, 0x10}, {59, 0x59}, {99, 0x99}, {100, 0xA0}, {255, 0x95}})
        EXPECT_EQ(bcd[c.plain], c.bcd) << "dec_bcd(" << c.plain << ")";
    // bcd_dec: high nibble x 10 + low nibble, to 8 bits.
    for (Case c : {Case{0, 0x00}, {59, 0x59}, {80, 0x80}, {99, 0x99}, {15, 0x0F}, {165, 0xFF}})
        EXPECT_EQ(dec[c.bcd], c.plain) << "bcd_dec(0x" << std::hex << c.bcd << ")";
}

TEST_F(Rtc, ReadConvertsEveryRegisterWholeAndLimitsMonthAndDay) {
    struct Case {
        const char *what;
        std::array<uint8_t, 7> registers;
        Tiempo expected;
    };
    const Case cases[] = {
        {"plain time", {0x30, 0x15, 0x08, 0x02, 0x21, 0x06, 0x24}, {30, 15, 8, 2, 21, 6, 24}},
        {"month 13 becomes 12", {0x00, 0x00, 0x00, 0x01, 0x01, 0x13, 0x24}, {0, 0, 0, 1, 1, 12, 24}},
        {"month 0 stays 0", {0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x24}, {0, 0, 0, 1, 1, 0, 24}},
        {"day of week 8 becomes 7", {0x00, 0x00, 0x00, 0x08, 0x01, 0x01, 0x24}, {0, 0, 0, 7, 1, 1, 24}},
        {"clock-halt bit adds 80", {0x80, 0x00, 0x00, 0x01, 0x01, 0x01, 0x00}, {80, 0, 0, 1, 1, 1, 0}},
        {"12-hour flag adds 40", {0x00, 0x00, 0x52, 0x01, 0x01, 0x01, 0x00}, {0, 0, 52, 1, 1, 1, 0}},
    };
    for (const Case &c : cases) {
        set_registers(c.registers);
        tiempo() = Tiempo{};
        run(CMD_LEE_RELOJ);
        EXPECT_EQ(tiempo(), c.expected) << c.what;
        EXPECT_TRUE(lock_free());
    }
}

TEST_F(Rtc, WriteOfMidnightZeroesTheFirstRegistersAndTheClockRuns) {
    set_registers({0x80 | 0x45, 0x33, 0x21, 0x05, 0x17, 0x09, 0x19});   // halted
    tiempo() = Tiempo{0, 0, 0, 3, 15, 6, 24};
    run(CMD_ESCRIBE_RELOJ);
    EXPECT_EQ(clock().reg(0), 0x00);   // bit 7, clock halt, cleared: running
    EXPECT_EQ(clock().reg(1), 0x00);
    EXPECT_EQ(clock().reg(2), 0x00);
    EXPECT_EQ(clock().reg(3), 0x03);
    EXPECT_EQ(clock().reg(4), 0x15);
    EXPECT_EQ(clock().reg(5), 0x06);
    EXPECT_EQ(clock().reg(6), 0x24);
    board.run_for_ms(2500);   // board seconds
    run(CMD_LEE_RELOJ);
    EXPECT_EQ(tiempo(), (Tiempo{2, 0, 0, 3, 15, 6, 24}));
}

TEST_F(Rtc, AbsentClockLeavesRecordAndChipAloneWithTheLockFree) {
    set_registers({0x10, 0x20, 0x03, 0x04, 0x05, 0x06, 0x07});
    board.i2c.set_clock_absent(true);
    tiempo() = Tiempo{1, 2, 3, 4, 5, 6, 7};
    Cycles took = run(CMD_LEE_RELOJ);
    EXPECT_EQ(tiempo(), (Tiempo{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_TRUE(lock_free());
    EXPECT_LT(ms(took), 1.5);   // start, one refused byte, stop
    board.i2c.set_clock_absent(false);
}

// Both operations give up at once, with a stop condition, when the clock
// refuses its control byte; the write also when it refuses the register
// pointer. On the bus: the refused byte, then the stop, and nothing else.
TEST_F(Rtc, RefusedControlByteOrPointerEndsTheTransactionAtOnce) {
    struct Case {
        const char *what;
        int cmd;
        int acks;                          // bytes the clock acknowledges before refusing
        std::vector<uint8_t> bytes;        // what goes on the bus, start to stop
    };
    const Case cases[] = {
        {"read, control byte refused", CMD_LEE_RELOJ, 0, {0xD0}},
        {"write, control byte refused", CMD_ESCRIBE_RELOJ, 0, {0xD0}},
        {"write, register pointer refused", CMD_ESCRIBE_RELOJ, 1, {0xD0, 0x00}},
    };
    for (const Case &c : cases) {
        set_registers({0x10, 0x20, 0x03, 0x04, 0x05, 0x06, 0x07});
        board.i2c.clock_stops_acknowledging_after(c.acks);
        board.i2c.bus().clear_events();
        tiempo() = Tiempo{1, 2, 3, 4, 5, 6, 7};
        run(c.cmd);
        std::vector<uint8_t> seen;
        int starts = 0, stops = 0;
        for (auto &e : board.i2c.bus().events()) {
            if (e.kind == I2cBus::Event::kByte) seen.push_back(e.byte);
            starts += e.kind == I2cBus::Event::kStart;
            stops += e.kind == I2cBus::Event::kStop;
        }
        EXPECT_EQ(seen, c.bytes) << c.what;
        EXPECT_EQ(starts, 1) << c.what;
        EXPECT_EQ(stops, 1) << c.what;
        EXPECT_EQ(board.i2c.bus().events().back().kind, I2cBus::Event::kStop) << c.what;
        EXPECT_EQ(tiempo(), (Tiempo{1, 2, 3, 4, 5, 6, 7})) << c.what;
        EXPECT_TRUE(lock_free()) << c.what;
        board.i2c.clock_stops_acknowledging_after(-1);
    }
}

// A clock whose register pointer an earlier transfer left elsewhere: both
// operations set it to 0 first, so they move registers 0 to 6 and nothing else.
TEST_F(Rtc, PointerLeftElsewhereIsSetBeforeEveryTransfer) {
    for (unsigned left : {5u, 7u, 0x3Fu}) {
        clock().set_reg(0x3F, 0xEE);
        clock().set_reg(7, 0x03);
        set_registers({0x30, 0x15, 0x08, 0x02, 0x21, 0x06, 0x24});
        board.i2c.set_clock_pointer(left);
        run(CMD_LEE_RELOJ);
        EXPECT_EQ(tiempo(), (Tiempo{30, 15, 8, 2, 21, 6, 24})) << left;
        board.i2c.set_clock_pointer(left);
        tiempo() = Tiempo{0, 1, 2, 3, 4, 5, 6};
        run(CMD_ESCRIBE_RELOJ);
        for (unsigned n = 0; n < 7; ++n) EXPECT_EQ(clock().reg(n), n) << left << " register " << n;
        EXPECT_EQ(clock().reg(7), 0x03) << left;
        EXPECT_EQ(clock().reg(0x3F), 0xEE) << left;
    }
}

// rtc.h: with a failed bus step an operation returns within 24 ms, the lock
// free. A device holds SCL low from every moment of the transaction in turn.
TEST_F(Rtc, EveryOperationEndsWithinItsBoundWhereverTheClockLineIsHeld) {
    for (int cmd : {CMD_LEE_RELOJ, CMD_ESCRIBE_RELOJ}) {
        double worst = 0;
        for (double at = 0; at <= 9.6; at += 0.45) {
            tiempo() = Tiempo{0, 0, 0, 1, 1, 1, 0};
            board.i2c.hold_scl_low(board.engine.now() + board.cycles_us(at * 1000), board.cycles_ms(16));
            const double took = ms(run(cmd));
            worst = std::max(worst, took);
            EXPECT_LE(took, 24.0) << cmd << ", SCL held from " << at << " ms";
            EXPECT_TRUE(lock_free()) << cmd << ", SCL held from " << at << " ms";
            board.run_for_ms(17);
            set_registers({0x30, 0x15, 0x08, 0x02, 0x21, 0x06, 0x24});
            run(CMD_LEE_RELOJ);   // the first transaction after the fault works
            EXPECT_EQ(tiempo(), (Tiempo{30, 15, 8, 2, 21, 6, 24})) << cmd << ", SCL held from " << at << " ms";
        }
        std::printf("[ figure ] %s with SCL held at any moment: returns after %.1f ms at most\n",
                    cmd == CMD_LEE_RELOJ ? "leeReloj" : "escribeReloj", worst);
    }
}

TEST_F(Rtc, ClockReadFigure) {
    set_registers({0x59, 0x59, 0x23, 0x07, 0x31, 0x12, 0x99});
    board.i2c.bus().clear_events();
    Cycles took = run(CMD_LEE_RELOJ);
    const double bus = bus_ms();
    std::printf("[ figure ] clock read: %.2f ms on the bus (START to STOP), leeReloj returns after %.2f ms\n", bus,
                ms(took));
    // From the START's SDA edge to the STOP's: the start's second half, 3
    // bytes written, the repeated start, 7 bytes read and the stop's first
    // two thirds, 186 half bit times of 50.05 us, and the firmware's steps.
    // Each of the 19 steps the master starts after the START (3 bytes, the
    // repeated start, 7 receptions and 7 acknowledges, the stop) waits for
    // the module to end the one before: at most a pass of the wait loop and
    // the calls into the next step, about six calls, eight register
    // accesses and two kernel time reads, as the hooks charge them.
    const tesmar::sim::CpuCosts &c = board.native()->costs();
    const double step_cycles =
        6.0 * (c.function_entry + c.function_exit) + 8.0 * c.register_access + 2.0 * c.kernel_pure;
    const double steps_ms = 19 * step_cycles * 1000.0 / board.engine.sysclk_hz();
    EXPECT_GT(bus, 186 * 0.05005);
    EXPECT_LT(bus, 186 * 0.05005 + steps_ms);
    EXPECT_EQ(tiempo(), (Tiempo{59, 59, 23, 7, 31, 12, 99}));
}

}  // namespace
