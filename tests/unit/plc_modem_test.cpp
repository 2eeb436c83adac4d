// The modem model on its own: frames it sends to the board, what it does with
// frames the board sends, and its faults.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "devices/plc_modem.h"

using tesmar::sim::Bytes;
using tesmar::sim::PlcModem;
using ::testing::ElementsAre;

namespace {

struct ModemFixture : ::testing::Test {
    std::vector<Bytes> sent;
    std::multimap<uint64_t, std::function<void()>> timers;
    uint64_t now = 0;
    PlcModem modem{PlcModem::Hooks{[this](const Bytes &b) { sent.push_back(b); },
                                   [this](uint64_t d, std::function<void()> f) { timers.emplace(now + d, std::move(f)); },
                                   nullptr}};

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
    void board_sends(const Bytes &f) {
        for (uint8_t b : f) modem.from_board(b);
    }
    // An answer frame as the firmware builds it around an answer message.
    static Bytes answer_frame(const Bytes &msg, uint8_t r0, uint8_t r1) {
        Bytes body = {0x01, 0x00, 0x01, 0x00, 0x07, 0, 0, 0, 0, r0, r1};
        body.insert(body.end(), msg.begin(), msg.end());
        return PlcModem::frame(0x60, body);
    }
};

TEST_F(ModemFixture, WrapsRequestInDataFrameWithPayloadAt26) {
    modem.submit({0x04, 0x00, 0x00, 0x00, 0x00, 0x02, 0x05, 0x02}, nullptr);
    ASSERT_EQ(sent.size(), 1u);
    const Bytes &f = sent[0];
    ASSERT_EQ(f.size(), 35u);   // the 35-byte read-words frame: L = 31
    EXPECT_EQ(f[0], 0xCA);
    EXPECT_EQ(f[1], 31);
    EXPECT_EQ(f[2], 0);
    EXPECT_EQ(f[4], 0x68);
    EXPECT_EQ(f[20], 0);        // selector: message at byte 26
    EXPECT_EQ(f[26], 0x04);
    EXPECT_EQ(f[34], PlcModem::checksum(Bytes(f.begin(), f.end() - 1)));
}

TEST_F(ModemFixture, AnswerGoesToClientThenReportReleasesChannel) {
    Bytes got;
    modem.submit({0x00, 0, 0, 0, 0, 0}, [&](const Bytes &a) { got = a; });
    modem.submit({0x00, 0, 0, 0, 0, 0}, nullptr);   // queued behind the first
    ASSERT_EQ(sent.size(), 1u);
    board_sends(answer_frame({0x80, 0x00, 0x04, 0x00, 0x00, 0x00}, sent[0][21], sent[0][22]));
    EXPECT_THAT(got, ElementsAre(0x80, 0x00, 0x04, 0x00, 0x00, 0x00));
    advance(modem.air_time_ns - 1);
    EXPECT_EQ(sent.size(), 1u);   // the report waits for the air time
    advance(1);
    ASSERT_EQ(sent.size(), 3u);   // report, then the queued request
    EXPECT_THAT(sent[1], ElementsAre(0xCA, 0x05, 0x00, 0x00, 0x60, 0x01, 0x01, 0x00, 0x67));
    EXPECT_EQ(sent[2][4], 0x68);
}

TEST_F(ModemFixture, NopIsAnsweredAndBadFramesDropped) {
    board_sends({0x11, 0xCA, 0x02, 0x00, 0x00, 0x00, 0x02});   // noise, then a NOP
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_THAT(sent[0], ElementsAre(0xCA, 0x02, 0x00, 0x00, 0x00, 0x02));
    board_sends({0xCA, 0x02, 0x00, 0x00, 0x00, 0x03});         // bad checksum
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(modem.bad_frames, 1u);
}

TEST_F(ModemFixture, Faults) {
    modem.error_reports = true;
    modem.submit({0x00, 0, 0, 0, 0, 0}, nullptr);
    board_sends(answer_frame({0x80, 0, 4, 0, 0, 0}, 0, 1));
    advance(modem.air_time_ns);
    EXPECT_EQ(sent.back()[7], 1);   // the report says error

    modem.corrupt = true;
    modem.submit({0x00, 0, 0, 0, 0, 0}, nullptr);
    Bytes f = sent.back();
    EXPECT_NE(f.back(), PlcModem::checksum(Bytes(f.begin(), f.end() - 1)));

    size_t before = sent.size();
    modem.silent = true;
    board_sends({0xCA, 0x02, 0x00, 0x00, 0x00, 0x02});
    EXPECT_EQ(sent.size(), before);
}

TEST_F(ModemFixture, UnansweredRequestIsDroppedAndQueueMoves) {
    bool first_answered = false;
    modem.submit({0x00, 0, 0, 0, 0, 0}, [&](const Bytes &) { first_answered = true; });
    modem.submit({0x02, 0, 0, 0, 0, 2, 0, 1}, nullptr);
    advance(modem.give_up_ns);
    EXPECT_FALSE(first_answered);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1][26], 0x02);   // the second request is on the air
}

}  // namespace
