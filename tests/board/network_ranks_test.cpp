// A network over several ranks gives the run of one process, byte for byte:
// the ranks here are threads of this test that take turns (one runs at a
// time, handing on at each collective step as processes would wait for each
// other), so the exchange is tested where MPI is not built too. Plus the
// messages' codec and the order the line takes a window's frames in.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "network.h"
#include "network_ranks.h"

using namespace tesmar::sim;

namespace {

constexpr uint64_t kMs = 1'000'000;

// K ranks in one process: each collective step collects every rank's input
// in rank order (rank r hands on to r + 1), the last one works out the
// results, and rank 0 goes on first.
class TurnTaking {
public:
    explicit TurnTaking(int ranks) : size_(ranks), in_(static_cast<size_t>(ranks)), out_(static_cast<size_t>(ranks)) {}
    int size() const { return size_; }

    void start(int r) {
        std::unique_lock l(m_);
        cv_.wait(l, [&] { return turn_ == r; });
    }
    void finish(int r) {
        std::lock_guard l(m_);
        turn_ = r + 1;
        cv_.notify_all();
    }
    using Combine = std::function<std::vector<Bytes>(const std::vector<Bytes> &)>;
    // Rank 0's lists, for the last rank's combining (one rank runs at a time).
    std::vector<Bytes> gathered, to_scatter;
    Bytes step(int r, Bytes mine, const Combine &combine) {
        std::unique_lock l(m_);
        in_[static_cast<size_t>(r)] = std::move(mine);
        const uint64_t generation = generation_;
        if (r == size_ - 1) {
            out_ = combine(in_);
            ++generation_;
            turn_ = 0;
        } else {
            turn_ = r + 1;
        }
        cv_.notify_all();
        cv_.wait(l, [&] { return generation_ > generation && turn_ == r; });
        return out_[static_cast<size_t>(r)];
    }

private:
    int size_;
    std::mutex m_;
    std::condition_variable cv_;
    int turn_ = 0;
    uint64_t generation_ = 0;
    std::vector<Bytes> in_, out_;
};

Bytes flag(bool b) { return Bytes{static_cast<uint8_t>(b)}; }

class ThreadRank : public NetworkRanks {
public:
    ThreadRank(TurnTaking &t, int r) : t_(t), r_(r) {}
    int rank() const override { return r_; }
    int size() const override { return t_.size(); }
    std::vector<Bytes> gather(const Bytes &mine) override {
        t_.step(r_, mine, [this](const std::vector<Bytes> &in) {
            t_.gathered = in;
            return std::vector<Bytes>(in.size());
        });
        return r_ == 0 ? t_.gathered : std::vector<Bytes>{};
    }
    Bytes scatter(const std::vector<Bytes> &each) override {
        if (r_ == 0) t_.to_scatter = each;
        return t_.step(r_, {}, [this](const std::vector<Bytes> &) { return t_.to_scatter; });
    }
    bool all(bool mine) override {
        return t_.step(r_, flag(mine), [](const std::vector<Bytes> &in) {
            bool every = true;
            for (const auto &b : in) every = every && b[0];
            return std::vector<Bytes>(in.size(), flag(every));
        })[0];
    }
    bool from_root(bool f) override {
        return t_.step(r_, flag(f), [](const std::vector<Bytes> &in) { return std::vector<Bytes>(in.size(), in[0]); })[0];
    }

private:
    TurnTaking &t_;
    int r_;
};

const Network::Bytes kIdentify = {0, 0, 0, 0, 0, 0};

Network::Plan lossy_plan() {
    Network::Plan plan = Network::uniform(5);
    plan.medium.seed = 7;
    plan.medium.loss.assign(6, std::vector<double>(6, 0.0));
    plan.medium.loss[0][1] = 0.5;   // half the concentrator's frames to node 1
    plan.concentrator_retries = 4;
    return plan;
}

struct Outcome {
    std::vector<std::string> log;       // the merged event log
    std::vector<std::string> answers;   // the concentrator's, in order
    std::vector<std::string> consoles;  // each board's port 1 (its own rank's)
    uint64_t collisions = 0, not_acknowledged = 0;
};

// The same scenario on every rank: the boards start, a frame of node 2's
// modem takes the slot of the request to node 3 (a collision), then every
// node is asked in turn over a lossy link to node 1.
void scenario(Network &net, Outcome &out) {
    const bool root = net.rank() == 0;
    out.consoles.assign(net.size(), "");
    std::vector<Subscription> links;
    for (size_t i = 0; i < net.size(); ++i)
        if (net.owns(i))
            links.push_back(net.board(i).serial.far_end(1).observe_chars(
                [&out, i](const SerialEndpoint::Heard &h) { out.consoles[i].push_back(static_cast<char>(h.value)); }));
    net.set_log_sink([&out, root](uint64_t at, const std::string &who, const std::string &source, const std::string &text) {
        EXPECT_TRUE(root) << "only rank 0's sink gets lines";
        out.log.push_back(Network::format_log(at, who, source, text));
    });
    net.run_until_ns(600 * kMs);
    auto ask = [&](uint16_t address) {
        std::optional<Network::Answer> got;
        if (root) net.request(address, kIdentify, [&](const Network::Answer &a) { got = a; });
        if (address == 3) net.transmit(2, 1, {0x55, 0x55});
        EXPECT_TRUE(net.run_until_ns([&] { return got.has_value(); }, net.now_ns() + 20'000 * kMs));
        if (root && got)
            out.answers.push_back(std::to_string(address) + (got->answered ? " answered " : " not answered ") +
                                  std::to_string(got->latency_ns) + " " + std::to_string(got->retries) + " " +
                                  std::string(got->message.begin(), got->message.end()));
    };
    for (uint16_t a : {3, 1, 2, 4, 5, 1}) ask(a);
    net.run_until_ns(net.now_ns() + 200 * kMs);
    net.flush_log();
    out.collisions = net.medium().counts().collisions;
    out.not_acknowledged = net.medium().counts().not_acknowledged;
}

TEST(NetworkRanks, ThreeRanksGiveTheRunOfOneProcess) {
    Outcome one;
    {
        Network net(lossy_plan());
        scenario(net, one);
    }
    ASSERT_EQ(one.answers.size(), 6u);
    EXPECT_EQ(one.collisions, 1u);
    EXPECT_GE(one.not_acknowledged, 1u);

    for (int k : {1, 2, 3}) {
        TurnTaking turns(k);
        std::vector<Outcome> outs(static_cast<size_t>(k));
        std::vector<std::thread> threads;
        for (int r = 0; r < k; ++r)
            threads.emplace_back([&, r] {
                turns.start(r);
                {
                    ThreadRank ranks(turns, r);
                    Network net(lossy_plan(), &ranks);
                    scenario(net, outs[static_cast<size_t>(r)]);
                }
                turns.finish(r);
            });
        for (auto &t : threads) t.join();
        EXPECT_EQ(outs[0].log, one.log) << k << " ranks";
        EXPECT_EQ(outs[0].answers, one.answers) << k << " ranks";
        EXPECT_EQ(outs[0].collisions, one.collisions);
        // Each board's console, from the rank that holds it.
        for (int r = 0; r < k; ++r)
            for (auto [i, last] = Network::block(5, r, k); i < last; ++i) {
                EXPECT_FALSE(one.consoles[i].empty());
                EXPECT_EQ(outs[static_cast<size_t>(r)].consoles[i], one.consoles[i]) << "board " << i + 1 << ", " << k << " ranks";
            }
        for (int r = 1; r < k; ++r) EXPECT_TRUE(outs[static_cast<size_t>(r)].log.empty());
    }
}

TEST(NetworkRanks, BoardsSplitIntoContiguousBlocks) {
    const struct {
        size_t boards;
        int ranks;
        std::vector<size_t> sizes;
    } cases[] = {{5, 1, {5}}, {5, 2, {3, 2}}, {5, 3, {2, 2, 1}}, {100, 2, {50, 50}}, {7, 7, {1, 1, 1, 1, 1, 1, 1}}, {10, 4, {3, 3, 2, 2}}};
    for (const auto &c : cases) {
        size_t next = 0;
        for (int r = 0; r < c.ranks; ++r) {
            const auto [first, last] = Network::block(c.boards, r, c.ranks);
            EXPECT_EQ(first, next) << c.boards << " boards, rank " << r;
            EXPECT_EQ(last - first, c.sizes[static_cast<size_t>(r)]) << c.boards << " boards, rank " << r;
            next = last;
        }
        EXPECT_EQ(next, c.boards);
    }
    // More ranks than boards: refused, as a network with no board is.
    TurnTaking turns(3);
    ThreadRank ranks(turns, 0);
    EXPECT_THROW(Network(Network::uniform(2), &ranks), std::invalid_argument);
}

TEST(NetworkRanks, MessagesComeBackAsTheyWent) {
    RankWindow w;
    w.transmits.push_back(PlcMedium::Transmit{UINT64_MAX - 1, 3, 0, {}, 0});
    w.transmits.push_back(PlcMedium::Transmit{1234567, 65535, 1, Bytes(300, 0xA5), UINT64_MAX});
    w.logs.push_back(LogRecord{42, "board3", "modem", std::string("a\0b\n\xFF", 5)});
    w.logs.push_back(LogRecord{0, "", "", ""});
    const RankWindow back = decode_window(encode(w));
    ASSERT_EQ(back.transmits.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(back.transmits[i].at_ns, w.transmits[i].at_ns);
        EXPECT_EQ(back.transmits[i].from, w.transmits[i].from);
        EXPECT_EQ(back.transmits[i].to, w.transmits[i].to);
        EXPECT_EQ(back.transmits[i].payload, w.transmits[i].payload);
        EXPECT_EQ(back.transmits[i].tag, w.transmits[i].tag);
    }
    EXPECT_EQ(back.logs, w.logs);
    EXPECT_TRUE(decode_window(encode(RankWindow{})).transmits.empty());

    std::vector<PlcMedium::Delivery> ds = {
        {PlcMedium::Delivery::kReceived, 99, 2, 0, {1, 2, 3}, PlcMedium::Outcome::kDelivered, 0},
        {PlcMedium::Delivery::kOutcome, UINT64_MAX, 5, 1, {}, PlcMedium::Outcome::kLost, 77},
        {PlcMedium::Delivery::kOutcome, 7, 1, 0, {}, PlcMedium::Outcome::kNotAcknowledged, 1},
    };
    const auto dback = decode_deliveries(encode(ds));
    ASSERT_EQ(dback.size(), ds.size());
    for (size_t i = 0; i < ds.size(); ++i) {
        EXPECT_EQ(dback[i].kind, ds[i].kind);
        EXPECT_EQ(dback[i].at_ns, ds[i].at_ns);
        EXPECT_EQ(dback[i].node, ds[i].node);
        EXPECT_EQ(dback[i].peer, ds[i].peer);
        EXPECT_EQ(dback[i].payload, ds[i].payload);
        EXPECT_EQ(dback[i].outcome, ds[i].outcome);
        EXPECT_EQ(dback[i].tag, ds[i].tag);
    }
}

TEST(NetworkRanks, DamagedMessagesAreRefused) {
    RankWindow w;
    w.transmits.push_back(PlcMedium::Transmit{5, 1, 0, {9, 9}, 3});
    w.logs.push_back(LogRecord{5, "board1", "uart", "text"});
    const Bytes good = encode(w);
    const Bytes deliveries = encode(std::vector<PlcMedium::Delivery>{
        {PlcMedium::Delivery::kOutcome, 1, 1, 0, {}, PlcMedium::Outcome::kLost, 2}});
    Bytes longer = good, wrong_kind = good, huge_count = good, bad_outcome = deliveries;
    longer.push_back(0);
    wrong_kind[0] = 'D';
    huge_count[1] = 0xFF, huge_count[4] = 0x7F;
    bad_outcome[1 + 4 + 1 + 8 + 4 + 4] = 3;
    const struct {
        Bytes bytes;
        bool window;
    } cases[] = {
        {{}, true}, {Bytes(good.begin(), good.end() - 1), true}, {longer, true}, {wrong_kind, true}, {huge_count, true},
        {Bytes(deliveries.begin(), deliveries.end() - 3), false}, {good, false}, {bad_outcome, false},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        if (cases[i].window) EXPECT_THROW(decode_window(cases[i].bytes), std::runtime_error) << "case " << i;
        else EXPECT_THROW(decode_deliveries(cases[i].bytes), std::runtime_error) << "case " << i;
    }
}

// Frames from several ranks, appended in any rank order, end up as the one
// list of a single process does.
TEST(NetworkRanks, FramesOfAWindowTakeOneOrderWhateverTheRankOrder) {
    std::vector<PlcMedium::Transmit> all;
    // Nodes 0-5, several at one time, two of one node at one time.
    const int from[] = {2, 0, 5, 2, 1, 4, 0, 3, 2, 5};
    const uint64_t at[] = {10, 10, 10, 10, 30, 20, 20, 10, 30, 10};
    for (size_t i = 0; i < std::size(from); ++i)
        all.push_back(PlcMedium::Transmit{at[i], from[i], 0, {static_cast<uint8_t>(i)}, i});
    std::vector<PlcMedium::Transmit> one = all;
    order_transmits(one);
    // Node 0 (the concentrator) and 1-2 on rank 0, 3-4 on rank 1, 5 on rank 2.
    auto rank_of = [](int node) { return node <= 2 ? 0 : node <= 4 ? 1 : 2; };
    for (const std::vector<int> &order : {std::vector<int>{0, 1, 2}, {2, 1, 0}, {1, 0, 2}}) {
        std::vector<PlcMedium::Transmit> merged;
        for (int r : order)
            for (const auto &t : all)
                if (rank_of(t.from) == r) merged.push_back(t);
        order_transmits(merged);
        ASSERT_EQ(merged.size(), one.size());
        for (size_t i = 0; i < one.size(); ++i) EXPECT_EQ(merged[i].tag, one[i].tag) << "position " << i;
    }
    // By time, ties by node, one node's in the order it sent them.
    EXPECT_EQ(one[0].from, 0);
    EXPECT_EQ(one[1].tag, 0u);
    EXPECT_EQ(one[2].tag, 3u);
}

}  // namespace
