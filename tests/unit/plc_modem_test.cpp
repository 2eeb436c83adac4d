// The modem model on its own, in virtual time: frames it sends to the board,
// its checks of every frame the board sends, its pause after a releasing
// frame, and its faults.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ostream>
#include <string>

#include "devices/plc_modem.h"
#include "protocol/host_frame.h"

using tesmar::sim::Bytes;
using tesmar::sim::PlcModem;
namespace host_frame = tesmar::host_frame;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

const Bytes kNop = {0xCA, 0x02, 0x00, 0x00, 0x00, 0x02};
const Bytes kReport = {0xCA, 0x05, 0x00, 0x00, 0x60, 0x01, 0x01, 0x00, 0x67};

struct ModemFixture : ::testing::Test {
    struct Sent {
        uint64_t at;
        Bytes frame;
    };
    std::vector<Sent> sent;
    std::vector<std::string> notes;
    std::multimap<uint64_t, std::function<void()>> timers;
    uint64_t now = 0;
    PlcModem modem{PlcModem::Hooks{[this](const Bytes &b) { sent.push_back({now, b}); },
                                   [this](uint64_t d, std::function<void()> f) { timers.emplace(now + d, std::move(f)); },
                                   [this](const std::string &n) { notes.push_back(n); }, [this] { return now; }}};

    void advance(uint64_t ns) {
        uint64_t until = now + ns;
        while (!timers.empty() && timers.begin()->first <= until) {
            now = timers.begin()->first;
            auto f = std::move(timers.begin()->second);
            timers.erase(timers.begin());
            f();
        }
        now = until;
    }
    // The board's bytes, back to back at the line's pace; each is heard at
    // the end of its character.
    void board_sends(const Bytes &f) {
        for (uint8_t b : f) {
            advance(modem.byte_ns);
            modem.from_board(b);
        }
    }
    // An answer frame as the firmware builds it around an answer message.
    static Bytes answer_frame(const Bytes &msg, uint16_t reply) { return host_frame::answer_frame(reply, msg); }
    uint16_t reply_of(const Bytes &data_frame) { return host_frame::decode_data(data_frame).reply; }
    uint64_t end_of(const Sent &s) { return s.at + modem.byte_ns * s.frame.size(); }
};

const Bytes kIdentify = {0x00, 0, 0, 0, 0, 0};
const Bytes kDone = {0x80, 0x00, 0x04, 0x00, 0x00, 0x00};

TEST_F(ModemFixture, WrapsRequestInDataFrameWithPayloadAt26) {
    modem.submit({0x04, 0x00, 0x00, 0x00, 0x00, 0x02, 0x05, 0x02}, nullptr);
    ASSERT_EQ(sent.size(), 1u);
    const Bytes &f = sent[0].frame;
    ASSERT_EQ(f.size(), 35u);   // the 35-byte read-words frame: L = 31
    EXPECT_EQ(f[0], 0xCA);
    EXPECT_EQ(f[1], 31);
    EXPECT_EQ(f[2], 0);
    EXPECT_EQ(f[4], 0x68);
    EXPECT_EQ(f[20], 0);        // selector: message at byte 26
    EXPECT_EQ(f[26], 0x04);
    EXPECT_EQ(f[34], host_frame::checksum(Bytes(f.begin(), f.end() - 1)));
}

TEST_F(ModemFixture, AnswerGoesToClientThenReportThenThePauseBeforeTheNextRequest) {
    Bytes got;
    modem.submit(kIdentify, [&](const Bytes &a) { got = a; });
    modem.submit(kIdentify, nullptr);   // queued behind the first
    ASSERT_EQ(sent.size(), 1u);
    board_sends(answer_frame(kDone, reply_of(sent[0].frame)));
    EXPECT_EQ(got, kDone);
    uint64_t answered = now;
    advance(modem.air_time_ns - 1);
    EXPECT_EQ(sent.size(), 1u);   // the report waits for the air time
    advance(1);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].frame, kReport);
    EXPECT_EQ(sent[1].at, answered + modem.air_time_ns);
    // The board pauses after a releasing frame: the next data frame starts
    // 60 ms after the report's last byte, not before.
    uint64_t quiet_end = end_of(sent[1]) + modem.pause_after_release_ns;
    advance(quiet_end - now - 1);
    EXPECT_EQ(sent.size(), 2u);
    advance(1);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].frame[4], 0x68);
    EXPECT_EQ(sent[2].at, quiet_end);
    EXPECT_EQ(modem.violations, 0u);
}

