// tesmar-plc's polls against a scripted link: the requests a plan makes,
// how a poll's answers become one reading, and how a poll ends when a
// request fails or a signal comes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "plc_session.h"

using namespace tesmar::plc;
using ::testing::ElementsAre;

namespace {

// A board stand-in: answers each request as `answer` says (an empty
// message: no answer), and keeps the requests.
class ScriptedLink : public Link {
public:
    std::function<Bytes(const Bytes &request)> answer;
    std::vector<Bytes> requests;

    Exchange exchange(const Bytes &request, double) override {
        requests.push_back(request);
        Exchange x;
        x.answer = answer(request);
        x.status = x.answer.empty() ? LinkStatus::kTimedOut : LinkStatus::kAnswered;
        return x;
    }
    std::string describe() const override { return "a scripted link"; }
};

// The board's answer: word registers hold 1000 + their number, bits are set
// on even registers, the clock reads 12:34:56.
Bytes board(const Bytes &q) {
    Bytes a = {static_cast<uint8_t>(q[0] | 0x80), 0x00, 0x04, q[3], q[4], 0};
    auto data = [&](const Bytes &d) {
        a[5] = static_cast<uint8_t>(d.size());
        a.insert(a.end(), d.begin(), d.end());
    };
    switch (q[0]) {
    case kIdentify: data({'B', 'r', 'a', 'v', 'i', 'a', 'l'}); break;
    case kReadWords: {
        Bytes d = {q[6], q[7]};
        for (unsigned r = q[6]; r < q[6] + q[7]; ++r) {
            unsigned v = r == 1 ? 12 : r == 2 ? 34 : r == 3 ? 56 : 1000 + r;
            d.push_back(static_cast<uint8_t>(v >> 8));
            d.push_back(static_cast<uint8_t>(v));
        }
        data(d);
        break;
    }
    case kReadBits: {
        Bytes d = {q[6], q[7]};
        d.resize(2 + (q[7] + 7) / 8, 0);
        for (unsigned k = 0; k < q[7]; ++k)
            if ((q[6] + k) % 2 == 0) d[2 + k / 8] = static_cast<uint8_t>(d[2 + k / 8] | 1u << (k % 8));
        data(d);
        break;
    }
    default: break;   // writes: no data
    }
    return a;
}

PlannedRequest planned(Reading::Kind kind, unsigned start = 0, unsigned count = 0) {
    PlannedRequest p;
    p.kind = kind;
    p.start = start;
    p.count = count;
    return p;
}

struct Session : ::testing::Test {
    volatile std::sig_atomic_t stop = 0;
    ScriptedLink link;
    Client client{link, 1.0, 0, false, stop};
    Session() { link.answer = board; }
};

}  // namespace

TEST(PlcSession, EachPlannedRequestIsTheProtocolsRequest) {
    PlannedRequest bits = planned(Reading::kWriteBits, 3);
    bits.bits = {true, false, true};
    PlannedRequest words = planned(Reading::kWriteWords, 8);
    words.words = {0x1234};
    PlannedRequest raw = planned(Reading::kSend);
    raw.raw = {0x05, 0x01};
    const struct {
        PlannedRequest planned;
        Bytes request;
    } cases[] = {
        {planned(Reading::kIdentify), identify_request(0x0102)},
        {planned(Reading::kBits, 2, 9), read_bits_request(2, 9, 0x0102)},
        {planned(Reading::kWords, 40, 2), read_words_request(40, 2, 0x0102)},
        {bits, write_bits_request(3, {true, false, true}, 0x0102)},
        {words, write_words_request(8, {0x1234}, 0x0102)},
        {raw, {0x05, 0x01}},   // as given, no tag
    };
    for (const auto &c : cases) EXPECT_EQ(request_for(c.planned, 0x0102), c.request) << to_hex(c.request);
}

