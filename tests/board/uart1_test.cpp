// The port-1 RS-485 driver on the virtual board: when RF1 (the transceiver's
// driver enable) rises and falls, what is kept of what the line brings back,
// timed in exact service ticks (Timer 2 matches) and board cycles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chip/sfr_map.h"
#include "serial_board.h"

using namespace tesmar::sim;
using ::testing::ElementsAre;

namespace {

class Port1 : public SerialBoard {
protected:
    SerialEndpoint &station = board.serial.station;
    const std::vector<Rs485Bus::DeChange> &de() { return board.serial.rs485.de_changes(); }
    uint32_t service_ticks() { return board.chip.timer2.matches(); }
};

TEST_F(Port1, FreshDriverHasNothingAndListens) {
    boot();
    EXPECT_EQ(fresh(0), 0);   // serHitU1
    EXPECT_EQ(fresh(1), 0);   // charInU1
    EXPECT_EQ(fresh(3), 0);   // RF1
    EXPECT_FALSE(rf1());
    EXPECT_TRUE(de().empty());
}

TEST_F(Port1, OneByteHoldsTheLineUntilTheFifthServiceTick) {
    boot();
    write(1, "A");
    ASSERT_TRUE(run_until([&] { return board.chip.uart1.bytes_sent() == 1; }));
    const uint32_t sent_tick = service_ticks();
    ASSERT_TRUE(run_until([&] { return !rf1(); }, 20));
    ASSERT_EQ(de().size(), 2u);
    ASSERT_EQ(station.heard().size(), 1u);
    const auto &a = station.heard()[0];
    EXPECT_EQ(a.value, 'A');
    // RF1 rose before the start bit and fell on the 5th service tick after
    // the byte was sent, not on its echo: the echo arrives half a bit before
    // the shift register is empty, so the release test (TRMT set) fails.
    EXPECT_TRUE(de()[0].level);
    EXPECT_LT(de()[0].when, a.start);
    EXPECT_EQ(service_ticks(), sent_tick + 5);
    EXPECT_GT(de()[1].when, a.end + board.chip.uart1.bit_cycles());
    EXPECT_EQ(board.fw<volatile unsigned char>("t485"), 0);
    EXPECT_EQ(board.fw<volatile unsigned char>("charsRXU1"), 0);   // the echo was not stored
    RecordProperty("hold_after_stop_bit_us", static_cast<int>((de()[1].when - a.end) / 80));
}

TEST_F(Port1, EchoReleasesTheLineOnceTheShiftRegisterIsEmpty) {
    boot();
    // The writer keeps interrupts masked after its byte, so the echo is
    // served only once the stop bit has gone out (TRMT set).
    write(1, "A", /*hold=*/true);
    ASSERT_TRUE(run_until([&] { return var<int>("fx_masked") == 1; }));
    const uint32_t sent_tick = service_ticks();
    const Cycles released = board.engine.now() + 12 * bit1();
    release_at(released);
    // The write that lets RF1 go: in which interrupt (a handler runs at its
    // source's priority level, threads at 0), after how many service ticks.
    uint64_t taken_at_release = 0, taken_at_fall = 0;
    uint32_t ticks_at_release = 0, ticks_at_fall = 0;
    bool in_handler = false;
    board.engine.at(released, [&] {
        taken_at_release = board.engine.interrupts_taken();
        ticks_at_release = service_ticks();
    });
    const Subscription fall_seen = board.engine.observe_writes([&](uint32_t address, uint32_t value) {
        if (address == sfr::LATFCLR && (value & 2u)) {   // LATFCLR with RF1
            in_handler = (board.native()->status() & TESMAR_STATUS_IPL_MASK) != 0;
            taken_at_fall = board.engine.interrupts_taken();
            ticks_at_fall = service_ticks();
        }
    });
    ASSERT_TRUE(run_until([&] { return !rf1(); }, 20));
    ASSERT_EQ(de().size(), 2u);
    EXPECT_GE(de()[1].when, released);
    // The echo's interrupt, taken on unmasking: the first interrupt after
    // it, with no service tick in between.
    EXPECT_TRUE(in_handler);
    EXPECT_EQ(taken_at_fall, taken_at_release + 1);
    EXPECT_EQ(ticks_at_fall, ticks_at_release);
    EXPECT_LT(service_ticks(), sent_tick + 5);
    EXPECT_EQ(station.text(), "A");
    EXPECT_EQ(board.fw<volatile unsigned char>("charsRXU1"), 0);
    // t485 keeps running; its expiry later changes nothing.
    board.run_for_ms(12);
    EXPECT_EQ(board.fw<volatile unsigned char>("t485"), 0);
    EXPECT_EQ(de().size(), 2u);
}

TEST_F(Port1, NothingReceivedWhileDrivingReachesTheRing) {
    boot();
    start_reading(1);
    // A station starts a byte; three bits in, the board starts a message and
    // its driver takes the bus: the station's byte arrives garbled while RF1 is high.
    const Cycles t = board.engine.now() + board.cycles_us(100);
    station.send("x", t);
    write(1, "AB", false, t + 3 * bit1());
    board.run_for_ms(15);
    EXPECT_FALSE(rf1());
    EXPECT_EQ(board.chip.uart1.bytes_sent(), 2u);
    EXPECT_EQ(board.chip.uart1.bytes_received(), 3u);   // the garbled byte and both echoes
    EXPECT_TRUE(taken(1).empty());
    // Listening again, the next byte is kept.
    station.send("y");
    board.run_for_ms(2);
    EXPECT_THAT(taken(1), ElementsAre('y'));
}

TEST_F(Port1, MissingEchoStillReleasesOnTheFifthServiceTick) {
    boot();
    board.serial.rs485.set_echo_missing(true);
    write(1, "AB");
    ASSERT_TRUE(run_until([&] { return board.chip.uart1.bytes_sent() == 2; }));
    const uint32_t sent_tick = service_ticks();
    ASSERT_TRUE(run_until([&] { return !rf1(); }, 20));
    EXPECT_EQ(service_ticks(), sent_tick + 5);
    EXPECT_EQ(station.text(), "AB");
    EXPECT_EQ(board.chip.uart1.bytes_received(), 0u);
}

// The hold runs out between the steps of a write: the writer has raised RF1
// (step 1) when a more urgent thread takes the CPU for 8 service ticks. The
// count left by the byte before it lowers RF1 meanwhile; the transmit
// interrupt raises it again before it hands the byte to the UART, so the
// byte goes out with the transceiver driving.
TEST_F(Port1, HoldRunningOutBetweenTheStepsOfAWriteIsRaisedAgainBeforeTheByte) {
    boot();
    board.serial.rs485.set_echo_missing(true);   // no echo release: only the count lowers RF1
    var<int>("fx_spin_ticks") = 8;
    bool rung = false;
    const Subscription step_seen = board.engine.observe_writes([&](uint32_t address, uint32_t value) {
        // LATFSET with RF1 from the writer of the second byte: its step 1.
        if (address == sfr::LATFSET && (value & 2u) && var<int>("fx_out_done") == 1 && !rung) {
            rung = true;
            var<int>("fx_cmd") = kSpin;
            board.chip.intc.raise(kIrqCoreTimer);
        }
    });
    write(1, "ab");
    board.run_for_ms(40);
    ASSERT_TRUE(rung);
    EXPECT_EQ(station.text(), "ab");
    ASSERT_EQ(station.heard().size(), 2u);
    const Cycles b_start = station.heard()[1].start;
    // Up, down on the count (while the writer was held), up again before
    // b's start bit, down 5 ticks after b.
    ASSERT_EQ(de().size(), 4u);
    EXPECT_TRUE(de()[0].level);
    EXPECT_FALSE(de()[1].level);
    EXPECT_TRUE(de()[2].level);
    EXPECT_FALSE(de()[3].level);
    EXPECT_LT(de()[1].when, b_start);
    EXPECT_LT(de()[2].when, b_start);
    EXPECT_GT(b_start - station.heard()[0].start, 8 * board.cycles_us(2001.6) - board.cycles_us(2001.6));
}

// A message much longer than the hold, with no echo: every transmit
// interrupt reloads the count while service ticks, at level 1, keep counting
// it down and the level-3 transmit interrupt cuts into them. RF1 rises once,
// stays high under every byte and falls on the 5th service tick after the
// last byte was handed to the UART.
TEST_F(Port1, Rf1StaysHighUnderEveryByteOfALongMessage) {
    boot();
    board.serial.rs485.set_echo_missing(true);
    const std::string text(60, 'x');
    uint32_t sent_tick = 0;   // the service tick count when the handler last wrote U1TXREG
    const Subscription sends_seen = board.engine.observe_writes([&](uint32_t address, uint32_t) {
        if (address == sfr::U1TXREG) sent_tick = service_ticks();
    });
    write(1, text);
    ASSERT_TRUE(run_until([&] { return board.chip.uart1.bytes_sent() == text.size(); }, 100));
    ASSERT_TRUE(run_until([&] { return !rf1(); }, 20));
    EXPECT_EQ(station.text(), text);
    ASSERT_EQ(de().size(), 2u);
    EXPECT_LT(de()[0].when, station.heard().front().start);
    EXPECT_GT(de()[1].when, station.heard().back().start + 10 * bit1());
    EXPECT_EQ(service_ticks(), sent_tick + 5);
}

TEST_F(Port1, ServiceTickLeavesRf1AloneWhenNoHoldIsRunning) {
    boot();
    ring(kRaiseRf1);
    board.run_for_ms(1);
    ASSERT_TRUE(rf1());
    ASSERT_EQ(board.fw<volatile unsigned char>("t485"), 0);
    const uint32_t from = service_ticks();
    board.run_for_ms(50);
    EXPECT_GE(service_ticks(), from + 20);
    EXPECT_TRUE(rf1());
    EXPECT_EQ(de().size(), 1u);
}

}  // namespace
