// What both port drivers share, checked on each port through its far end:
// the 16-byte receive ring, the byte values a reader gets, a receive
// overrun, and a writer that outpaces the line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "chip/sfr_map.h"
#include "serial_board.h"

using namespace tesmar::sim;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

class SerialPort : public SerialBoard, public ::testing::WithParamInterface<int> {
protected:
    int port() const { return GetParam(); }
};

TEST_P(SerialPort, RingKeepsTheFirstSixteenBytesInOrder) {
    boot();
    far(port()).send("ABCDEFGHIJKLMNOPQ");   // 17, nobody reading
    board.run_for_ms(10);
    EXPECT_EQ(board.fw<volatile unsigned char>(port() == 1 ? "charsRXU1" : "charsRXU2"), 16);
    EXPECT_EQ(uart(port()).bytes_received(), 17u);   // the 17th reached the driver, which dropped it
    start_reading(port());
    board.run_for_ms(10);
    std::vector<int> want;
    for (char c : std::string("ABCDEFGHIJKLMNOP")) want.push_back(c);
    EXPECT_THAT(taken(port()), ElementsAreArray(want));
    // Storing resumes once the reader has made room.
    far(port()).send("R");
    board.run_for_ms(5);
    want.push_back('R');
    EXPECT_THAT(taken(port()), ElementsAreArray(want));
}

TEST_P(SerialPort, ReaderGetsEveryByteValueAsASignedChar) {
    boot();
    start_reading(port());
    board.run_for_ms(1);
    far(port()).send(std::string("\x00\x41\x7F\x80\xE9\xFF", 6));
    board.run_for_ms(10);
    // 0x00 is a byte like any other once serHitUx has said one is there.
    EXPECT_THAT(taken(port()), ElementsAre(0, 0x41, 0x7F, -128, -23, -1));
}

TEST_P(SerialPort, OverrunIsClearedAndReceptionResumesWithTheNextByte) {
    boot();
    start_reading(port());
    ring(kMask);   // the UART's 4-byte buffer fills while interrupts are held off
    ASSERT_TRUE(run_until([&] { return var<int>("fx_masked") == 1; }));
    far(port()).send("123456");
    release_at(board.engine.now() + 70 * uart(port()).bit_cycles());
    board.run_for_ms(30);
    EXPECT_EQ(uart(port()).overruns(), 1u);
    EXPECT_FALSE(uart(port()).status() & Uart::kOerr);
    far(port()).send("Z");
    board.run_for_ms(5);
    // The first byte is taken by the receive branch; clearing OERR empties
    // the UART's buffer (2 to 4) and 5 and 6 came while reception was stopped.
    EXPECT_THAT(taken(port()), ElementsAre('1', 'Z'));
}

TEST_P(SerialPort, WriterThatOutpacesTheLineWaitsForThePlaceTheHandlerFrees) {
    boot();
    // The ring holds 32; the UART holds one byte shifting out and 4 waiting.
    // The line takes a byte now and then while the writer fills them, so
    // the message is long enough to fill the ring whatever a call costs, as
    // long as a call is quicker than a byte on the line.
    std::string text;
    for (int i = 0; i < 100; ++i) text += static_cast<char>('0' + i % 64);
    // Every byte a transmit handler hands to the UART, with its board time
    // (in a handler the CPU runs at the source's priority level, threads at 0).
    const uint32_t txreg = port() == 1 ? sfr::U1TXREG : sfr::U2TXREG;
    std::vector<Cycles> refills;
    const Subscription refills_seen = board.engine.observe_writes([&](uint32_t address, uint32_t) {
        if (address == txreg && (board.native()->status() & TESMAR_STATUS_IPL_MASK)) refills.push_back(board.engine.now());
    });
    write(port(), text);
    ASSERT_TRUE(run_until([&] { return var<int>("fx_blocked_call") != 0; }));
    const int blocked = var<int>("fx_blocked_call");
    const Cycles asked = board.engine.now();
    EXPECT_GE(blocked, 33);
    ASSERT_TRUE(run_until([&] { return var<int>("fx_out_done") >= blocked; }));
    const Cycles returned = board.engine.now();
    ASSERT_TRUE(run_until([&] { return far(port()).heard().size() == text.size(); }, 100));
    EXPECT_EQ(far(port()).text(), text);
    // The blocked call returned right after a byte moved into the shift
    // register (its start bit on the line) and the handler refilled the UART
    // from the ring: after that refill, and before the next byte moved.
    const auto &h = far(port()).heard();
    size_t moved = 0;
    while (moved < h.size() && h[moved].start <= asked) ++moved;
    ASSERT_LT(moved + 1, h.size());
    auto refill = std::find_if(refills.begin(), refills.end(), [&](Cycles t) { return t >= h[moved].start; });
    ASSERT_NE(refill, refills.end());
    EXPECT_LT(*refill, h[moved + 1].start);
    EXPECT_GE(returned, *refill);
    EXPECT_LT(returned, h[moved + 1].start);
    RecordProperty("blocked_call", blocked);
    RecordProperty("return_latency_cycles", static_cast<int>(returned - h[moved].start));
    // The line never idled: each byte starts as the one before ends.
    for (size_t i = 1; i < h.size(); ++i) EXPECT_EQ(h[i].start - h[i - 1].start, 10 * uart(port()).bit_cycles()) << i;
    if (port() == 1) {
        // RF1 went up once and stayed up for the whole message.
        const auto &de = board.serial.rs485.de_changes();
        ASSERT_GE(de.size(), 1u);
        EXPECT_TRUE(de[0].level);
        EXPECT_LT(de[0].when, h.front().start);
        if (de.size() > 1) {
            EXPECT_GT(de[1].when, h.back().end);
        }
    }
}

// Both ports busy both ways, the console 0.9 % off the board's rate: the
// same run twice gives the same event log, byte for byte and cycle for cycle.
struct TrafficRun : SerialBoard {
    void TestBody() override {}
    uint64_t run() {
        boot();
        start_reading(1);
        start_reading(2);
        board.serial.console.set_baud(57600);
        board.serial.console.send("console bytes at 57600");
        board.serial.station.send("station", board.engine.now() + board.cycles_ms(3));
        write(2, "answer on port 2");
        board.run_for_ms(40);
        write(1, "answer on port 1");
        board.run_for_ms(60);
        EXPECT_EQ(taken(2).size(), 22u);
        EXPECT_EQ(taken(1).size(), 7u);
        EXPECT_EQ(board.serial.console.text(), "answer on port 2");
        return board.log().digest();
    }
};

TEST(SerialTraffic, SameRunTwiceGivesIdenticalLog) {
    uint64_t digest[2];
    for (uint64_t &d : digest) {
        TrafficRun r;
        d = r.run();
    }
    EXPECT_EQ(digest[0], digest[1]);
}

INSTANTIATE_TEST_SUITE_P(Port, SerialPort, ::testing::Values(1, 2),
                         [](const auto &info) { return "port" + std::to_string(info.param); });

}  // namespace
