// The shared power line on its own: air time, a busy line deferring a
// frame, collisions, losses and who hears whom, as a table of exchanges
// with the outcome each sender learns and who receives what, when.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "devices/plc_medium.h"

using tesmar::sim::PlcMedium;
using Outcome = PlcMedium::Outcome;

namespace {

constexpr uint64_t kMs = 1'000'000;
// At 2400 bit/s: a physical frame of 45 bytes is 150 ms, a slot of 4 bytes 13.33 ms.
constexpr uint64_t kPhy = 150 * kMs;
constexpr uint64_t kSlot = 13'333'334;

TEST(PlcMediumAirTime, PhysicalFramesOfThirtyEightBytesAtTheBitRate) {
    PlcMedium m(2, {});
    EXPECT_EQ(m.slot_ns(), kSlot);
    EXPECT_EQ(m.lookahead_ns(), kSlot);
    struct Case {
        size_t payload;
        uint64_t air;
    };
    // With the 6-byte network header: 32 bytes fill one physical frame.
    for (Case c : {Case{0, kPhy}, Case{32, kPhy}, Case{33, 2 * kPhy}, Case{70, 2 * kPhy}, Case{101, 3 * kPhy}}) {
        EXPECT_EQ(m.air_time_ns(c.payload), c.air) << c.payload << " bytes";
        EXPECT_EQ(m.exchange_time_ns(c.payload), c.air + kPhy) << c.payload << " bytes";
    }
    PlcMedium::Config fast;
    fast.bit_rate_bps = 4800;
    EXPECT_EQ(PlcMedium(2, fast).air_time_ns(10), kPhy / 2);
}

struct Sent {
    uint64_t at_ms;
    int from, to;
    uint64_t tag;
};
struct Heard {
    int node, from;
    uint64_t at_ns;   // 0: any time (checked by the case's own check)
};
struct Learned {
    uint64_t tag;
    Outcome outcome;
    uint64_t at_ns;   // 0: any time
};
struct LineCase {
    const char *name;
    int nodes;
    std::function<void(PlcMedium::Config &)> set_up;
    std::vector<Sent> sent;
    std::vector<Heard> heard;       // every frame received, in order
    std::vector<Learned> learned;   // every outcome, in order
};

struct Result {
    std::vector<PlcMedium::Delivery> received, outcomes;
    PlcMedium::Counts counts;
};

// Runs the medium in windows of its look-ahead, as the network runner does.
Result run(const LineCase &c) {
    PlcMedium::Config config;
    if (c.set_up) c.set_up(config);
    PlcMedium m(c.nodes, config);
    Result r;
    std::vector<Sent> pending = c.sent;
    for (uint64_t t = 0; t < 10'000 * kMs; t += m.lookahead_ns()) {
        for (const Sent &s : pending)
            if (s.at_ms * kMs >= t && s.at_ms * kMs < t + m.lookahead_ns())
                m.submit({s.at_ms * kMs, s.from, s.to, {1, 2, 3, 4}, s.tag});
        for (auto &d : m.advance_to(t + m.lookahead_ns())) {
            EXPECT_GE(d.at_ns, t + m.lookahead_ns()) << "an effect inside the window that caused it";
            (d.kind == PlcMedium::Delivery::kReceived ? r.received : r.outcomes).push_back(d);
        }
    }
    r.counts = m.counts();
    return r;
}

class Line : public ::testing::TestWithParam<LineCase> {};

TEST_P(Line, SendersLearnWhatHappenedAndReceiversHearWhatArrived) {
    const LineCase &c = GetParam();
    Result r = run(c);
    ASSERT_EQ(r.received.size(), c.heard.size());
    for (size_t i = 0; i < c.heard.size(); ++i) {
        EXPECT_EQ(r.received[i].node, c.heard[i].node) << i;
        EXPECT_EQ(r.received[i].peer, c.heard[i].from) << i;
        EXPECT_EQ(r.received[i].payload, (PlcMedium::Bytes{1, 2, 3, 4})) << i;
        if (c.heard[i].at_ns) EXPECT_EQ(r.received[i].at_ns, c.heard[i].at_ns) << i;
    }
    ASSERT_EQ(r.outcomes.size(), c.learned.size());
    for (size_t i = 0; i < c.learned.size(); ++i) {
        EXPECT_EQ(r.outcomes[i].tag, c.learned[i].tag) << i;
        EXPECT_EQ(PlcMedium::name(r.outcomes[i].outcome), PlcMedium::name(c.learned[i].outcome)) << i;
        if (c.learned[i].at_ns) EXPECT_EQ(r.outcomes[i].at_ns, c.learned[i].at_ns) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    PlcMedium, Line,
    ::testing::Values(
        LineCase{"OneFrameDelivered", 2, nullptr, {{0, 0, 1, 7}}, {{1, 0, kPhy}}, {{7, Outcome::kDelivered, 2 * kPhy}}},
        // The second sender hears the first after a slot: it waits for the
        // exchange to end, then a back-off, and then goes through.
        LineCase{"BusyLineDefers",
                 3,
                 nullptr,
                 {{0, 0, 1, 1}, {20, 2, 1, 2}},
                 {{1, 0, kPhy}, {1, 2, 0}},
                 {{1, Outcome::kDelivered, 2 * kPhy}, {2, Outcome::kDelivered, 0}}},
        LineCase{"SameSlotCollides",
                 3,
                 nullptr,
                 {{0, 0, 1, 1}, {5, 2, 1, 2}},
                 {},
                 {{1, Outcome::kLost, 2 * kPhy}, {2, Outcome::kLost, 2 * kPhy + 5 * kMs}}},
        // Senders that cannot hear each other collide whenever they overlap.
        LineCase{"HiddenSendersCollide",
                 3,
                 [](PlcMedium::Config &c) {
                     c.hears = {{true, true, false}, {true, true, true}, {false, true, true}};
                 },
                 {{0, 0, 1, 1}, {100, 2, 1, 2}},
                 {},
                 {{1, Outcome::kLost, 0}, {2, Outcome::kLost, 0}}},
        LineCase{"LostOnTheLink",
                 2,
                 [](PlcMedium::Config &c) { c.loss = {{0, 1}, {0, 0}}; },
                 {{0, 0, 1, 1}},
                 {},
                 {{1, Outcome::kNotAcknowledged, 2 * kPhy}}},
        LineCase{"AcknowledgementLost",
                 2,
                 [](PlcMedium::Config &c) { c.loss = {{0, 0}, {1, 0}}; },
                 {{0, 0, 1, 1}},
                 {{1, 0, kPhy}},
                 {{1, Outcome::kNotAcknowledged, 2 * kPhy}}},
        LineCase{"DestinationDoesNotHearTheSender",
                 2,
                 [](PlcMedium::Config &c) { c.hears = {{true, true}, {false, true}}; },
                 {{0, 0, 1, 1}},
                 {},
                 {{1, Outcome::kNotAcknowledged, 2 * kPhy}}},
        // One back-off slot and one attempt: the second sender gives up at
        // the first busy line it hears, a slot later.
        LineCase{"GivenUpAfterTheLastAttempt",
                 3,
                 [](PlcMedium::Config &c) { c.max_attempts = 1; },
                 {{0, 0, 1, 1}, {20, 2, 1, 2}},
                 {{1, 0, kPhy}},
                 {{2, Outcome::kLost, 20 * kMs + kSlot}, {1, Outcome::kDelivered, 2 * kPhy}}}),
    [](const auto &info) { return std::string(info.param.name); });

// The back-off comes from the seeded generator: the same seed, the same
// line; and it is whole slots after the line fell free.
TEST(PlcMediumBackOff, IsWholeSlotsFromTheSeed) {
    auto deferred_start = [](uint64_t seed) {
        LineCase c{"", 3, [seed](PlcMedium::Config &k) { k.seed = seed; }, {{0, 0, 1, 1}, {20, 2, 1, 2}}, {}, {}};
        Result r = run(c);
        EXPECT_EQ(r.received.size(), 2u);
        EXPECT_EQ(r.counts.deferrals, 1u);
        return r.received.size() == 2 ? r.received[1].at_ns - kPhy : 0;
    };
    std::vector<uint64_t> starts;
    for (uint64_t seed : {1, 2, 3, 4, 5, 6}) {
        uint64_t start = deferred_start(seed);
        EXPECT_EQ(start, deferred_start(seed)) << "seed " << seed;
        ASSERT_GT(start, 2 * kPhy);
        EXPECT_EQ((start - 2 * kPhy) % kSlot, 0u) << "seed " << seed;
        EXPECT_LE((start - 2 * kPhy) / kSlot, 8u) << "seed " << seed;
        starts.push_back(start);
    }
    std::sort(starts.begin(), starts.end());
    EXPECT_NE(starts.front(), starts.back()) << "six seeds, one back-off";
}

TEST(PlcMediumErrors, BadFiguresAndFramesBehindTheHorizonAreRefused) {
    PlcMedium::Config wrong_shape;
    wrong_shape.loss = {{0, 0}, {0}};
    EXPECT_THROW(PlcMedium(2, wrong_shape), std::invalid_argument);
    PlcMedium::Config bad_loss;
    bad_loss.loss = {{0, 1.5}, {0, 0}};
    EXPECT_THROW(PlcMedium(2, bad_loss), std::invalid_argument);
    PlcMedium::Config no_rate;
    no_rate.bit_rate_bps = 0;
    EXPECT_THROW(PlcMedium(2, no_rate), std::invalid_argument);

    PlcMedium m(2, {});
    m.advance_to(100 * kMs);
    EXPECT_THROW(m.submit({50 * kMs, 0, 1, {1}, 1}), std::logic_error);
    EXPECT_THROW(m.submit({100 * kMs, 0, 0, {1}, 1}), std::invalid_argument);
    EXPECT_THROW(m.submit({100 * kMs, 0, 2, {1}, 1}), std::invalid_argument);
}

// What a watcher of the line hears (PlcMedium::set_watch): each frame going
// on the line with its span, a collision naming both senders, each fate at
// the end of the frame's data, a frame given up; and the line's own
// outcomes are the same as without a watcher.
TEST(PlcMediumWatch, TellsFramesCollisionsFatesAndGiveUpsAtTheirTimes) {
    using Seen = PlcMedium::Seen;
    struct Told {
        Seen::Kind kind;
        uint64_t at_ns;
        int from, to, other;
        uint64_t start_ns, end_ns;
        Outcome outcome;
        bool operator==(const Told &) const = default;
    };
    struct Case {
        const char *what;
        unsigned max_attempts;
        std::vector<Sent> sent;
        std::vector<Told> told;
    };
    const uint64_t e20 = 2 * kPhy;   // 20 bytes: one physical frame and its acknowledgement
    const Case cases[] = {
        {"a frame delivered", 8, {{0, 1, 2, 1}}, {
            {Seen::kStart, 0, 1, 2, -1, 0, e20, Outcome::kDelivered},
            {Seen::kEnd, kPhy, 1, 2, -1, 0, e20, Outcome::kDelivered}}},
        {"two frames within a slot collide", 8, {{0, 1, 2, 1}, {5, 0, 1, 2}}, {
            {Seen::kStart, 0, 1, 2, -1, 0, e20, Outcome::kDelivered},
            {Seen::kStart, 5 * kMs, 0, 1, -1, 5 * kMs, 5 * kMs + e20, Outcome::kDelivered},
            {Seen::kCollision, 5 * kMs, 0, 1, 1, 5 * kMs, 5 * kMs + e20, Outcome::kLost},
            {Seen::kEnd, kPhy, 1, 2, -1, 0, e20, Outcome::kLost},
            {Seen::kEnd, kPhy + 5 * kMs, 0, 1, -1, 5 * kMs, 5 * kMs + e20, Outcome::kLost}}},
        {"a busy line with one attempt gives the frame up", 1, {{0, 1, 2, 1}, {50, 0, 2, 2}}, {
            {Seen::kStart, 0, 1, 2, -1, 0, e20, Outcome::kDelivered},
            {Seen::kGivenUp, 50 * kMs, 0, 2, -1, 0, 0, Outcome::kLost},
            {Seen::kEnd, kPhy, 1, 2, -1, 0, e20, Outcome::kDelivered}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto run = [&](bool watched) {
            PlcMedium::Config config;
            config.max_attempts = c.max_attempts;
            PlcMedium m(3, config);
            std::vector<Told> told;
            if (watched)
                m.set_watch([&](const Seen &s) {
                    EXPECT_EQ(s.payload->size(), 20u);
                    told.push_back({s.kind, s.at_ns, s.from, s.to, s.other, s.start_ns, s.end_ns, s.outcome});
                });
            for (const Sent &x : c.sent) m.submit({x.at_ms * kMs, x.from, x.to, std::vector<uint8_t>(20, 7), x.tag});
            std::vector<std::string> outcomes;
            for (const auto &d : m.advance_to(1000 * kMs))
                outcomes.push_back(std::to_string(d.at_ns) + " " + std::to_string(d.node) + " " + std::to_string(d.kind) +
                                   " " + PlcMedium::name(d.outcome));
            return std::make_pair(told, outcomes);
        };
        const auto [told, outcomes] = run(true);
        ASSERT_EQ(told.size(), c.told.size());
        for (size_t i = 0; i < told.size(); ++i) EXPECT_TRUE(told[i] == c.told[i]) << "happening " << i;
        EXPECT_EQ(outcomes, run(false).second);
    }
}

}  // namespace