TEST_F(ModemFixture, AnswersArePairedByTheirReplyField) {
    int first = 0, second = 0;
    modem.submit(kIdentify, [&](const Bytes &) { ++first; });
    uint16_t given_up = reply_of(sent[0].frame);
    advance(modem.give_up_ns);   // unanswered: the modem moves on
    modem.submit(kIdentify, [&](const Bytes &) { ++second; });
    ASSERT_EQ(sent.size(), 2u);
    uint16_t on_air = reply_of(sent[1].frame);
    ASSERT_NE(on_air, given_up);
    // A late answer to the request given up goes to nobody and is no fault
    // of the frame; the answer with the reply field on the air is delivered.
    board_sends(answer_frame(kDone, given_up));
    EXPECT_EQ(first + second, 0);
    EXPECT_EQ(modem.late_answers, 1u);
    board_sends(answer_frame(kDone, on_air));
    EXPECT_EQ(second, 1);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(modem.violations, 0u);
}

TEST_F(ModemFixture, NopIsAnsweredWithATypeZeroFrame) {
    board_sends(kNop);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].frame, kNop);
    EXPECT_EQ(modem.nops_answered, 1u);
    EXPECT_EQ(modem.violations, 0u);
}

struct MalformedCase {
    const char *name;
    std::function<Bytes(uint16_t reply)> bytes;
    const char *logged;
    friend void PrintTo(const MalformedCase &c, std::ostream *os) { *os << c.name; }
};

class MalformedFrames : public ModemFixture, public ::testing::WithParamInterface<MalformedCase> {};

Bytes with_checksum(Bytes f) {
    f.back() = host_frame::checksum(Bytes(f.begin(), f.end() - 1));
    return f;
}
Bytes changed(Bytes f, size_t at, uint8_t value) {
    f[at] = value;
    return with_checksum(f);
}

// A malformed frame from the board is logged with its bytes, counted, and
// not acted on: the client gets no answer and the modem sends nothing.
TEST_P(MalformedFrames, AreCountedLoggedAndNotActedOn) {
    int answered = 0;
    modem.submit({0x04, 0, 0, 0, 0, 2, 8, 1}, [&](const Bytes &) { ++answered; });
    uint16_t reply = reply_of(sent[0].frame);
    board_sends(GetParam().bytes(reply));
    advance(modem.inter_byte_timeout_ns + modem.air_time_ns);
    EXPECT_EQ(answered, 0);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(modem.violations, 1u);
    ASSERT_FALSE(notes.empty());
    EXPECT_THAT(notes.back(), HasSubstr("malformed from the board: "));
    EXPECT_THAT(notes.back(), HasSubstr(GetParam().logged));
    // The frame that follows is heard as usual.
    board_sends(answer_frame({0x84, 0x00, 0x04, 0, 0, 4, 8, 1, 0x12, 0x34}, reply));
    EXPECT_EQ(answered, 1);
    EXPECT_EQ(modem.violations, 1u);
}

const Bytes kGood = {0x84, 0x00, 0x04, 0, 0, 4, 8, 1, 0x12, 0x34};

