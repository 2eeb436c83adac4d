// The host-frame codec: frames built byte for byte as the layout says, read
// back, a table of malformed frames with the fault each one is, lengths at
// the limits, and a stream cut into frames.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/host_frame.h"

using namespace tesmar::host_frame;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

namespace {

// With the checksum made right again after a change.
Bytes changed(Bytes f, size_t at, uint8_t value) {
    f[at] = value;
    uint8_t sum = 0;
    for (size_t i = 1; i + 1 < f.size(); ++i) sum = static_cast<uint8_t>(sum + f[i]);
    f.back() = sum;
    return f;
}

Bytes filled(size_t n, uint8_t first) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
    return b;
}

// A read-words answer of one word, as the board gives it.
const Bytes kAnswerMessage = {0x84, 0x00, 0x04, 0x00, 0x07, 0x04, 0x08, 0x01, 0x12, 0x34};

}  // namespace

TEST(HostFrame, FramesAreLaidOutByteForByte) {
    EXPECT_THAT(nop_frame(), ElementsAre(0xCA, 0x02, 0x00, 0x00, 0x00, 0x02));
    EXPECT_THAT(report(false), ElementsAre(0xCA, 0x05, 0x00, 0x00, 0x60, 0x01, 0x01, 0x00, 0x67));
    EXPECT_THAT(report(true), ElementsAre(0xCA, 0x05, 0x00, 0x00, 0x60, 0x01, 0x01, 0x01, 0x68));

    Bytes d = data_frame({0x04, 0, 0, 0, 0, 2, 5, 2}, 0x1234);
    Bytes expected = {0xCA, 31, 0x00, 0x00, 0x68};
    expected.resize(26, 0x00);
    expected[21] = 0x12;
    expected[22] = 0x34;
    for (uint8_t b : {0x04, 0, 0, 0, 0, 2, 5, 2}) expected.push_back(b);
    expected.push_back(static_cast<uint8_t>(31 + 0x68 + 0x12 + 0x34 + 0x04 + 2 + 5 + 2));
    EXPECT_THAT(d, ElementsAreArray(expected));

    Bytes a = answer_frame(0xABCD, kAnswerMessage);
    EXPECT_THAT(a, ElementsAre(0xCA, 23, 0x00, 0x00, 0x60, 0x01, 0x00, 0x01, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0xAB,
                               0xCD, 0x84, 0x00, 0x04, 0x00, 0x07, 0x04, 0x08, 0x01, 0x12, 0x34, 0xDA));
}

TEST(HostFrame, DataFramesReadBackAtEveryMessageSize) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{6}, kMaxDataMessage}) {
        Bytes message = filled(n, 0x40);
        Bytes f = data_frame(message, 0xFEDC);
        EXPECT_EQ(f.size(), n + 27) << n;
        DataFrame d = decode_data(f);
        EXPECT_EQ(d.error, Error::kNone) << n;
        EXPECT_EQ(d.selector, 0) << n;
        EXPECT_EQ(d.reply, 0xFEDC) << n;
        EXPECT_EQ(d.message, message) << n;
    }
    EXPECT_EQ(data_frame(filled(kMaxDataMessage, 0), 1).size(), kMaxFrame);
}

TEST(HostFrame, AnswerFramesReadBackAtEveryMessageSize) {
    for (size_t n : {kMinAnswerMessage, size_t{10}, kMaxAnswerMessage}) {
        Bytes message = filled(n, 0x80);
        message[5] = static_cast<uint8_t>(n - 6);   // its data length
        Bytes f = answer_frame(0x0102, message);
        EXPECT_EQ(check_from_board(f), Error::kNone) << n;
        AnswerFrame a = decode_answer(f);
        EXPECT_EQ(a.error, Error::kNone) << n;
        EXPECT_TRUE(a.has_reply) << n;
        EXPECT_EQ(a.reply, 0x0102) << n;
        EXPECT_EQ(a.message, message) << n;
    }
    Bytes longest = filled(kMaxAnswerMessage, 0);
    longest[5] = static_cast<uint8_t>(kMaxAnswerMessage - 6);
    EXPECT_EQ(answer_frame(1, longest).size(), kMaxFrame);
}

// One byte beyond the limit, the length field says 125: no frame has it.
TEST(HostFrame, FramesBeyondTheLimitHaveAnImpossibleLength) {
    Bytes data = data_frame(filled(kMaxDataMessage + 1, 0), 1);
    EXPECT_EQ(check_envelope(data), Error::kBadLength);
    EXPECT_EQ(decode_data(data).error, Error::kBadLength);
    Bytes message = filled(kMaxAnswerMessage + 1, 0);
    message[5] = static_cast<uint8_t>(message.size() - 6);
    EXPECT_EQ(check_from_board(answer_frame(1, message)), Error::kBadLength);
    EXPECT_EQ(describe(Error::kBadLength, data), "length 125 outside 2..124");
}

