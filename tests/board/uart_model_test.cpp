// The UART models, the RS-485 transceiver and the far ends, checked against
// the data sheet with no driver in the way: the test writes the registers
// itself while the kernel fixture image idles, and watches the lines, the
// flags and the status bits in exact board cycles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "board.h"
#include "chip/sfr_map.h"

using namespace tesmar::sim;
using ::testing::ElementsAre;

namespace {

constexpr uint32_t kU1 = sfr::U1MODE, kU2 = sfr::U2MODE;
constexpr uint32_t kMode = 0x00, kSta = 0x10, kTxreg = 0x20, kRxreg = 0x30, kBrg = 0x40;
constexpr uint32_t kLatf = sfr::LATF, kTrisf = sfr::TRISF;
constexpr uint32_t kTxRxOn = Uart::kUtxen | Uart::kUrxen;

class UartModel : public ::testing::Test {
protected:
    Board board{"kernel-fixture"};
    Uart &u1 = board.chip.uart1;
    Uart &u2 = board.chip.uart2;

    void SetUp() override { board.run_for_us(100); }   // boot; the fixture leaves the UARTs alone

    void reg(Uart &u, uint32_t offset, uint32_t value) { u.write((&u == &u1 ? kU1 : kU2) + offset, value); }
    uint32_t rd(Uart &u, uint32_t offset) { return u.read((&u == &u1 ? kU1 : kU2) + offset, false); }
    uint32_t status(Uart &u) { return u.status(); }
    void clear_oerr(Uart &u) { reg(u, kSta, u.status() & ~Uart::kOerr); }
    void start(Uart &u, uint32_t brg, uint32_t mode = Uart::kOn, uint32_t sta = kTxRxOn) {
        reg(u, kBrg, brg);
        reg(u, kMode, mode);
        reg(u, kSta, sta);
    }
    void drive_rs485(bool on) {
        board.chip.portf.write(kTrisf, 0x7Du);   // RF1 an output
        board.chip.portf.write(kLatf, on ? 0x2u : 0u);
    }
    std::vector<uint16_t> drain(Uart &u) {
        std::vector<uint16_t> out;
        while (status(u) & Uart::kUrxda) out.push_back(static_cast<uint16_t>(rd(u, kRxreg)));
        return out;
    }
    bool logged(const std::string &source, const std::string &needle) {
        for (auto &e : board.log().entries())
            if (e.source == source && e.text.find(needle) != std::string::npos) return true;
        return false;
    }
};

// ---------------------------------------------------------------- bit timing

struct RateCase {
    uint32_t brg, mode;
    Cycles bit;   // CPU cycles at 80 MHz, PBCLK 40 MHz
};

class UartRate : public UartModel, public ::testing::WithParamInterface<RateCase> {};

TEST_P(UartRate, CharacterTakesTenBitTimesAndArrivesAtItsStopBitMiddle) {
    const RateCase &c = GetParam();
    start(u2, c.brg, c.mode);
    ASSERT_EQ(u2.bit_cycles(), c.bit);
    board.serial.console.set_baud(80e6 / static_cast<double>(c.bit));
    Cycles t0 = board.engine.now();
    reg(u2, kTxreg, 'A');
    EXPECT_FALSE(status(u2) & Uart::kTrmt);
    board.engine.run_until(t0 + 10 * c.bit - 1);
    EXPECT_FALSE(status(u2) & Uart::kTrmt);   // the stop bit is still going out
    board.engine.run_until(t0 + 10 * c.bit);
    EXPECT_TRUE(status(u2) & Uart::kTrmt);
    ASSERT_EQ(board.serial.console.heard().size(), 1u);
    const auto &h = board.serial.console.heard()[0];
    EXPECT_EQ(h.value, 'A');
    EXPECT_FALSE(h.framing_error);
    EXPECT_EQ(h.start, t0);
    EXPECT_EQ(h.end, t0 + 9 * c.bit + c.bit / 2);
    // 'A' = 0x41 LSB first between start and stop: 0 1000 0010 1, six level changes.
    EXPECT_EQ(u2.tx().changes(), 6u);
}

INSTANTIATE_TEST_SUITE_P(BrgAndBrgh, UartRate,
                         ::testing::Values(RateCase{42, Uart::kOn, 1376},                  // port 2: 58,140 baud
                                           RateCase{85, Uart::kOn, 2752},                  // port 1: 29,070 baud
                                           RateCase{172, Uart::kOn | Uart::kBrgh, 1384},   // x4 clock
                                           RateCase{0, Uart::kOn, 32}));                   // 2.5 Mbaud

// ---------------------------------------------------------------- transmit flag

struct TxFlagCase {
    uint32_t utxisel;
    uint32_t raised;   // U2TXIF events for enabling the transmitter and sending 5 bytes
};

class UartTxFlag : public UartModel, public ::testing::WithParamInterface<TxFlagCase> {};

TEST_P(UartTxFlag, RaisedByEventsNotByLevel) {
    start(u2, 42, Uart::kOn, kTxRxOn | (GetParam().utxisel << 14));
    Cycles t0 = board.engine.now();
    for (char c : std::string("HELLO")) reg(u2, kTxreg, static_cast<uint8_t>(c));
    // One byte in the shift register, four in the buffer: full.
    EXPECT_TRUE(status(u2) & Uart::kUtxbf);
    reg(u2, kTxreg, '!');
    EXPECT_TRUE(logged("uart2", "transmit buffer full: byte lost"));
    board.engine.run_until(t0 + 60 * u2.bit_cycles());
    EXPECT_EQ(board.serial.console.text(), "HELLO");
    // Back to back: each character starts where the last one ended.
    const auto &h = board.serial.console.heard();
    for (size_t i = 0; i < h.size(); ++i) EXPECT_EQ(h[i].start, t0 + 10 * i * u2.bit_cycles());
    EXPECT_EQ(board.chip.intc.raised_count(kIrqU2TX), GetParam().raised);
}

INSTANTIATE_TEST_SUITE_P(Utxisel, UartTxFlag,
                         ::testing::Values(TxFlagCase{0, 1 + 5},    // on enable, then each byte into the shift register
                                           TxFlagCase{1, 1},        // once, when the last bit has gone out
                                           TxFlagCase{2, 1 + 2}));  // on enable, then on each move that empties the
                                                                    // buffer: 'H' at once, 'O' at the end

// ---------------------------------------------------------------- receive

TEST_F(UartModel, FifthCharacterOverrunsAndStopsReceptionUntilOerrIsCleared) {
    start(u2, 42);
    board.serial.console.send("123456");
    board.run_for_ms(2);
    EXPECT_TRUE(status(u2) & Uart::kOerr);
    EXPECT_TRUE(board.chip.intc.flag(kIrqU2E));
    EXPECT_EQ(u2.overruns(), 1u);   // the 5th; the 6th came while reception was stopped
    EXPECT_EQ(board.chip.intc.raised_count(kIrqU2RX), 4u);
    // Clearing OERR empties the buffer; the next character is received.
    clear_oerr(u2);
    EXPECT_FALSE(status(u2) & Uart::kUrxda);
    board.serial.console.send("Z");
    board.run_for_ms(1);
    EXPECT_THAT(drain(u2), ElementsAre('Z'));
}

TEST_F(UartModel, CharactersAreReadInOrderFromTheFifo) {
    start(u2, 42);
    board.serial.console.send("abcd");
    board.run_for_ms(1);
    EXPECT_FALSE(status(u2) & Uart::kOerr);
    EXPECT_THAT(drain(u2), ElementsAre('a', 'b', 'c', 'd'));
    rd(u2, kRxreg);
    EXPECT_TRUE(logged("uart2", "receive buffer empty"));
}

struct RxFlagCase {
    uint32_t urxisel;
    std::vector<int> raised_after;   // characters held when U2RXIF was raised
};

class UartRxFlag : public UartModel, public ::testing::WithParamInterface<RxFlagCase> {};

TEST_P(UartRxFlag, RaisedPerCharacterOrAtThreshold) {
    start(u2, 42, Uart::kOn, kTxRxOn | (GetParam().urxisel << 6));
    std::vector<int> raised_after;
    uint32_t seen = 0;
    board.serial.console.send("wxyz");
    for (int i = 0; i < 200; ++i) {   // step through the four characters
        board.run_for_us(5);
        uint32_t n = board.chip.intc.raised_count(kIrqU2RX);
        if (n != seen) raised_after.push_back(static_cast<int>(u2.bytes_received()));
        seen = n;
    }
    EXPECT_EQ(raised_after, GetParam().raised_after);
}

INSTANTIATE_TEST_SUITE_P(Urxisel, UartRxFlag,
                         ::testing::Values(RxFlagCase{0, {1, 2, 3, 4}}, RxFlagCase{1, {1, 2, 3, 4}},
                                           RxFlagCase{2, {3}}, RxFlagCase{3, {4}}));

// ---------------------------------------------------------------- line faults and rates

struct LineCase {
    const char *name;
    double far_baud;            // the console's rate
    FrameFormat::Parity parity; // on both ends
    bool good_stop;
    bool expect_clean;          // received as sent, no error
};

class UartLine : public UartModel, public ::testing::WithParamInterface<LineCase> {};

TEST_P(UartLine, FarEndAtItsOwnRate) {
    const LineCase &c = GetParam();
    uint32_t pdsel = c.parity == FrameFormat::kEven ? 1u : c.parity == FrameFormat::kOdd ? 2u : 0u;
    start(u2, 42, Uart::kOn | (pdsel << 1));
    FrameFormat f;
    f.parity = c.parity;
    SerialEndpoint &far = board.serial.console;
    far.set_baud(c.far_baud);
    far.set_format(f);
    far.send_char(0x5A, c.good_stop);
    reg(u2, kTxreg, 0xA5);
    board.run_for_ms(1);
    bool ferr = status(u2) & Uart::kFerr;   // of the character at the top of the buffer
    std::vector<uint16_t> got = drain(u2);
    bool clean_in = got.size() == 1 && got[0] == 0x5A && u2.framing_errors() == 0 && !board.chip.intc.flag(kIrqU2E);
    bool clean_out = far.heard().size() == 1 && far.heard()[0].value == 0xA5 && !far.heard()[0].framing_error &&
                     !far.heard()[0].parity_error;
    EXPECT_EQ(clean_in, c.expect_clean) << c.name;
    if (c.good_stop) {
        EXPECT_EQ(clean_out, c.expect_clean) << c.name;
    } else {
        EXPECT_TRUE(ferr) << c.name;
        EXPECT_THAT(got, ElementsAre(0x5A)) << c.name;   // stored like any other character
    }
}

INSTANTIATE_TEST_SUITE_P(
    RatesAndFrames, UartLine,
    ::testing::Values(LineCase{"same rate", kPort2Baud, FrameFormat::kNone, true, true},
                      LineCase{"57,600 baud, 0.9% off", 57600, FrameFormat::kNone, true, true},
                      LineCase{"even parity both ends", kPort2Baud, FrameFormat::kEven, true, true},
                      LineCase{"odd parity both ends", kPort2Baud, FrameFormat::kOdd, true, true},
                      LineCase{"38,400 baud", 38400, FrameFormat::kNone, true, false},
                      LineCase{"115,200 baud", 115200, FrameFormat::kNone, true, false},
                      LineCase{"stop bit sent as 0", kPort2Baud, FrameFormat::kNone, false, false}),
    [](const auto &info) {
        std::string s;
        for (const char *p = info.param.name; *p; ++p) s += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return s;
    });

TEST_F(UartModel, NoiseShorterThanHalfABitIsIgnoredAndABreakIsAFramingError) {
    start(u2, 42);
    Cycles bit = u2.bit_cycles();
    board.serial.noise(2, board.engine.now() + 100, bit / 4);
    board.run_for_ms(1);
    EXPECT_FALSE(status(u2) & Uart::kUrxda);
    board.serial.noise(2, board.engine.now() + 100, 12 * bit);
    board.run_for_ms(1);
    EXPECT_TRUE(status(u2) & Uart::kFerr);
    EXPECT_THAT(drain(u2), ElementsAre(0x00));
    EXPECT_TRUE(board.chip.intc.flag(kIrqU2E));
}

TEST_F(UartModel, SwitchingOffEmptiesBothBuffersAndFreesTheLine) {
    start(u2, 42);
    board.serial.console.send("q");
    board.run_for_ms(1);
    for (char c : std::string("abc")) reg(u2, kTxreg, static_cast<uint8_t>(c));
    board.run_for_us(50);   // in the middle of 'a'
    reg(u2, kMode, 0);
    EXPECT_FALSE(status(u2) & Uart::kUrxda);
    EXPECT_TRUE(status(u2) & Uart::kTrmt);
    EXPECT_TRUE(u2.tx().level());
    board.run_for_ms(1);
    // The far end gets 'a' cut short 2.9 bits in: bit 0 (1) and bit 1 (0), then idle 1s.
    ASSERT_EQ(board.serial.console.heard().size(), 1u);
    EXPECT_EQ(board.serial.console.heard()[0].value, 0xFD);
    EXPECT_EQ(u2.bytes_sent(), 1u);
}

// ---------------------------------------------------------------- RS-485

struct BusCase {
    const char *name;
    bool de;                 // RF1
    bool echo_missing;
    char board_sends;        // 0: nothing
    char station_sends;      // 0: nothing
    std::string station_hears;
    std::vector<uint16_t> board_receives;
};

class Rs485 : public UartModel, public ::testing::WithParamInterface<BusCase> {};

TEST_P(Rs485, DriverEnableDecidesWhoOwnsTheBus) {
    const BusCase &c = GetParam();
    start(u1, 85);
    drive_rs485(c.de);
    board.serial.rs485.set_echo_missing(c.echo_missing);
    if (c.station_sends) board.serial.station.send(std::string(1, c.station_sends));
    if (c.board_sends) reg(u1, kTxreg, static_cast<uint8_t>(c.board_sends));
    board.run_for_ms(2);
    EXPECT_EQ(board.serial.station.text(), c.station_hears) << c.name;
    EXPECT_EQ(drain(u1), c.board_receives) << c.name;
    EXPECT_EQ(u1.rx().changes() == 0, c.board_receives.empty()) << c.name;   // U1RX stays idle
}

INSTANTIATE_TEST_SUITE_P(
    Bus, Rs485,
    ::testing::Values(BusCase{"driving: the board hears its own byte", true, false, 'A', 0, "A", {'A'}},
                      BusCase{"driving without echo", true, true, 'A', 0, "A", {}},
                      BusCase{"listening: the board's byte goes nowhere", false, false, 'A', 0, "", {}},
                      BusCase{"listening: a station is heard", false, false, 0, 'S', "", {'S'}},
                      BusCase{"driving: a station's byte is lost", true, false, 0, 'S', "", {}}),
    [](const auto &info) { return std::to_string(info.index); });

TEST_F(UartModel, EchoOfTheLastByteArrivesHalfABitBeforeTheShiftRegisterEmpties) {
    start(u1, 85);
    drive_rs485(true);
    Cycles t0 = board.engine.now(), bit = u1.bit_cycles();
    reg(u1, kTxreg, 'E');
    ASSERT_TRUE(board.engine.run_until([&] { return (status(u1) & Uart::kUrxda) != 0; }, t0 + 20 * bit));
    Cycles echo = board.engine.now();
    EXPECT_FALSE(status(u1) & Uart::kTrmt);
    ASSERT_TRUE(board.engine.run_until([&] { return (status(u1) & Uart::kTrmt) != 0; }, t0 + 20 * bit));
    // Within the few cycles of a hook: 9.5 and 10 bit times after the start bit.
    EXPECT_NEAR(static_cast<double>(echo - t0), 9.5 * bit, 16);
    EXPECT_NEAR(static_cast<double>(board.engine.now() - t0), 10.0 * bit, 16);
}

}  // namespace