INSTANTIATE_TEST_SUITE_P(
    Modem, MalformedFrames,
    ::testing::Values(
        MalformedCase{"BadChecksum",
                      [](uint16_t r) {
                          Bytes f = ModemFixture::answer_frame(kGood, r);
                          f.back() = static_cast<uint8_t>(f.back() ^ 1);
                          return f;
                      },
                      "bad checksum"},
        MalformedCase{"ByteOutsideAFrame", [](uint16_t) { return Bytes{0x55}; }, "byte outside a frame: 55"},
        MalformedCase{"ByteThreeNotZero", [](uint16_t r) { return changed(ModemFixture::answer_frame(kGood, r), 3, 1); },
                      "byte 3 is not 0"},
        MalformedCase{"WrongFrameType", [](uint16_t r) { return changed(ModemFixture::answer_frame(kGood, r), 4, 0x68); },
                      "frame type 68"},
        MalformedCase{"ByteFiveOfTheHeader",
                      [](uint16_t r) { return changed(ModemFixture::answer_frame(kGood, r), 5, 0x00); }, "bytes 5..13"},
        MalformedCase{"ByteNineOfTheHeader",
                      [](uint16_t r) { return changed(ModemFixture::answer_frame(kGood, r), 9, 0x06); }, "bytes 5..13"},
        MalformedCase{"ByteThirteenOfTheHeader",
                      [](uint16_t r) { return changed(ModemFixture::answer_frame(kGood, r), 13, 0x01); }, "bytes 5..13"},
        MalformedCase{"WrongReplyField",
                      [](uint16_t r) { return ModemFixture::answer_frame(kGood, static_cast<uint16_t>(r + 1)); },
                      "numbers no request on the air"},
        MalformedCase{"MessageLongerThanItsDataLength",
                      [](uint16_t r) { return changed(ModemFixture::answer_frame(kGood, r), 16 + 5, 3); },
                      "does not match its message"},
        MalformedCase{"AnswerTooShortForAMessage",
                      [](uint16_t r) {
                          return host_frame::frame(0x60, {0x01, 0x00, 0x01, 0x00, 0x07, 0, 0, 0, 0,
                                                        static_cast<uint8_t>(r >> 8), static_cast<uint8_t>(r), 0x84});
                      },
                      "shorter than its header"},
        MalformedCase{"NopWithABody", [](uint16_t) { return host_frame::frame(0x00, {0x00}); }, "NOP frame of 7 bytes"},
        MalformedCase{"LengthBelowTwo", [](uint16_t) { return Bytes{0xCA, 0x01, 0x00}; }, "length 1 outside"},
        MalformedCase{"LengthBeyondAFrame", [](uint16_t) { return Bytes{0xCA, 0x7D, 0x00}; }, "length 125 outside"},
        MalformedCase{"UnfinishedFrame",
                      [](uint16_t r) {
                          Bytes f = ModemFixture::answer_frame(kGood, r);
                          return Bytes(f.begin(), f.begin() + 10);
                      },
                      "unfinished after 10 ms"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ModemFixture, InterByteTimeOutIsTenMilliseconds) {
    int answered = 0;
    modem.submit({0x04, 0, 0, 0, 0, 2, 8, 1}, [&](const Bytes &) { ++answered; });
    Bytes f = answer_frame(kGood, reply_of(sent[0].frame));
    // A gap just under the time-out is waited out...
    board_sends(Bytes(f.begin(), f.begin() + 5));
    advance(modem.inter_byte_timeout_ns - modem.byte_ns - 1);
    board_sends(Bytes(f.begin() + 5, f.end()));
    EXPECT_EQ(answered, 1);
    EXPECT_EQ(modem.violations, 0u);
    // ...one of the time-out drops the partial frame, and the rest of it is
    // then stray bytes.
    modem.submit({0x04, 0, 0, 0, 0, 2, 8, 1}, [&](const Bytes &) { ++answered; });
    advance(1'000'000'000);
    Bytes g = answer_frame(kGood, reply_of(sent.back().frame));
    board_sends(Bytes(g.begin(), g.begin() + 5));
    advance(modem.inter_byte_timeout_ns);
    EXPECT_EQ(modem.violations, 1u);
    board_sends(Bytes(g.begin() + 5, g.end()));
    EXPECT_EQ(answered, 1);
    EXPECT_GT(modem.violations, 1u);
}

// ---------------------------------------------------------------- faults

struct Exchange : ModemFixture {
    // One request answered by the board; returns the time of the answer's end.
    uint64_t answer_one() {
        modem.submit(kIdentify, nullptr);
        board_sends(answer_frame(kDone, reply_of(sent.back().frame)));
        return now;
    }
    std::vector<Sent> reports() {
        std::vector<Sent> out;
        for (const Sent &s : sent)
            if (s.frame == kReport) out.push_back(s);
        return out;
    }
};

TEST_F(Exchange, ErrorReportsAndCorruptFrames) {
    modem.error_reports = true;
    answer_one();
    advance(modem.air_time_ns);
    EXPECT_EQ(sent.back().frame[7], 1);   // the report says error

    modem.corrupt = true;
    advance(1'000'000'000);
    modem.submit(kIdentify, nullptr);
    const Bytes &f = sent.back().frame;
    EXPECT_NE(f.back(), host_frame::checksum(Bytes(f.begin(), f.end() - 1)));

    size_t before = sent.size();
    modem.silent = true;
    board_sends(kNop);
    EXPECT_EQ(sent.size(), before);
}

TEST_F(Exchange, LateReportComesAfterTheBoardsCountDownAndHoldsTheQueue) {
    modem.late_reports = true;
    uint64_t answered = answer_one();
    modem.submit(kIdentify, nullptr);
    advance(modem.air_time_ns + modem.late_report_ns - 1);
    EXPECT_TRUE(reports().empty());
    advance(1);
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0].at, answered + modem.air_time_ns + modem.late_report_ns);
    EXPECT_GT(modem.late_report_ns, 20u * 50'000'000u);   // past the board's count-down
    EXPECT_EQ(modem.reports_late, 1u);
    advance(modem.pause_after_release_ns + 10 * modem.byte_ns);
    EXPECT_EQ(sent.back().frame[4], 0x68);   // the queued request follows the report
}

TEST_F(Exchange, DuplicatedReportFollowsTheFirstBackToBack) {
    modem.duplicate_reports = true;
    answer_one();
    modem.submit(kIdentify, nullptr);
    advance(modem.air_time_ns);
    auto r = reports();
    ASSERT_EQ(r.size(), 1u);
    advance(r[0].frame.size() * modem.byte_ns);
    r = reports();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].at, end_of(r[0]));
    // The pause runs from the end of the second.
    size_t data_frames = 0;
    advance(modem.pause_after_release_ns + 10 * modem.byte_ns);
    for (const Sent &s : sent) data_frames += s.frame[4] == 0x68;
    EXPECT_EQ(data_frames, 2u);
    EXPECT_EQ(sent.back().at, end_of(r[1]) + modem.pause_after_release_ns);
}

TEST_F(Exchange, LostReportIsNeverSentAndTheNextRequestGoesOn) {
    modem.lost_reports = true;
    uint64_t answered = answer_one();
    modem.submit(kIdentify, nullptr);
    advance(modem.air_time_ns);
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(modem.reports_lost, 1u);
    EXPECT_EQ(sent.back().frame[4], 0x68);
    EXPECT_EQ(sent.back().at, answered + modem.air_time_ns);   // no releasing frame, no pause
}

TEST_F(Exchange, WithoutThePauseTheNextFrameFollowsTheReportAtOnce) {
    modem.no_pause = true;
    answer_one();
    modem.submit(kIdentify, nullptr);
    advance(modem.air_time_ns);
    ASSERT_EQ(reports().size(), 1u);
    advance(kReport.size() * modem.byte_ns);
    EXPECT_EQ(sent.back().frame[4], 0x68);
    EXPECT_EQ(sent.back().at, end_of(reports()[0]));
}

TEST_F(Exchange, FaultsApplyToTheAnswerOfANopToo) {
    modem.late_reports = true;
    board_sends(kNop);
    EXPECT_TRUE(sent.empty());
    advance(modem.late_report_ns);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].frame, kNop);
}

}  // namespace
