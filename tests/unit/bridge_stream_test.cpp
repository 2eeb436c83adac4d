// The modem bridge's stream codec: requests as the bridge cuts them out of a
// client's stream, answers and notices as a client reads them, lengths at
// the limits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/bridge_stream.h"

using namespace tesmar::bridge_stream;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(BridgeStream, MessagesAndNoticesAreLaidOutByteForByte) {
    EXPECT_THAT(message(Bytes{0x84, 0, 4, 1, 2, 0}), ElementsAre(0x00, 0x06, 0x84, 0, 4, 1, 2, 0));
    const Bytes long_one = message(Bytes(300, 0x55));   // the high byte of the length counts
    ASSERT_EQ(long_one.size(), 302u);
    EXPECT_THAT(Bytes(long_one.begin(), long_one.begin() + 3), ElementsAre(0x01, 0x2C, 0x55));
    EXPECT_THAT(notice(Notice::kRefused), ElementsAre(0x00, 0x00, 0x01));
    EXPECT_THAT(notice(Notice::kNoAnswer), ElementsAre(0x00, 0x00, 0x02));
}

TEST(BridgeStream, TheBridgeTakesRequestsOfOneTo101Bytes) {
    auto stream = [](size_t prefix, size_t bytes_after) {
        Bytes s = {static_cast<uint8_t>(prefix >> 8), static_cast<uint8_t>(prefix)};
        s.resize(2 + bytes_after, 0x04);
        return s;
    };
    const struct {
        const char *name;
        Bytes in;
        RequestFront::Kind kind;
        size_t length;
    } cases[] = {
        {"nothing", {}, RequestFront::kIncomplete, 0},
        {"half a prefix", {0x00}, RequestFront::kIncomplete, 0},
        {"length 0", stream(0, 0), RequestFront::kRefused, 0},
        {"length 1, no byte yet", stream(1, 0), RequestFront::kIncomplete, 1},
        {"length 1", stream(1, 1), RequestFront::kRequest, 1},
        {"length 8 and more behind", stream(8, 20), RequestFront::kRequest, 8},
        {"length 101, one short", stream(101, 100), RequestFront::kIncomplete, 101},
        {"length 101", stream(101, 101), RequestFront::kRequest, 101},
        {"length 102", stream(102, 102), RequestFront::kRefused, 102},
        {"length 256", stream(256, 0), RequestFront::kRefused, 256},
        {"length 65535", stream(65535, 0), RequestFront::kRefused, 65535},
    };
    for (const auto &c : cases) {
        RequestFront f = front_of_requests(c.in);
        EXPECT_EQ(f.kind, c.kind) << c.name;
        EXPECT_EQ(f.length, c.length) << c.name;
    }
}

TEST(BridgeStream, AnswersAreCutOutWhereverTheStreamIsCut) {
    AnswerReader s;
    Bytes stream = message(Bytes{0x84, 0, 4, 1, 2, 0});
    Bytes second = message(Bytes{0x80, 0, 4, 9, 9, 0});
    stream.insert(stream.end(), second.begin(), second.end());
    s.feed(stream.data(), 4);   // cut inside the first message
    EXPECT_FALSE(s.next());
    s.feed(stream.data() + 4, stream.size() - 4);
    auto first = s.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, FromBridge::kAnswer);
    EXPECT_THAT(first->message, ElementsAre(0x84, 0, 4, 1, 2, 0));
    EXPECT_THAT(s.next()->message, ElementsAre(0x80, 0, 4, 9, 9, 0));
    EXPECT_FALSE(s.next());
    EXPECT_EQ(s.buffered(), 0u);
    // A notice: length 0 and one byte, which may come later.
    const Bytes n = notice(Notice::kNoAnswer);
    s.feed(n.data(), 2);
    EXPECT_FALSE(s.next());
    s.feed(n.data() + 2, 1);
    auto got = s.next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->kind, FromBridge::kNotice);
    EXPECT_EQ(got->reason, static_cast<uint8_t>(Notice::kNoAnswer));
}