struct Malformed {
    const char *name;
    Bytes bytes;
    Error error;
    const char *described;
};

TEST(HostFrame, FramesFromTheBoardAreCheckedEveryFixedByte) {
    const Bytes good = answer_frame(0x0001, kAnswerMessage);
    const Malformed cases[] = {
        {"nothing", {}, Error::kTooShort, "frame of 0 bytes, shorter than any"},
        {"five bytes", {0xCA, 0x02, 0x00, 0x00, 0x00}, Error::kTooShort, "frame of 5 bytes, shorter than any"},
        {"no start byte", {0xCB, 0x02, 0x00, 0x00, 0x00, 0x02}, Error::kBadStart, "frame without its start byte"},
        {"length 1", {0xCA, 0x01, 0x00, 0x00, 0x00, 0x01}, Error::kBadLength, "length 1 outside 2..124"},
        {"length 256", {0xCA, 0x00, 0x01, 0x00, 0x00, 0x01}, Error::kBadLength, "length 256 outside 2..124"},
        {"cut short", Bytes(good.begin(), good.end() - 1), Error::kSizeMismatch,
         "frame of 26 bytes against its length field"},
        {"checksum off by one", [&] { Bytes f = good; ++f.back(); return f; }(), Error::kBadChecksum, "bad checksum"},
        {"byte 3", changed(good, 3, 0x01), Error::kByte3NotZero, "byte 3 is not 0"},
        {"data frame", data_frame({0}, 1), Error::kUnknownType, "frame type 68 is neither 0x00 nor 0x60"},
        {"NOP with a body", frame(kTypeNop, {0x00}), Error::kNopWithBody, "NOP frame of 7 bytes"},
        {"answer of 5 bytes", answer_frame(1, {0x84, 0, 4, 0, 0}), Error::kAnswerTooShort,
         "answer frame shorter than its header and a 6-byte message"},
        {"answer byte 5", changed(good, 5, 0x00), Error::kAnswerHeader,
         "answer frame bytes 5..13 differ from 01 00 01 00 07 00 00 00 00"},
        {"answer byte 13", changed(good, 13, 0x01), Error::kAnswerHeader,
         "answer frame bytes 5..13 differ from 01 00 01 00 07 00 00 00 00"},
        {"data length 3 for 4", changed(good, 21, 3), Error::kAnswerLength,
         "answer frame length 23 does not match its message (data length 3)"},
        {"data length 5 for 4", changed(good, 21, 5), Error::kAnswerLength,
         "answer frame length 23 does not match its message (data length 5)"},
        {"NOP", nop_frame(), Error::kNone, "no fault"},
        {"report", report(false), Error::kAnswerTooShort, "answer frame shorter than its header and a 6-byte message"},
    };
    for (const Malformed &c : cases) {
        EXPECT_EQ(check_from_board(c.bytes), c.error) << c.name;
        EXPECT_EQ(describe(c.error, c.bytes), c.described) << c.name;
    }
}

// Every piece of a frame, from nothing to one byte short, is refused by
// every decoder, which reads nothing beyond it (a checked build would stop).
TEST(HostFrame, EveryPrefixOfAFrameIsRefused) {
    for (const Bytes &whole : {answer_frame(7, kAnswerMessage), data_frame(kAnswerMessage, 7), report(true), nop_frame()}) {
        for (size_t n = 0; n < whole.size(); ++n) {
            const std::vector<uint8_t> piece(whole.begin(), whole.begin() + static_cast<long>(n));
            EXPECT_NE(check_envelope(piece), Error::kNone) << n;
            EXPECT_NE(check_from_board(piece), Error::kNone) << n;
            EXPECT_NE(decode_answer(piece).error, Error::kNone) << n;
            EXPECT_NE(decode_data(piece).error, Error::kNone) << n;
            EXPECT_NE(decode_report(piece).error, Error::kNone) << n;
            EXPECT_FALSE(describe(check_from_board(piece), piece).empty());
        }
    }
}

