// The communicator build on the virtual board: frames enter port 2 at the
// line's pace from a far end that plays the modem, and the board's answers
// are heard on the same line. Internal state is read only where the line
// cannot show it (channel hold, error count, link-alive value).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "board.h"
#include "board_clocks.h"
#include "devices/modem_line.h"
#include "protocol/host_frame.h"
#include "devices/plc_modem.h"

using namespace tesmar::sim;
namespace host_frame = tesmar::host_frame;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// The kernel mutex as the firmware lays it out: owner, then the held flag.
struct MutexView {
    void *owner;
    uint32_t locked;
};

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Checksum of a host frame as the receiver checks it: bytes 1 to the end.
uint8_t sum_from_1(const Bytes &b, size_t end) {
    uint8_t s = 0;
    for (size_t i = 1; i < end; ++i) s = static_cast<uint8_t>(s + b[i]);
    return s;
}

// A frame with an arbitrary length field (for frames the modem never sends).
Bytes raw_frame(uint16_t length, const Bytes &after_length) {
    Bytes f = {0xCA, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
    f.insert(f.end(), after_length.begin(), after_length.end());
    f.push_back(sum_from_1(f, f.size()));
    return f;
}

const Bytes kReleaseFrame = {0xCA, 0x02, 0x00, 0x00, 0x00, 0x02};
const Bytes kNopFrame = {0xCA, 0x02, 0x00, 0x00, 0x00, 0x02};

Bytes report(uint8_t b5, uint8_t b6, uint8_t b7) { return host_frame::frame(0x60, {b5, b6, b7}); }

// Application messages.
Bytes read_words(uint8_t destino, uint8_t n, uint8_t t0 = 0, uint8_t t1 = 0) { return {4, 0, 0, t0, t1, 2, destino, n}; }
Bytes read_bits(uint8_t destino, uint8_t n) { return {2, 0, 0, 0, 0, 2, destino, n}; }
Bytes write_words(uint8_t destino, const std::vector<uint16_t> &v) {
    Bytes m = {3, 0, 0, 0, 0, static_cast<uint8_t>(2 * v.size() + 2), destino, static_cast<uint8_t>(v.size())};
    for (uint16_t w : v) {
        m.push_back(static_cast<uint8_t>(w >> 8));
        m.push_back(static_cast<uint8_t>(w));
    }
    return m;
}
Bytes write_bits(uint8_t destino, uint8_t n, const Bytes &packed) {
    Bytes m = {1, 0, 0, 0, 0, static_cast<uint8_t>(packed.size() + 2), destino, n};
    m.insert(m.end(), packed.begin(), packed.end());
    return m;
}
Bytes error_answer(uint8_t command, uint8_t code, uint8_t t0 = 0, uint8_t t1 = 0) {
    return {static_cast<uint8_t>(command | 0xC0), 0x00, 0x04, t0, t1, 1, code};
}
Bytes done_answer(uint8_t command) { return {static_cast<uint8_t>(command | 0x80), 0x00, 0x04, 0, 0, 0}; }

class Communicator : public ::testing::Test {
protected:
    Board board{"communicator"};
    // The far end of port 2 plays the modem.
    SerialEndpoint &line = board.serial.console;

    template <class T>
    T &fw(const char *name) { return board.fw<T>(name); }
    uint8_t estado() { return fw<volatile uint8_t>("estado"); }
    uint8_t errores() { return fw<volatile uint8_t>("errores"); }
    uint8_t transmitido() { return fw<volatile uint8_t>("transmitido"); }
    uint8_t tiempo() { return fw<volatile uint8_t>("tiempoComunicacion"); }
    bool held() { return fw<volatile MutexView>("mut_packet").locked != 0; }

    bool run_until(const std::function<bool()> &done, double limit_ms) {
        return board.engine.run_until(done, board.engine.now() + board.cycles_ms(limit_ms));
    }
    // Power on and run until the receiver waits for its first start byte.
    void boot() {
        board.power_on();
        ASSERT_TRUE(run_until([this] { return estado() == 1; }, 500));
        board.run_for_ms(1);
    }
    void send(const Bytes &b) { line.send(std::string(b.begin(), b.end())); }
    // Runs until the line is quiet towards the board.
    void drain() { ASSERT_TRUE(run_until([this] { return !line.sending(); }, 200)); }

    Bytes heard_from(size_t mark) {
        Bytes out;
        for (size_t i = mark; i < line.heard().size(); ++i) out.push_back(static_cast<uint8_t>(line.heard()[i].value));
        return out;
    }
    // True once the bytes from `mark` on hold a whole host frame.
    bool whole_frame_from(size_t mark) {
        Bytes b = heard_from(mark);
        return b.size() >= 3 && b.size() >= size_t{4} + (b[1] | b[2] << 8);
    }
    // Sends `frames`, then waits up to `limit_ms` after the last byte for a
    // whole frame from the board; returns what was heard (empty: nothing).
    Bytes exchange(const Bytes &frames, double limit_ms = 60) {
        size_t mark = line.heard().size();
        send(frames);
        drain();
        run_until([&] { return whole_frame_from(mark); }, limit_ms);
        return heard_from(mark);
    }
    // A whole answer frame: header, reply field, checksum; returns its message.
    Bytes message_of(const Bytes &f, uint16_t reply) {
        Bytes none;
        if (f.size() < 17) {
            ADD_FAILURE() << "no answer frame (" << f.size() << " bytes heard)";
            return none;
        }
        EXPECT_THAT(Bytes(f.begin(), f.begin() + 14),
                    ElementsAre(0xCA, (f.size() - 4) & 0xFF, (f.size() - 4) >> 8, 0x00, 0x60, 0x01, 0x00, 0x01, 0x00,
                                0x07, 0x00, 0x00, 0x00, 0x00));
        EXPECT_EQ(f[14], reply >> 8);
        EXPECT_EQ(f[15], reply & 0xFF);
        EXPECT_EQ(f.back(), sum_from_1(f, f.size() - 1));
        return Bytes(f.begin() + 16, f.end() - 1);
    }
    // The modem's report that frees the channel, and the board's 50 ms pause.
    void release() {
        send(report(1, 1, 0));
        ASSERT_TRUE(run_until([this] { return !held() && transmitido() == 0 && estado() == 1; }, 100));
    }
    // One request through the line: its answer message; the channel is
    // released afterwards.
    Bytes ask(const Bytes &message, uint16_t reply = 0x1234) {
        Bytes answer = message_of(exchange(host_frame::data_frame(message, reply)), reply);
        release();
        return answer;
    }
    // A request that must go unanswered.
    void expect_no_answer(const Bytes &frames) {
        Bytes heard = exchange(frames, 80);
        EXPECT_TRUE(heard.empty()) << ::testing::PrintToString(heard);
        EXPECT_FALSE(held());
    }
};

// ---------------------------------------------------------------- frames in

TEST_F(Communicator, ReadWordsFrameIsAnsweredByTheExactAnswerFrame) {
    boot();
    fw<uint8_t>("errores") = 0x12;   // word register 5
    Bytes request = host_frame::data_frame(read_words(5, 2), 0x1234);
    ASSERT_EQ(request.size(), 35u);
    ASSERT_EQ(request[20], 0);
    Bytes f = exchange(request);
    // Word 6 is the link-alive value, 255 again after the data frame.
    Bytes expected = {0xCA, 0x19, 0x00, 0x00, 0x60, 0x01, 0x00, 0x01, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00,
                      0x12, 0x34, 0x84, 0x00, 0x04, 0x00, 0x00, 0x06, 0x05, 0x02, 0x00, 0x12, 0x00, 0xFF};
    expected.push_back(sum_from_1(expected, expected.size()));
    EXPECT_THAT(f, ElementsAreArray(expected));
    EXPECT_EQ(f.size(), 29u);
}

TEST_F(Communicator, IdentifyAnswersNineteenBytesWithItsOwnIdentifier) {
    boot();
    Bytes f = exchange(host_frame::data_frame({0x00, 0x12, 0x34, 0x56, 0x78, 0x00}, 0xBEEF));
    ASSERT_EQ(f.size(), 36u);
    EXPECT_EQ(f[1], 0x20);
    EXPECT_EQ(f[2], 0x00);
    Bytes expected = {0x80, 0x00, 0x04, 0x56, 0x78, 0x0D};
    for (char c : std::string("Bravial V1.00")) expected.push_back(static_cast<uint8_t>(c));
    EXPECT_THAT(message_of(f, 0xBEEF), ElementsAreArray(expected));
}

TEST_F(Communicator, BytesBeforeTheStartByteAreSkippedAndAStartByteInsideABodyIsData) {
    boot();
    // Tag bytes and reply field 0xCA inside the frame do not restart it.
    Bytes f = exchange(concat({{0x00, 0x55, 0x02, 0xFF}, host_frame::data_frame(read_words(5, 2, 0xCA, 0xCA), 0xCACA)}));
    Bytes m = message_of(f, 0xCACA);
    ASSERT_GE(m.size(), 5u);
    EXPECT_THAT(Bytes(m.begin(), m.begin() + 5), ElementsAre(0x84, 0x00, 0x04, 0xCA, 0xCA));
}

TEST_F(Communicator, MessageStartsAtByteFortyWhenTheSelectorIsSet) {
    boot();
    Bytes body(35, 0);    // bytes 5 .. 39
    body[20 - 5] = 1;     // selector
    body[21 - 5] = 0x0A;
    body[22 - 5] = 0x0B;
    body[26 - 5] = 0x04;  // what would be a message at 26 is ignored
    Bytes f = exchange(host_frame::frame(0x68, concat({body, read_words(5, 1)})));
    EXPECT_THAT(message_of(f, 0x0A0B), ElementsAre(0x84, 0x00, 0x04, 0, 0, 4, 5, 1, 0x00, 0x00));
}

TEST_F(Communicator, LongestFrameIsAcceptedAndOneByteMoreIsDropped) {
    boot();
    // Identify takes any data length: 95 data bytes make L = 124, a 128-byte frame.
    Bytes longest = {0, 0, 0, 0, 0, 95};
    longest.resize(101, 0x11);
    Bytes f128 = host_frame::data_frame(longest, 1);
    ASSERT_EQ(f128.size(), 128u);
    EXPECT_EQ(message_of(exchange(f128), 1).size(), 19u);
    release();

    Bytes too_long = longest;
    too_long.push_back(0x11);
    Bytes f129 = host_frame::data_frame(too_long, 2);
    ASSERT_EQ(f129.size(), 129u);
    expect_no_answer(f129);
    // The receiver hunts for the next start byte.
    EXPECT_EQ(message_of(exchange(host_frame::data_frame(read_words(8, 1), 3)), 3).size(), 10u);
}

struct DroppedCase {
    const char *name;
    std::function<Bytes()> frames;
    friend void PrintTo(const DroppedCase &c, std::ostream *os) { *os << c.name; }
};

class DroppedFrames : public Communicator, public ::testing::WithParamInterface<DroppedCase> {};

TEST_P(DroppedFrames, GoUnansweredAndTheNextFrameIsServed) {
    boot();
    ask(read_words(0, 2));   // earlier frames and an answer header left in the buffers
    expect_no_answer(GetParam().frames());
    EXPECT_EQ(ask(read_words(8, 1), 0x7777).size(), 10u);
}

INSTANTIATE_TEST_SUITE_P(
    Communicator, DroppedFrames,
    ::testing::Values(
        DroppedCase{"ChecksumMismatch",
                    [] {
                        Bytes f = host_frame::data_frame(read_words(5, 2), 0x1234);
                        f.back() = static_cast<uint8_t>(f.back() + 1);
                        return f;
                    }},
        DroppedCase{"DataFrameTooShortForItsSelector",
                    [] { return raw_frame(19, concat({{0x00, 0x68}, Bytes(17, 0)})); }}),
    [](const auto &info) { return std::string(info.param.name); });

Bytes identity_answer(uint8_t t0 = 0, uint8_t t1 = 0) {
    Bytes a = {0x80, 0x00, 0x04, t0, t1, 0x0D};
    for (char c : std::string("Bravial V1.00")) a.push_back(static_cast<uint8_t>(c));
    return a;
}

// A data frame that carries its reply field is answered even when its
// message is shorter than the 6-byte header. An empty one is "wrong
// length"; any other goes through the commands' own rules with the header
// bytes it did not carry taken as 0 (so its data length is 0).
struct ShortMessageCase {
    const char *name;
    std::function<Bytes()> frame;
    uint16_t reply;
    Bytes answer;
    friend void PrintTo(const ShortMessageCase &c, std::ostream *os) { *os << c.name; }
};

class ShortMessages : public Communicator, public ::testing::WithParamInterface<ShortMessageCase> {};

TEST_P(ShortMessages, AreAnsweredByTheCommandsOwnRules) {
    const ShortMessageCase &c = GetParam();
    boot();
    ask(read_words(0, 2));   // earlier frames and an answer header left in the buffers
    EXPECT_THAT(message_of(exchange(c.frame()), c.reply), ElementsAreArray(c.answer));
    release();
    EXPECT_EQ(ask(read_words(8, 1), 0x7777).size(), 10u);
}

INSTANTIATE_TEST_SUITE_P(
    Communicator, ShortMessages,
    ::testing::Values(
        ShortMessageCase{"NoMessageAtAll", [] { return host_frame::data_frame({}, 0x1234); }, 0x1234,
                         {0xC0, 0x00, 0x04, 0, 0, 1, 3}},
        // Identify takes any length.
        ShortMessageCase{"IdentifyInOneByte", [] { return host_frame::data_frame({0x00}, 0x0506); }, 0x0506,
                         identity_answer()},
        ShortMessageCase{"IdentifyInThreeBytes", [] { return host_frame::data_frame({0x00, 0x12, 0x34}, 0x0708); },
                         0x0708, identity_answer()},
        ShortMessageCase{"IdentifyWithTagInFiveBytes",
                         [] { return host_frame::data_frame({0x00, 0x12, 0x34, 0x56, 0x78}, 0x0708); }, 0x0708,
                         identity_answer(0x56, 0x78)},
        // An unknown command is unknown whatever its length.
        ShortMessageCase{"UnknownCommandInOneByte", [] { return host_frame::data_frame({0x05}, 0x0102); }, 0x0102,
                         {0xC5, 0x00, 0x04, 0, 0, 1, 1}},
        ShortMessageCase{"UnknownCommandInThreeBytes", [] { return host_frame::data_frame({0x05, 0x12, 0x34}, 0x0102); },
                         0x0102, {0xC5, 0x00, 0x04, 0, 0, 1, 1}},
        // A register command with data length 0: in range, wrong length.
        ShortMessageCase{"ReadBitsInOneByte", [] { return host_frame::data_frame({0x02}, 0x0102); }, 0x0102,
                         {0xC2, 0x00, 0x04, 0, 0, 1, 3}},
        ShortMessageCase{"TagHalfCarried", [] { return host_frame::data_frame({4, 0x11, 0x22, 0xAB}, 0x0304); }, 0x0304,
                         {0xC4, 0x00, 0x04, 0xAB, 0, 1, 3}},
        ShortMessageCase{"FiveBytes", [] { return host_frame::data_frame({4, 0, 0, 0x12, 0x34}, 0x1234); }, 0x1234,
                         {0xC4, 0x00, 0x04, 0x12, 0x34, 1, 3}},
        ShortMessageCase{"SelectorSetButFrameEndsBeforeByteForty",
                         [] {
                             Bytes body(21, 0);
                             body[20 - 5] = 1;
                             body[21 - 5] = 0x0A;
                             body[22 - 5] = 0x0B;
                             return host_frame::frame(0x68, concat({body, read_words(0, 1)}));
                         },
                         0x0A0B, {0xC0, 0x00, 0x04, 0, 0, 1, 3}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Communicator, SilenceOfFiftyMillisecondsInsideAFrameDropsIt) {
    boot();
    Bytes f = host_frame::data_frame(read_words(5, 2), 0x1234);
    Bytes head(f.begin(), f.begin() + 10), tail(f.begin() + 10, f.end());
    for (uint8_t b : tail) ASSERT_NE(b, 0xCA);
    // A 40 ms gap is waited out.
    send(head);
    drain();
    board.run_for_ms(40);
    EXPECT_EQ(message_of(exchange(tail), 0x1234).size(), 12u);
    release();
    // 52 ms is not: the tail is hunted for a start byte and ignored.
    send(head);
    drain();
    board.run_for_ms(52);
    expect_no_answer(tail);
    EXPECT_EQ(message_of(exchange(f), 0x1234).size(), 12u);
}

// ---------------------------------------------------------------- the channel

struct ReportCase {
    const char *name;
    uint8_t b5, b6, b7;
    uint8_t errores_before;
    bool releases;
    uint8_t errores_after;
    friend void PrintTo(const ReportCase &c, std::ostream *os) { *os << c.name; }
};

class ModemReports : public Communicator, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(ModemReports, ReleaseTheChannelAndCountErrors) {
    const ReportCase &c = GetParam();
    boot();
    message_of(exchange(host_frame::data_frame(read_words(8, 1), 1)), 1);
    ASSERT_TRUE(held());
    ASSERT_EQ(transmitido(), 1);
    fw<uint8_t>("errores") = c.errores_before;
    send(report(c.b5, c.b6, c.b7));
    drain();
    board.run_for_ms(60);   // past the 50 ms pause of a release
    EXPECT_EQ(errores(), c.errores_after);
    EXPECT_EQ(held(), !c.releases);
    EXPECT_EQ(transmitido(), c.releases ? 0 : 1);
    if (c.releases) EXPECT_EQ(tiempo(), 0);
    else EXPECT_GT(tiempo(), 0);
}

INSTANTIATE_TEST_SUITE_P(Communicator, ModemReports,
                         ::testing::Values(ReportCase{"Clean", 1, 1, 0, 3, true, 3},
                                           ReportCase{"ReleasedWithError", 1, 1, 5, 3, true, 4},
                                           ReportCase{"ErrorWithoutRelease", 0, 0, 0, 3, false, 4},
                                           ReportCase{"NeitherReleaseNorError", 1, 0, 0, 3, false, 3},
                                           ReportCase{"ErrorCountWraps", 1, 1, 1, 255, true, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Communicator, ReleaseFrameFreesTheChannelClearsErrorsAndRestoresTheLinkValue) {
    boot();
    message_of(exchange(host_frame::data_frame(read_words(8, 1), 1)), 1);
    ASSERT_TRUE(held());
    fw<uint8_t>("errores") = 7;
    fw<uint32_t>("pendienteReset") = 100;

    Bytes bad = kReleaseFrame;
    bad.back() = 0x03;
    send(bad);
    drain();
    board.run_for_ms(60);
    EXPECT_TRUE(held());
    EXPECT_EQ(errores(), 7);
    EXPECT_LE(fw<uint32_t>("pendienteReset"), 100u);

    send(kReleaseFrame);
    drain();
    Cycles end = board.engine.now();
    ASSERT_TRUE(run_until([this] { return !held(); }, 100));
    // The release pauses first: msleep(50), 25 kernel ticks, ends on the
    // 25th tick after the frame's last byte, at least 24 whole ticks later.
    EXPECT_GE(board.engine.now() - end, 24 * kTick);
    EXPECT_LT(board.engine.now() - end, 26 * kTick);
    board.run_for_ms(1);
    EXPECT_EQ(errores(), 0);
    EXPECT_EQ(transmitido(), 0);
    EXPECT_EQ(fw<uint32_t>("pendienteReset"), 255u);
}

TEST_F(Communicator, ReleaseFrameOnAFreeChannelLeavesItFree) {
    boot();
    send(kReleaseFrame);
    drain();
    board.run_for_ms(60);
    EXPECT_FALSE(held());
    Bytes f = exchange(host_frame::data_frame(read_words(8, 1), 9), 30);
    EXPECT_EQ(message_of(f, 9).size(), 10u);
}

struct ShortReportCase {
    const char *name;
    Bytes frame;
    friend void PrintTo(const ShortReportCase &c, std::ostream *os) { *os << c.name; }
};

class ShortReports : public Communicator, public ::testing::WithParamInterface<ShortReportCase> {};

// The answer frame just sent left 0x60, 0x01, 0x00, 0x01 in bytes 4..7 of the
// frame buffer; a frame that does not carry those bytes must not act on them.
TEST_P(ShortReports, AreIgnored) {
    boot();
    message_of(exchange(host_frame::data_frame(read_words(8, 1), 1)), 1);
    send(GetParam().frame);
    drain();
    board.run_for_ms(60);
    EXPECT_EQ(errores(), 0);
    EXPECT_TRUE(held());
    EXPECT_EQ(transmitido(), 1);
}

INSTANTIATE_TEST_SUITE_P(Communicator, ShortReports,
                         ::testing::Values(ShortReportCase{"NoFrameType", raw_frame(1, {0x00})},
                                           ShortReportCase{"ReportWithoutBody", raw_frame(2, {0x00, 0x60})},
                                           ShortReportCase{"ReportWithoutByteSeven",
                                                           raw_frame(4, {0x00, 0x60, 0x01, 0x01})}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Communicator, TwentiethCountDownStepFreesTheChannelAndKeepsTransmitido) {
    boot();
    // The service tick (Timer 2, every 2.0016 ms) drifts against the root's
    // passes (25 kernel ticks of 1.8016 ms): for some thirty passes at a
    // time its interrupt comes between the root's wake-up and the count's
    // store, and its handler then delays that step. Where that happens
    // depends on how long start-up took; 1.8 s after the receiver starts
    // (40 passes on) the count-down runs clear of it.
    board.run_for_ms(1800);
    message_of(exchange(host_frame::data_frame(read_words(8, 1), 1)), 1);
    ASSERT_TRUE(held());
    // Every change of the count-down, with its board time.
    std::vector<int> values = {tiempo()};
    std::vector<Cycles> times = {board.engine.now()};
    bool freed_early = false;
    ASSERT_TRUE(run_until(
        [&] {
            if (tiempo() != values.back()) {
                values.push_back(tiempo());
                times.push_back(board.engine.now());
                freed_early = freed_early || (tiempo() != 0 && !held());
            }
            return tiempo() == 0;
        },
        1200));
    board.run_for_ms(1);
    EXPECT_FALSE(freed_early);
    ASSERT_EQ(values.front(), 20);
    ASSERT_EQ(values.size(), 21u);
    for (size_t i = 1; i < values.size(); ++i) EXPECT_EQ(values[i], values[i - 1] - 1);
    // One step per pass of the root thread: 25 kernel ticks of the 1.8016 ms
    // timer each. Each step is seen at the next hook after the count's
    // store: the count-down's return, and for the last step the unlock's
    // kernel call, which charges its cycles first.
    for (size_t i = 2; i < 20; ++i) EXPECT_EQ(times[i] - times[i - 1], 25 * kTick) << "step " << i;
    const tesmar::sim::CpuCosts &c = board.native()->costs();
    EXPECT_EQ(times[20] - times[19], 25 * kTick + c.kernel_call - c.function_exit);
    EXPECT_FALSE(held());
    EXPECT_EQ(transmitido(), 1);
    // Later passes change nothing.
    board.run_for_ms(200);
    EXPECT_EQ(tiempo(), 0);
    EXPECT_FALSE(held());
    EXPECT_EQ(transmitido(), 1);
}

TEST_F(Communicator, RequestWhileTheChannelIsHeldWaitsForTheCountDown) {
    boot();
    message_of(exchange(host_frame::data_frame(read_words(8, 1), 1)), 1);
    size_t mark = line.heard().size();
    send(host_frame::data_frame(read_words(9, 1), 2));
    Cycles freed = 0;
    ASSERT_TRUE(run_until(
        [&] {
            if (!freed && tiempo() == 1) freed = 1;   // the next step frees it
            if (freed == 1 && tiempo() != 1) freed = board.engine.now();
            return whole_frame_from(mark);
        },
        1200));
    ASSERT_GT(freed, 1u);
    Cycles first_byte = line.heard()[mark].start;
    EXPECT_GT(first_byte, freed);
    EXPECT_LT(first_byte - freed, board.cycles_ms(1));
    EXPECT_EQ(message_of(heard_from(mark), 2).size(), 10u);
    EXPECT_TRUE(held());   // the second answer holds it anew
    EXPECT_EQ(tiempo(), 20);
}

TEST_F(Communicator, NopFramesEveryThirtySecondsOfSilence) {
    boot();
    // The link watch wakes once a second; the 30th wake without a frame from
    // the modem probes it.
    size_t mark = line.heard().size();
    ASSERT_TRUE(run_until([this] { return transmitido() == 2; }, 31000));
    EXPECT_GT(board.now_ms(), 29 * 999 * 0.9008);
    Cycles captured = board.engine.now();
    ASSERT_TRUE(run_until([&] { return line.heard().size() >= mark + 6; }, 100));
    board.run_for_ms(5);
    EXPECT_THAT(heard_from(mark), ElementsAreArray(kNopFrame));
    // The NOP waits 50 ms of kernel time (25 ticks) once it has the channel.
    Cycles gap = line.heard()[mark].start - captured;
    EXPECT_GE(gap, 24 * kTick);
    EXPECT_LE(gap, 26 * kTick);

    // Unanswered, the count-down frees it and the kind of frame stays 2.
    ASSERT_TRUE(run_until([this] { return !held(); }, 1200));
    EXPECT_EQ(transmitido(), 2);
    EXPECT_EQ(tiempo(), 0);
    // Still silent: the next probe 30 wakes later, and on after the link
    // value has reached 0.
    fw<uint32_t>("pendienteReset") = 1;
    size_t second = line.heard().size();
    board.run_for_ms(31000);
    EXPECT_THAT(heard_from(second), ElementsAreArray(kNopFrame));
}

// A report that comes long after the count-down freed the channel can end
// the hold of the link watch's NOP frame while that frame still waits out
// its 50 ms: the receiver then answers the next request at once. The answer
// frame is longer than the transmit ring, so the NOP sender gets to run while
// the receiver waits for room. The two frames must still reach the line one
// after the other, each whole.
TEST_F(Communicator, NopAndAnswerNeverInterleaveWhenALateReportEndsTheNopsHold) {
    boot();
    // An answer whose report will come late; the count-down frees the channel.
    message_of(exchange(host_frame::data_frame(read_words(8, 1), 1)), 1);
    ASSERT_TRUE(run_until([this] { return !held(); }, 1200));
    // The link watch lowers the link value once per wake and probes on the
    // 30th wake after the data frame: from 255 to 225. Time the wakes.
    auto link = [this] { return fw<volatile uint32_t>("pendienteReset"); };
    ASSERT_TRUE(run_until([&] { return link() == 227; }, 30000));
    Cycles w28 = board.engine.now();
    ASSERT_TRUE(run_until([&] { return link() == 226; }, 2000));
    Cycles w29 = board.engine.now();
    Cycles probe = w29 + (w29 - w28);
    // The late report ends 25 ms before the probe takes the channel: the
    // receiver pauses 50 ms, then unlocks the channel the NOP sender holds.
    Bytes late = report(1, 1, 0);
    Cycles char_cycles = static_cast<Cycles>(std::ceil(10 * line.bit_cycles()));
    line.send(std::string(late.begin(), late.end()), probe - board.cycles_ms(25) - late.size() * char_cycles);
    // A read of 34 words (a 93-byte answer frame) arrives once the receiver
    // is back, so that its answer is on its way when the NOP is written.
    Bytes request = host_frame::data_frame(read_words(8, 34), 0x5151);
    line.send(std::string(request.begin(), request.end()), probe + board.cycles_ms(40));
    size_t mark = line.heard().size();
    ASSERT_TRUE(run_until([&] { return transmitido() == 2; }, 2000));
    EXPECT_LT(board.engine.now() - probe, board.cycles_ms(2));   // the probe came when expected
    // The receiver's release after the late report ends the NOP's hold.
    ASSERT_TRUE(run_until([&] { return !held(); }, 40));
    EXPECT_EQ(transmitido(), 2);
    EXPECT_LT(board.engine.now() - probe, board.cycles_ms(30));
    ASSERT_TRUE(run_until([&] { return line.heard().size() >= mark + 93 + 6; }, 200));
    board.run_for_ms(5);
    Bytes heard = heard_from(mark);
    ASSERT_EQ(heard.size(), 93u + 6u);
    // The answer was on its way when the NOP sender woke, 50 ms after the probe.
    EXPECT_LT(line.heard()[mark].start, probe + board.cycles_ms(50));
    // Whole frames, in either order.
    Bytes nop_first(heard.begin(), heard.begin() + 6), nop_last(heard.end() - 6, heard.end());
    if (nop_first == kNopFrame) {
        EXPECT_EQ(message_of(Bytes(heard.begin() + 6, heard.end()), 0x5151).size(), 76u);
    } else {
        EXPECT_THAT(nop_last, ElementsAreArray(kNopFrame)) << ::testing::PrintToString(heard);
        EXPECT_EQ(message_of(Bytes(heard.begin(), heard.end() - 6), 0x5151).size(), 76u);
    }
}

// The same late report, with the next request's checksum byte heard while
// the NOP sender is putting its six bytes into the transmit ring: the
// receiver is more urgent and runs at once. Swept over the NOP sender's
// burst, from a little before its first byte to a little after its last,
// as a run without the request times it: the sweep follows the burst
// whatever the code costs.
struct NopRace {
    // Built in a constructor: GCC 12 takes the image name's temporary in a
    // default member initializer for a dangling pointer.
    NopRace() : board("communicator") {}
    Board board;
    SerialEndpoint &line = board.serial.console;
    Cycles probe = 0;

    bool run_until(const std::function<bool()> &done, double ms) {
        return board.engine.run_until(done, board.engine.now() + board.cycles_ms(ms));
    }
    template <class T>
    T fw(const char *name) { return board.fw<volatile T>(name); }
    bool held() { return board.fw<volatile MutexView>("mut_packet").locked != 0; }
    void send(const Bytes &b, Cycles at = 0) { line.send(std::string(b.begin(), b.end()), at); }
    Cycles char_cycles() { return static_cast<Cycles>(std::ceil(10 * line.bit_cycles())); }

    // Up to the probe, with the late report on its way; false if the board
    // did not get there.
    bool to_probe() {
        board.power_on();
        if (!run_until([&] { return fw<uint8_t>("estado") == 1; }, 500)) return false;
        board.run_for_ms(1);
        size_t mark = line.heard().size();
        send(host_frame::data_frame(read_words(8, 1), 1));
        if (!run_until([&] { return line.heard().size() >= mark + 27; }, 100)) return false;
        if (!run_until([&] { return !held(); }, 1200)) return false;
        if (!run_until([&] { return fw<uint32_t>("pendienteReset") == 227; }, 30000)) return false;
        Cycles w28 = board.engine.now();
        if (!run_until([&] { return fw<uint32_t>("pendienteReset") == 226; }, 2000)) return false;
        probe = board.engine.now() + (board.engine.now() - w28);
        Bytes late = report(1, 1, 0);
        send(late, probe - board.cycles_ms(25) - late.size() * char_cycles());
        return true;
    }
};

TEST(CommunicatorRace, NopAndAnswerNeverInterleaveWhenTheRequestEndsDuringTheNopsBurst) {
    // Calibration, one board at a time: when the NOP sender puts each of its
    // six bytes into the ring, counted from the probe.
    std::vector<Cycles> puts;
    {
        NopRace dry;
        ASSERT_TRUE(dry.to_probe());
        ASSERT_TRUE(dry.run_until([&] { return dry.fw<uint8_t>("transmitido") == 2; }, 2000));
        uint8_t ring_in = dry.fw<uint8_t>("entradaTXU2");
        ASSERT_TRUE(dry.run_until(
            [&] {
                if (uint8_t now_in = dry.fw<uint8_t>("entradaTXU2"); now_in != ring_in) {
                    ring_in = now_in;
                    puts.push_back(dry.board.engine.now() - dry.probe);
                }
                return puts.size() == kNopFrame.size();
            },
            100));
        ASSERT_FALSE(dry.held());   // the late report ended the NOP's hold before it wrote
    }
    ASSERT_GT(puts.back(), puts.front());

    // Twelve times the checksum byte is heard, evenly spread from one put
    // interval before the first byte to one after the last. Offsets are
    // signed: some come before the calibrated first put.
    const int64_t interval = static_cast<int64_t>(puts.back() - puts.front()) / static_cast<int64_t>(puts.size() - 1);
    const int64_t from = static_cast<int64_t>(puts.front()) - interval;
    const int64_t span = static_cast<int64_t>(puts.back()) + interval - from;
    constexpr int kPoints = 12;
    Bytes request = host_frame::data_frame(read_words(8, 34), 0x5151);
    int swept = 0;
    for (int i = 0; i < kPoints; ++i) {
        const int64_t offset = from + span * i / (kPoints - 1);   // from the probe
        const std::string at = "checksum heard " + std::to_string(offset - static_cast<int64_t>(puts.front())) +
                               " cycles after the NOP's first put";
        NopRace race;
        ASSERT_TRUE(race.to_probe()) << at;
        // The checksum byte is heard at the middle of its stop bit.
        Cycles heard_at = static_cast<Cycles>(static_cast<int64_t>(race.probe) + offset);
        Cycles start = heard_at - (request.size() - 1) * race.char_cycles() - static_cast<Cycles>(9.5 * race.line.bit_cycles());
        ASSERT_GT(start, race.board.engine.now()) << at;
        race.send(request, start);
        size_t mark = race.line.heard().size();
        ASSERT_TRUE(race.run_until([&] { return race.line.heard().size() >= mark + 93 + 6; }, 1500))
            << at << ": " << race.line.heard().size() - mark << " bytes heard";
        race.board.run_for_ms(5);
        Bytes heard;
        for (size_t k = mark; k < race.line.heard().size(); ++k) heard.push_back(static_cast<uint8_t>(race.line.heard()[k].value));
        ASSERT_EQ(heard.size(), 99u) << at;
        Bytes answer;
        if (Bytes(heard.begin(), heard.begin() + 6) == kNopFrame) answer.assign(heard.begin() + 6, heard.end());
        else if (Bytes(heard.end() - 6, heard.end()) == kNopFrame) answer.assign(heard.begin(), heard.end() - 6);
        ASSERT_EQ(answer.size(), 93u) << at << ": frames interleaved: " << ::testing::PrintToString(heard);
        EXPECT_EQ(answer[0], 0xCA);
        EXPECT_EQ(answer.back(), sum_from_1(answer, answer.size() - 1)) << at;
        ++swept;
    }
    EXPECT_EQ(swept, kPoints);
}

TEST_F(Communicator, LostLinkIsReportedOnPortOneOncePerLoss) {
    boot();
    SerialEndpoint &port1 = board.serial.station;
    auto reports = [&] {
        std::string t = port1.text();
        int n = 0;
        for (size_t at = 0; (at = t.find("Sin respuesta del modem\n\r", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    fw<uint32_t>("pendienteReset") = 1;
    board.run_for_ms(3000);
    EXPECT_EQ(reports(), 1);
    // The modem speaks again, then falls silent again.
    send(kReleaseFrame);
    board.run_for_ms(1100);
    fw<uint32_t>("pendienteReset") = 1;
    board.run_for_ms(3000);
    EXPECT_EQ(reports(), 2);
}

TEST_F(Communicator, NopAnsweredByTheModemFreesTheChannel) {
    boot();
    size_t mark = line.heard().size();
    ASSERT_TRUE(run_until([&] { return line.heard().size() >= mark + 6; }, 31000));
    ASSERT_TRUE(held());
    send(kReleaseFrame);
    ASSERT_TRUE(run_until([this] { return !held(); }, 100));
    board.run_for_ms(1);
    EXPECT_EQ(transmitido(), 0);
    EXPECT_EQ(fw<uint32_t>("pendienteReset"), 255u);
}

// ---------------------------------------------------------------- requests

struct RequestCase {
    const char *name;
    Bytes request;
    Bytes answer;
    friend void PrintTo(const RequestCase &c, std::ostream *os) { *os << c.name; }
};

class Requests : public Communicator, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(Requests, AreAnswered) {
    boot();
    EXPECT_THAT(ask(GetParam().request), ElementsAreArray(GetParam().answer));
}

INSTANTIATE_TEST_SUITE_P(
    Communicator, Requests,
    ::testing::Values(
        RequestCase{"UnknownCommand", {5, 0, 0, 0, 0, 0}, error_answer(5, 1)},
        RequestCase{"ResponseFlagIsUnknown", {0x80, 0x77, 0x77, 0x12, 0x34, 0}, error_answer(0x80, 1, 0x12, 0x34)},
        RequestCase{"ErrorFlagIsUnknown", {0x41, 0, 0, 0, 0, 0}, error_answer(0x41, 1)},
        RequestCase{"ReadBitsPastTheTable", read_bits(31, 3), error_answer(2, 2)},
        RequestCase{"ReadBitsFromTheLastIndexWithoutBits", read_bits(33, 0), {0x82, 0x00, 0x04, 0, 0, 2, 33, 0}},
        RequestCase{"ReadBitsFromThirtyFour", read_bits(34, 0), error_answer(2, 2)},
        RequestCase{"ReadWordsOfFortyThree", read_words(0, 43), error_answer(4, 2)},
        RequestCase{"ReadWordsFromFortyTwoWithoutWords", read_words(42, 0), {0x84, 0x00, 0x04, 0, 0, 2, 42, 0}},
        RequestCase{"ReadTheIdentifierWord", read_words(100, 1), {0x84, 0x00, 0x04, 0, 0, 4, 100, 1, 0x00, 0x04}},
        RequestCase{"ReadTheIdentifierWordWithoutWords", read_words(100, 0), {0x84, 0x00, 0x04, 0, 0, 2, 100, 0}},
        RequestCase{"ReadTwoWordsFromTheIdentifier", read_words(100, 2), error_answer(4, 2)},
        RequestCase{"ReadPastTheTableUpToTheIdentifier", read_words(99, 2), error_answer(4, 2)},
        RequestCase{"WriteTwoWordsFromTheIdentifier", write_words(100, {7, 8}), error_answer(3, 2)},
        RequestCase{"SumAtFullWidthBits", read_bits(10, 250), error_answer(2, 2)},
        RequestCase{"SumAtFullWidthWords", read_words(10, 250), error_answer(4, 2)},
        RequestCase{"WriteWordsSumAtFullWidth", {3, 0, 0, 0, 0, 2, 10, 250}, error_answer(3, 2)},
        RequestCase{"RangeBeforeLength", {2, 0, 0, 0, 0, 5, 31, 3}, error_answer(2, 2)},
        RequestCase{"ReadBitsWrongLength", {2, 0, 0, 0, 0, 3, 2, 3, 0}, error_answer(2, 3)},
        RequestCase{"ReadWordsWrongLength", {4, 0, 0, 0, 0, 1, 8}, error_answer(4, 3)},
        RequestCase{"WriteBitsWrongLength", write_bits(2, 9, {0x05}), error_answer(1, 3)},
        RequestCase{"WriteWordsWrongLength", {3, 0, 0, 0, 0, 4, 8, 2, 0, 1}, error_answer(3, 3)},
        RequestCase{"DeclaredLengthPastTheCarriedBytes", {4, 0, 0, 0, 0, 2, 8}, error_answer(4, 3)},
        RequestCase{"WriteWordsValuesNotCarried", {3, 0, 0, 0, 0, 6, 8, 2, 0x12}, error_answer(3, 3)},
        RequestCase{"WriteBitsToTheLastIndex", write_bits(32, 1, {0x01}), done_answer(1)},
        RequestCase{"WriteWordsToTheLastIndex", write_words(41, {0xFFFF}), done_answer(3)},
        RequestCase{"WriteReadOnlyBit", write_bits(0, 1, {0x01}), done_answer(1)},
        RequestCase{"WriteReadOnlyWord", write_words(0, {7}), done_answer(3)},
        RequestCase{"WriteNoWordsAtAReadOnlyIndex", write_words(7, {}), done_answer(3)},
        RequestCase{"DeclaredLengthPastTheCarriedBytesOutOfRange", {4, 0, 0, 0, 0, 9, 40, 9}, error_answer(4, 2)},
        // nelementos not carried (0); destino 50 is out of range before the length is looked at.
        RequestCase{"RangeBeforeLengthWhenNelementosIsNotCarried", {4, 0, 0, 0, 0, 2, 50}, error_answer(4, 2)}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Communicator, BitsArePackedLeastSignificantFirstBothWays) {
    boot();
    // Bits 2, 4 and 10 to 1; 3 and 5 to 9 to 0.
    EXPECT_THAT(ask(write_bits(2, 9, {0x05, 0x01})), ElementsAreArray(done_answer(1)));
    EXPECT_THAT(ask(read_bits(2, 9)), ElementsAre(0x82, 0x00, 0x04, 0, 0, 4, 2, 9, 0x05, 0x01));
    // Unused high bits of the last byte read as 0 even next to set registers.
    EXPECT_THAT(ask(write_bits(11, 16, {0xFF, 0xFF})), ElementsAreArray(done_answer(1)));
    EXPECT_THAT(ask(read_bits(4, 3)), ElementsAre(0x82, 0x00, 0x04, 0, 0, 3, 4, 3, 0x01));
    EXPECT_THAT(ask(read_bits(10, 10)), ElementsAre(0x82, 0x00, 0x04, 0, 0, 4, 10, 10, 0xFF, 0x03));
    // The end of the table: 30 to 32.
    EXPECT_THAT(ask(write_bits(30, 3, {0x05})), ElementsAreArray(done_answer(1)));
    EXPECT_THAT(ask(read_bits(30, 3)), ElementsAre(0x82, 0x00, 0x04, 0, 0, 3, 30, 3, 0x05));
}

TEST_F(Communicator, FailedRequestsTouchNoRegister) {
    boot();
    ASSERT_THAT(ask(write_words(8, {0x1111, 0x2222})), ElementsAreArray(done_answer(3)));
    ASSERT_THAT(ask(write_bits(2, 2, {0x03})), ElementsAreArray(done_answer(1)));
    ask({3, 0, 0, 0, 0, 5, 8, 2, 0, 0, 0, 0});       // wrong length
    ask({3, 0, 0, 0, 0, 2, 8, 255});                 // out of range
    ask({1, 0, 0, 0, 0, 2, 2, 2});                   // no value byte
    ask({1, 0, 0, 0, 0, 3, 2, 2});                   // value byte not carried
    EXPECT_THAT(ask(read_words(8, 2)), ElementsAre(0x84, 0x00, 0x04, 0, 0, 6, 8, 2, 0x11, 0x11, 0x22, 0x22));
    EXPECT_THAT(ask(read_bits(2, 2)), ElementsAre(0x82, 0x00, 0x04, 0, 0, 3, 2, 2, 0x03));
}

// The store keeps bits 0-1 and words 0-7 read-only and ignores writes to
// them; the interpreter answers every in-range write of the right length
// "done", and a block that spans read-only and writable registers writes
// the writable ones.
TEST_F(Communicator, WritesToReadOnlyRegistersAreIgnoredAndTheRestOfTheBlockIsWritten) {
    boot();
    Bytes before = ask(read_words(0, 1));
    ASSERT_EQ(before.size(), 10u);
    EXPECT_THAT(ask(write_words(0, {0xBEEF})), ElementsAreArray(done_answer(3)));
    EXPECT_THAT(ask(read_words(0, 1)), ElementsAreArray(before));   // the start-up count stays

    EXPECT_THAT(ask(write_words(6, {0x1111, 0x2222, 0x3333})), ElementsAreArray(done_answer(3)));
    Bytes after = ask(read_words(6, 3));
    ASSERT_EQ(after.size(), 14u);
    EXPECT_THAT(Bytes(after.begin() + 8, after.begin() + 10), ElementsAre(0x00, 0xFF));   // link-alive value
    EXPECT_THAT(Bytes(after.begin() + 10, after.begin() + 12), ElementsAre(0x00, 0x05));  // messages, this one the 5th
    EXPECT_THAT(Bytes(after.begin() + 12, after.end()), ElementsAre(0x33, 0x33));

    // Bits 0 and 1 show the LEDs (they read the pins); bits 2 and 3 are
    // written from the same block.
    EXPECT_THAT(ask(write_bits(0, 4, {0x0F})), ElementsAreArray(done_answer(1)));
    Bytes bits = ask(read_bits(2, 2));
    ASSERT_EQ(bits.size(), 9u);
    EXPECT_EQ(bits[8], 0x03);
}

TEST_F(Communicator, WordsAreWrittenAndReadHighByteFirst) {
    boot();
    EXPECT_THAT(ask(write_words(40, {0x1234, 0xABCD})), ElementsAreArray(done_answer(3)));
    EXPECT_THAT(ask(read_words(40, 2)), ElementsAre(0x84, 0x00, 0x04, 0, 0, 6, 40, 2, 0x12, 0x34, 0xAB, 0xCD));
}

TEST_F(Communicator, ReadOfFortyTwoWordsIsTheLargestAnswer) {
    boot();
    ask(write_words(41, {0x4142}));
    Bytes f = exchange(host_frame::data_frame(read_words(0, 42), 5));
    EXPECT_EQ(f.size(), 109u);
    Bytes m = message_of(f, 5);
    ASSERT_EQ(m.size(), 92u);
    EXPECT_THAT(Bytes(m.begin(), m.begin() + 8), ElementsAre(0x84, 0x00, 0x04, 0, 0, 86, 0, 42));
    EXPECT_EQ(m[8 + 2 * 41], 0x41);
    EXPECT_EQ(m[9 + 2 * 41], 0x42);
}

// ---------------------------------------------------------------- the device identifier

// What the EEPROM holds at 2..3 at start-up, and the identifier the answers carry.
struct StoredIdCase {
    const char *name;
    uint8_t high, low;
    uint16_t id;
};

class StoredIdentifiers : public Communicator, public ::testing::WithParamInterface<StoredIdCase> {};

TEST_P(StoredIdentifiers, AreReadAtStartUp) {
    board.i2c.eeprom().set(2, GetParam().high);
    board.i2c.eeprom().set(3, GetParam().low);
    boot();
    const uint8_t hi = static_cast<uint8_t>(GetParam().id >> 8), lo = static_cast<uint8_t>(GetParam().id);
    Bytes answer = ask({0, 0, 0, 0, 0, 0});
    ASSERT_GE(answer.size(), 3u);
    EXPECT_THAT(Bytes(answer.begin(), answer.begin() + 3), ElementsAre(0x80, hi, lo));
    EXPECT_THAT(ask(read_words(100, 1)), ElementsAre(0x84, hi, lo, 0, 0, 4, 100, 1, hi, lo));
}

INSTANTIATE_TEST_SUITE_P(Communicator, StoredIdentifiers,
                         ::testing::Values(StoredIdCase{"Erased", 0xFF, 0xFF, 4}, StoredIdCase{"Zero", 0x00, 0x00, 4},
                                           StoredIdCase{"Seven", 0x00, 0x07, 7},
                                           StoredIdCase{"HighByteFirst", 0x01, 0x00, 0x0100},
                                           StoredIdCase{"Largest", 0xFF, 0xFE, 0xFFFE}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Communicator, IdentifierWriteAnswersUnderTheOldOneAndHoldsFromTheNextRequestAndAfterAPowerCut) {
    boot();
    EXPECT_THAT(ask(write_words(100, {0x0123})), ElementsAreArray(done_answer(3)));   // still device 4
    EXPECT_THAT(ask(read_words(100, 1)), ElementsAre(0x84, 0x01, 0x23, 0, 0, 4, 100, 1, 0x01, 0x23));
    EXPECT_EQ(board.i2c.eeprom().at(2), 0x01);
    EXPECT_EQ(board.i2c.eeprom().at(3), 0x23);

    board.power_cut(board.engine.now() + board.cycles_ms(1), board.cycles_ms(100));
    board.run_for_ms(150);
    ASSERT_TRUE(run_until([this] { return estado() == 1; }, 600));
    board.run_for_ms(1);
    Bytes answer = ask({0, 0, 0, 0, 0, 0});
    ASSERT_GE(answer.size(), 3u);
    EXPECT_THAT(Bytes(answer.begin(), answer.begin() + 3), ElementsAre(0x80, 0x01, 0x23));
}

TEST_F(Communicator, IdentifierWritesOfZeroAndAllOnesAreIgnored) {
    boot();
    for (uint16_t refused : {uint16_t{0}, uint16_t{0xFFFF}}) {
        EXPECT_THAT(ask(write_words(100, {refused})), ElementsAreArray(done_answer(3)));
        EXPECT_THAT(ask(read_words(100, 1)), ElementsAre(0x84, 0x00, 0x04, 0, 0, 4, 100, 1, 0x00, 0x04));
    }
    EXPECT_EQ(board.i2c.eeprom().at(2), 0xFF);
    EXPECT_EQ(board.i2c.eeprom().at(3), 0xFF);
}

TEST_F(Communicator, TimeOfDayRegistersComeFromOneClockRead) {
    boot();
    size_t mark = line.heard().size();
    board.i2c.bus().clear_events();
    send(host_frame::data_frame(read_words(1, 3), 1));
    drain();
    Cycles checksum_in = line.sent_starts().back() + static_cast<Cycles>(10 * line.bit_cycles());
    ASSERT_TRUE(run_until([&] { return whole_frame_from(mark); }, 100));
    // One transaction on the bus (START ... STOP, about 10 ms at 10 kHz)
    // between the request and the answer: the answer waits for all of it,
    // and a read per register would take three times as long and could mix
    // two instants.
    const Cycles answer_at = line.heard()[mark].start;
    std::vector<I2cBus::Event> stops, starts;
    for (const I2cBus::Event &ev : board.i2c.bus().events())
        if (ev.at >= checksum_in && ev.at < answer_at) (ev.kind == I2cBus::Event::kStop ? stops : starts).push_back(ev);
    ASSERT_EQ(stops.size(), 1u);
    ASSERT_FALSE(starts.empty());
    const Cycles clock_read = stops[0].at - starts[0].at;
    const Cycles reaction = answer_at - checksum_in;
    EXPECT_GT(reaction, clock_read);
    EXPECT_LT(reaction, 2 * clock_read);
    Bytes m = message_of(heard_from(mark), 1);
    ASSERT_EQ(m.size(), 14u);
    EXPECT_THAT(Bytes(m.begin(), m.begin() + 12), ElementsAre(0x84, 0x00, 0x04, 0, 0, 8, 1, 3, 0, 0, 0, 0));
}

// Requests that read no time-of-day register do not touch the I2C bus: the
// first byte of the answer leaves within 1 ms of board time after the end
// of the request's checksum byte.
TEST_F(Communicator, RequestsWithoutTheClockAreAnsweredWithinOneMillisecond) {
    boot();
    const Bytes requests[] = {{0, 0, 0, 0, 0, 0}, read_words(8, 34), read_words(4, 3), read_bits(0, 33),
                              write_words(8, {1, 2, 3}), write_bits(2, 9, {0x05, 0x01}), {9, 0, 0, 0, 0, 0}};
    for (const Bytes &r : requests) {
        size_t mark = line.heard().size();
        send(host_frame::data_frame(r, 0x4242));
        drain();
        Cycles checksum_end = line.sent_starts().back() + static_cast<Cycles>(10 * line.bit_cycles());
        ASSERT_TRUE(run_until([&] { return whole_frame_from(mark); }, 100)) << ::testing::PrintToString(r);
        EXPECT_LT(line.heard()[mark].start - checksum_end, board.cycles_ms(1)) << ::testing::PrintToString(r);
        message_of(heard_from(mark), 0x4242);
        release();
    }
}

TEST_F(Communicator, TagBytesComeBackAndTheIdentifierIsReplaced) {
    boot();
    EXPECT_THAT(ask({4, 0xEE, 0xEE, 0xA5, 0x5A, 2, 8, 0}), ElementsAre(0x84, 0x00, 0x04, 0xA5, 0x5A, 2, 8, 0));
}

// ---------------------------------------------------------------- with the modem model

class CommunicatorWithModem : public ::testing::Test {
protected:
    Board board{"communicator"};
    std::unique_ptr<ModemLine> plugged = attach_modem(board);
    PlcModem &modem = plugged->modem();

    void boot() {
        board.power_on();
        ASSERT_TRUE(board.engine.run_until([&] { return board.fw<volatile uint8_t>("estado") == 1; },
                                           board.cycles_ms(500)));
    }
};

TEST_F(CommunicatorWithModem, AnswersReachTheClientsInTurn) {
    boot();
    std::vector<Bytes> answers;
    std::vector<Cycles> when;
    auto keep = [&](const Bytes &a) {
        answers.push_back(a);
        when.push_back(board.engine.now());
    };
    modem.submit({3, 0, 0, 0, 1, 4, 8, 1, 0xBE, 0xEF}, keep);
    modem.submit({4, 0, 0, 0, 2, 2, 8, 1}, keep);
    modem.submit({0, 0, 0, 0, 3, 0}, keep);
    board.run_for_ms(400);
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_THAT(answers[0], ElementsAre(0x83, 0x00, 0x04, 0, 1, 0));
    EXPECT_THAT(answers[1], ElementsAre(0x84, 0x00, 0x04, 0, 2, 4, 8, 1, 0xBE, 0xEF));
    EXPECT_EQ(answers[2].size(), 19u);
    // Each next request waits for the modem's report of the previous answer
    // and the board's 50 ms pause after it.
    for (size_t i = 1; i < when.size(); ++i) EXPECT_GT(when[i] - when[i - 1], board.cycles_ms(70));
    EXPECT_EQ(modem.frames_from_board, 3u);
    EXPECT_EQ(modem.violations, 0u);
    EXPECT_EQ(plugged->garbled(), 0u);
    EXPECT_EQ(board.fw<volatile uint8_t>("errores"), 0);
    EXPECT_EQ(board.fw<volatile uint8_t>("transmitido"), 0);
}

TEST_F(CommunicatorWithModem, ModemFaultsAsTheBoardSeesThem) {
    boot();
    int answered = 0;
    auto count = [&](const Bytes &) { ++answered; };

    // Error reports still release the channel; each one is counted.
    modem.error_reports = true;
    modem.submit({0, 0, 0, 0, 0, 0}, count);
    modem.submit({0, 0, 0, 0, 0, 0}, count);
    board.run_for_ms(500);
    EXPECT_EQ(answered, 2);
    EXPECT_EQ(board.fw<volatile uint8_t>("errores"), 2);
    EXPECT_EQ(board.fw<volatile uint8_t>("transmitido"), 0);

    // Corrupted frames are dropped by the board: nothing is answered and the
    // modem gives the request up.
    modem.error_reports = false;
    modem.corrupt = true;
    modem.submit({0, 0, 0, 0, 0, 0}, count);
    board.run_for_ms(3500);
    EXPECT_EQ(answered, 2);
    EXPECT_EQ(board.fw<volatile uint8_t>("errores"), 2);
    modem.corrupt = false;
    modem.submit({0, 0, 0, 0, 0, 0}, count);
    board.run_for_ms(300);
    EXPECT_EQ(answered, 3);
}

// Faults of the modem's releasing frames: the board survives each, answers
// every request the modem delivers whole, and sends no malformed frame.
struct ModemFaultCase {
    const char *name;
    bool PlcModem::*fault;
    int answered;   // of the four requests
    friend void PrintTo(const ModemFaultCase &c, std::ostream *os) { *os << c.name; }
};

class ModemFaults : public CommunicatorWithModem, public ::testing::WithParamInterface<ModemFaultCase> {};

TEST_P(ModemFaults, AreSurvived) {
    const ModemFaultCase &c = GetParam();
    boot();
    modem.*c.fault = true;
    int answered = 0;
    for (int i = 0; i < 4; ++i)
        modem.submit({4, 0, 0, 0, static_cast<uint8_t>(i), 2, 8, 2}, [&, i](const Bytes &a) { answered += a.size() == 12 && a[4] == i; });
    board.run_for_ms(12000);
    EXPECT_EQ(answered, c.answered);
    EXPECT_EQ(modem.violations, 0u);
    EXPECT_EQ(plugged->garbled(), 0u);
    // The fault gone, the board serves at once again.
    modem.*c.fault = false;
    bool again = false;
    modem.submit({0, 0, 0, 0, 9, 0}, [&](const Bytes &a) { again = a.size() == 19; });
    board.run_for_ms(3500);
    EXPECT_TRUE(again);
    EXPECT_EQ(modem.violations, 0u);
    EXPECT_FALSE(board.fw<volatile MutexView>("mut_packet").locked && board.fw<volatile uint8_t>("tiempoComunicacion") == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Communicator, ModemFaults,
    ::testing::Values(
        // The count-down frees the channel first; the late report then frees
        // it again, harmlessly.
        ModemFaultCase{"LateReport", &PlcModem::late_reports, 4},
        // The board pauses after each copy, 100 ms in all, longer than the
        // modem waits: the request that follows loses bytes in the board's
        // 16-byte ring and is given up; the one after the give-up (no
        // releasing frame before it) is answered. Two of four.
        ModemFaultCase{"DuplicatedReport", &PlcModem::duplicate_reports, 2},
        // The next request waits in the board for the count-down.
        ModemFaultCase{"LostReport", &PlcModem::lost_reports, 4},
        // A request that arrives while the receiver pauses loses bytes
        // beyond its 16-byte ring: the board drops it and the modem gives
        // up; the one after the give-up is answered. Two of four.
        ModemFaultCase{"NoPause", &PlcModem::no_pause, 2}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