// An answer has 6 to 111 bytes: any other length prefix is reported as soon
// as its two bytes are in, without waiting for bytes that cannot make an
// answer, and the stream stays broken (where the next message starts is lost).
TEST(BridgeStream, ALengthNoAnswerHasBreaksTheStreamAtOnce) {
    const struct {
        uint8_t high, low;
        bool broken;
    } cases[] = {{0, 1, true}, {0, 5, true}, {0, 6, false}, {0, 111, false}, {0, 112, true}, {0xFF, 0xFF, true}};
    for (const auto &c : cases) {
        const unsigned length = c.high << 8 | c.low;
        AnswerReader s;
        const uint8_t prefix[2] = {c.high, c.low};
        s.feed(prefix, 2);
        auto r = s.next();
        EXPECT_EQ(r.has_value(), c.broken) << length;
        if (!c.broken) {
            // A whole answer of that length is taken.
            Bytes rest(length, 0x84);
            s.feed(rest.data(), rest.size());
            auto whole = s.next();
            ASSERT_TRUE(whole) << length;
            EXPECT_EQ(whole->kind, FromBridge::kAnswer) << length;
            EXPECT_EQ(whole->message.size(), length);
            continue;
        }
        EXPECT_EQ(r->kind, FromBridge::kBroken) << length;
        EXPECT_EQ(r->broken, "a length prefix of " + std::to_string(length) + " bytes: an answer has 6 to 111");
        const Bytes more = notice(Notice::kNoAnswer);
        s.feed(more.data(), more.size());
        EXPECT_EQ(s.next()->kind, FromBridge::kBroken) << length;
    }
}

// The limits follow from the host frames the bridge's modem sends and reads.
TEST(BridgeStream, LimitsAreWhatTheFramesCarry) {
    namespace hf = tesmar::host_frame;
    EXPECT_EQ(hf::data_frame(Bytes(kMaxRequest, 0), 1).size(), hf::kMaxFrame);
    EXPECT_EQ(hf::answer_frame(1, Bytes(kMaxAnswer, 0)).size(), hf::kMaxFrame);
    EXPECT_EQ(kMaxRequest, 101u);
    EXPECT_EQ(kMinAnswer, 6u);
    EXPECT_EQ(kMaxAnswer, 111u);
}

TEST(BridgeStream, AddressedRequestsAndAnswersCarryTheNode) {
    EXPECT_THAT(addressed_request(0x0102, Bytes{0, 0, 0, 0, 0, 0}), ElementsAre(0x80, 0x06, 0x01, 0x02, 0, 0, 0, 0, 0, 0));
    const struct {
        const char *name;
        Bytes in;
        RequestFront::Kind kind;
        size_t length;
        uint16_t node;
    } cases[] = {
        {"prefix only", {0x80, 0x06}, RequestFront::kIncomplete, 6, 0},
        {"half the node", {0x80, 0x06, 0x00}, RequestFront::kIncomplete, 6, 0},
        {"node, no message yet", {0x80, 0x01, 0x00, 0x07}, RequestFront::kIncomplete, 1, 7},
        {"whole", {0x80, 0x01, 0x00, 0x07, 0x00}, RequestFront::kRequest, 1, 7},
        {"length 0", {0x80, 0x00, 0x00, 0x07}, RequestFront::kRefused, 0x8000, 0},
        {"length 102", {0x80, 0x66, 0x00, 0x07}, RequestFront::kRefused, 0x8066, 0},
    };
    for (const auto &c : cases) {
        RequestFront f = front_of_requests(c.in);
        EXPECT_EQ(f.kind, c.kind) << c.name;
        EXPECT_EQ(f.length, c.length) << c.name;
        EXPECT_TRUE(f.addressed) << c.name;
        EXPECT_EQ(f.node, c.node) << c.name;
        if (c.kind == RequestFront::kRequest) {
            EXPECT_EQ(f.header, 4u) << c.name;
        }
    }

    AnswerReader s;
    const Bytes answer = addressed_answer(300, 0x01020304, 2, Bytes{0x80, 0x01, 0x2C, 0, 0, 0});
    EXPECT_THAT(Bytes(answer.begin(), answer.begin() + 9), ElementsAre(0x80, 0x06, 0x01, 0x2C, 1, 2, 3, 4, 2));
    s.feed(answer.data(), 8);   // cut inside the header
    EXPECT_FALSE(s.next());
    s.feed(answer.data() + 8, answer.size() - 8);
    auto got = s.next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->kind, FromBridge::kAnswer);
    EXPECT_TRUE(got->addressed);
    EXPECT_EQ(got->node, 300);
    EXPECT_EQ(got->latency_us, 0x01020304u);
    EXPECT_EQ(got->retries, 2);
    EXPECT_THAT(got->message, ElementsAre(0x80, 0x01, 0x2C, 0, 0, 0));
    EXPECT_EQ(s.buffered(), 0u);
}