// tesmar-plc reads the reply and message of any answer frame whose header
// is right and leaves a message that is wrong for the application layer.
TEST(HostFrame, TheReplyIsReadWheneverTheAnswerHeaderIsRight) {
    const struct {
        const char *name;
        Bytes bytes;
        bool has_reply;
        Error error;
    } cases[] = {
        {"whole", answer_frame(0x0203, kAnswerMessage), true, Error::kNone},
        {"empty message", answer_frame(0x0203, {}), true, Error::kAnswerTooShort},
        {"message longer than it says", changed(answer_frame(0x0203, kAnswerMessage), 21, 1), true, Error::kAnswerLength},
        {"byte 3", changed(answer_frame(0x0203, kAnswerMessage), 3, 1), true, Error::kByte3NotZero},
        {"byte 9", changed(answer_frame(0x0203, kAnswerMessage), 9, 6), false, Error::kAnswerHeader},
        {"data frame", data_frame(kAnswerMessage, 0x0203), false, Error::kNotAnswer},
        {"report", report(false), false, Error::kAnswerTooShort},
    };
    for (const auto &c : cases) {
        AnswerFrame a = decode_answer(c.bytes);
        EXPECT_EQ(a.has_reply, c.has_reply) << c.name;
        EXPECT_EQ(a.error, c.error) << c.name;
        if (c.has_reply) {
            EXPECT_EQ(a.reply, 0x0203) << c.name;
            EXPECT_EQ(a.message, Bytes(c.bytes.begin() + 16, c.bytes.end() - 1)) << c.name;
        }
    }
}

TEST(HostFrame, ReportsAndWhatFreesTheChannel) {
    const struct {
        const char *name;
        Bytes bytes;
        bool releases;
        Error report_error;
        bool error_flag;
    } cases[] = {
        {"clean report", report(false), true, Error::kNone, false},
        {"error report", report(true), true, Error::kNone, true},
        {"report that keeps the channel", frame(kTypeAnswer, {0x01, 0x00, 0x00}), false, Error::kNone, false},
        {"NOP frame", nop_frame(), true, Error::kNotReport, false},
        {"answer frame", answer_frame(1, kAnswerMessage), false, Error::kNotReport, false},
        {"data frame", data_frame({}, 1), false, Error::kNotReport, false},
        {"four bytes", {0xCA, 0x02, 0x00, 0x00}, false, Error::kTooShort, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(releases_channel(c.bytes), c.releases) << c.name;
        Report r = decode_report(c.bytes);
        EXPECT_EQ(r.error, c.report_error) << c.name;
        EXPECT_EQ(r.error_flag, c.error_flag) << c.name;
        if (r.error == Error::kNone) {
            EXPECT_EQ(r.releases, c.releases) << c.name;
        }
    }
}

TEST(HostFrame, ReplyFieldsSkipZero) {
    EXPECT_EQ(next_reply(1), 2);
    EXPECT_EQ(next_reply(0xFFFE), 0xFFFF);
    EXPECT_EQ(next_reply(0xFFFF), 1);
}

TEST(HostFrameAssembler, CutsAStreamIntoFrames) {
    using Step = Assembler::Step;
    const Bytes nop = nop_frame(), answer = answer_frame(9, kAnswerMessage);
    Bytes stream = {0x11, 0x22};                       // stray
    stream.insert(stream.end(), {0xCA, 0x7D, 0x00});   // length 125: refused at its third byte
    stream.insert(stream.end(), nop.begin(), nop.end());
    stream.push_back(0x33);                            // stray between frames
    stream.insert(stream.end(), answer.begin(), answer.end());
    stream.insert(stream.end(), {0xCA, 0x00, 0x00});   // length 0

    Assembler a;
    std::vector<Step> steps;
    std::vector<Bytes> taken;
    for (uint8_t b : stream) {
        Step s = a.feed(b);
        if (s != Step::kInside) steps.push_back(s);
        if (s == Step::kFrame || s == Step::kBadLength) taken.push_back(a.take());
    }
    EXPECT_THAT(steps, ElementsAre(Step::kStray, Step::kStray, Step::kBadLength, Step::kFrame, Step::kStray, Step::kFrame,
                                   Step::kBadLength));
    EXPECT_THAT(taken, ElementsAre(Bytes{0xCA, 0x7D, 0x00}, nop, answer, Bytes{0xCA, 0x00, 0x00}));
    EXPECT_FALSE(a.inside());
}

TEST(HostFrameAssembler, AnUnfinishedFrameIsTakenWhenTheCallerSaysSo) {
    Assembler a;
    const Bytes answer = answer_frame(9, kAnswerMessage);
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(a.feed(answer[i]), Assembler::Step::kInside) << i;
    EXPECT_TRUE(a.inside());
    EXPECT_EQ(a.take(), Bytes(answer.begin(), answer.begin() + 10));
    EXPECT_FALSE(a.inside());
    // The rest is stray until a start byte; a frame not taken is forgotten.
    EXPECT_EQ(a.feed(answer[10]), Assembler::Step::kStray);
    for (uint8_t b : nop_frame()) a.feed(b);
    EXPECT_FALSE(a.inside());
    for (size_t i = 0; i + 1 < answer.size(); ++i) a.feed(answer[i]);
    EXPECT_EQ(a.feed(answer.back()), Assembler::Step::kFrame);
    EXPECT_EQ(a.take(), answer);
}