// A list of registers in two runs is two requests and one reading.
TEST_F(Session, APollsRequestsMakeOneReading) {
    Reading r;
    EXPECT_EQ(poll_once(client, {planned(Reading::kWords, 8, 2), planned(Reading::kWords, 20, 1)}, StampSource::kNone, r),
              kOk);
    EXPECT_EQ(link.requests.size(), 2u);
    EXPECT_EQ(r.kind, Reading::kWords);
    EXPECT_EQ(r.device, 4);
    EXPECT_FALSE(r.stamp);
    using P = std::pair<unsigned, unsigned>;
    EXPECT_THAT(r.values, ElementsAre(P{8, 1008}, P{9, 1009}, P{20, 1020}));

    Reading b;
    EXPECT_EQ(poll_once(client, {planned(Reading::kBits, 3, 3)}, StampSource::kNone, b), kOk);
    EXPECT_THAT(b.values, ElementsAre(P{3, 0}, P{4, 1}, P{5, 0}));

    Reading id;
    EXPECT_EQ(poll_once(client, {planned(Reading::kIdentify)}, StampSource::kNone, id), kOk);
    EXPECT_EQ(id.identity, "Bravial");

    PlannedRequest w = planned(Reading::kWriteWords, 8);
    w.words = {1, 2, 3};
    Reading written;
    EXPECT_EQ(poll_once(client, {w}, StampSource::kNone, written), kOk);
    EXPECT_EQ(written.written, 3u);
}

TEST_F(Session, TheBoardStampIsReadAfterThePollsRequests) {
    Reading r;
    EXPECT_EQ(poll_once(client, {planned(Reading::kWords, 8, 1)}, StampSource::kBoard, r), kOk);
    ASSERT_EQ(link.requests.size(), 2u);
    EXPECT_EQ(link.requests[1][0], kReadWords);
    EXPECT_EQ(link.requests[1][6], 1);   // word registers 1 to 3
    EXPECT_EQ(link.requests[1][7], 3);
    EXPECT_EQ(r.stamp, "12:34:56");
}

// How a poll ends, and what it leaves for the caller to print.
TEST_F(Session, APollEndsAtTheFirstFailure) {
    const Bytes out_of_range = {0xC4, 0x00, 0x04, 0, 0, 1, 2};
    const struct {
        const char *name;
        std::function<Bytes(const Bytes &)> answer;
        size_t requests;
        int status;
    } cases[] = {
        {"no answer", [](const Bytes &) { return Bytes{}; }, 1, kTimedOut},
        {"device error", [&](const Bytes &q) { Bytes a = out_of_range; a[3] = q[3], a[4] = q[4]; return a; }, 1,
         kDeviceError},
        {"another command's answer", [](const Bytes &q) { Bytes a = board(q); a[0] = 0x80; return a; }, 1, kBadAnswer},
        {"second request unanswered", [n = 0](const Bytes &q) mutable { return ++n == 1 ? board(q) : Bytes{}; }, 2,
         kTimedOut},
    };
    for (const auto &c : cases) {
        link.requests.clear();
        link.answer = c.answer;
        Reading r;
        EXPECT_EQ(poll_once(client, {planned(Reading::kWords, 8, 1), planned(Reading::kWords, 20, 1)},
                            StampSource::kBoard, r),
                  c.status)
            << c.name;
        EXPECT_EQ(link.requests.size(), c.requests) << c.name;
    }
}

// A raw message's error answer is still an answer to print.
TEST_F(Session, ARawMessageAnsweredWithAnErrorIsWhole) {
    PlannedRequest raw = planned(Reading::kSend);
    raw.raw = {0x09, 0, 0, 0, 0, 0};
    link.answer = [](const Bytes &) { return Bytes{0xC9, 0x00, 0x04, 0, 0, 1, 1}; };
    Reading r;
    EXPECT_EQ(poll_once(client, {raw}, StampSource::kNone, r), kDeviceError);
    EXPECT_THAT(r.raw, ElementsAre(0xC9, 0x00, 0x04, 0, 0, 1, 1));
}

TEST_F(Session, ASignalEndsThePollBeforeItsNextRequest) {
    link.answer = [this](const Bytes &q) {
        stop = SIGINT;   // comes while the first request is out
        return board(q);
    };
    Reading r;
    EXPECT_EQ(poll_once(client, {planned(Reading::kWords, 8, 1), planned(Reading::kWords, 20, 1)}, StampSource::kNone, r),
              kInterrupted);
    EXPECT_EQ(link.requests.size(), 1u);
}
