// Communicator boards on one power line, polled by the concentrator: every
// board answers under its own identifier, a collision and a lost frame are
// recovered from by sending again, and a board whose power was cut answers
// again once it has booted. All in board time.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "backends.h"
#include "network.h"

using namespace tesmar::sim;

namespace {

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kBoot = 600 * kMs;   // the receivers run and the bridge's start-up wait is over

const Network::Bytes kIdentify = {0, 0, 0, 0, 0, 0};

// One request, run until it is settled (bounded in board time).
Network::Answer ask(Network &net, uint16_t address, const Network::Bytes &message = kIdentify) {
    std::optional<Network::Answer> answer;
    net.request(address, message, [&](const Network::Answer &a) { answer = a; });
    EXPECT_TRUE(net.run_until_ns([&] { return answer.has_value(); }, net.now_ns() + 10'000 * kMs));
    return answer.value_or(Network::Answer{});
}

uint16_t identifier_of(const Network::Answer &a) {
    return a.message.size() >= 3 ? static_cast<uint16_t>(a.message[1] << 8 | a.message[2]) : 0;
}

TEST(Network, EveryBoardAnswersUnderItsOwnIdentifier) {
    Network net(Network::uniform(5));
    std::vector<std::string> log;
    net.set_log_sink([&](uint64_t at, const std::string &who, const std::string &source, const std::string &text) {
        log.push_back(Network::format_log(at, who, source, text));
    });
    net.run_until_ns(kBoot);
    const PlcMedium &line = net.medium();
    for (uint16_t address = 1; address <= 5; ++address) {
        Network::Answer a = ask(net, address);
        ASSERT_TRUE(a.answered) << "node " << address << ": " << a.why;
        EXPECT_EQ(identifier_of(a), address);
        EXPECT_EQ(std::string(a.message.begin() + 6, a.message.end()), "Bravial V1.00");
        // The request's and the answer's time on the line, at least.
        EXPECT_GE(a.latency_ns, line.air_time_ns(kIdentify.size()) + line.air_time_ns(a.message.size()));
        EXPECT_EQ(a.retries, 0u);
    }
    EXPECT_EQ(net.counts().answered, 5u);
    EXPECT_EQ(line.counts().collisions, 0u);
    // The merged log runs in board time and names each board.
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(std::is_sorted(log.begin(), log.end(), [](const std::string &a, const std::string &b) {
        return std::stod(a.substr(0, 16)) < std::stod(b.substr(0, 16));
    }));
    for (const char *who : {"board1", "board5", "concentrator"})
        EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string &l) { return l.find(who) != std::string::npos; }))
            << who;
}

TEST(Network, IdentifierSetOverTheLineIsTheBoardsFromTheNextRequestOn) {
    Network net(Network::uniform(2));
    net.run_until_ns(kBoot);
    Network::Answer w = ask(net, 2, {3, 0, 0, 0, 0, 4, 100, 1, 0x01, 0x2C});   // the identifier := 300
    ASSERT_TRUE(w.answered) << w.why;
    EXPECT_EQ(identifier_of(w), 2);
    Network::Answer a = ask(net, 2);
    ASSERT_TRUE(a.answered) << a.why;
    EXPECT_EQ(identifier_of(a), 300);
    EXPECT_EQ(net.board(1).i2c.eeprom().at(Network::kIdentifierAddress + 1), 0x2C);
}

TEST(Network, CollisionAndLostFrameAreRecoveredBySendingAgain) {
    Network::Plan plan = Network::uniform(3);
    plan.medium.seed = 7;
    // Half the frames from the concentrator to node 1 are lost.
    plan.medium.loss.assign(4, std::vector<double>(4, 0.0));
    plan.medium.loss[0][1] = 0.5;
    plan.concentrator_retries = 6;
    Network net(plan);

    net.run_until_ns(kBoot);

    // Node 2's modem sends in the very slot of the concentrator's request to node 3.
    std::optional<Network::Answer> answer;
    net.request(3, kIdentify, [&](const Network::Answer &a) { answer = a; });
    net.transmit(2, 1, {0x55, 0x55});
    ASSERT_TRUE(net.run_until_ns([&] { return answer.has_value(); }, net.now_ns() + 10'000 * kMs));
    ASSERT_TRUE(answer->answered) << answer->why;
    EXPECT_EQ(identifier_of(*answer), 3);
    EXPECT_GE(answer->retries, 1u);
    EXPECT_EQ(net.medium().counts().collisions, 1u);

    unsigned retried = 0;
    for (int i = 0; i < 4; ++i) {
        Network::Answer a = ask(net, 1);
        ASSERT_TRUE(a.answered) << a.why;
        EXPECT_EQ(identifier_of(a), 1);
        retried += a.retries;
    }
    // Each request lost on its way to node 1 was sent again (acknowledgements
    // of node 1's answers are lost on the same link too, and count as well).
    EXPECT_GE(retried, 1u);
    EXPECT_GE(net.medium().counts().not_acknowledged, retried);
}

TEST(Network, BoardAnswersAgainAfterAPowerCut) {
    Network net(Network::uniform(3));
    net.run_until_ns(kBoot);
    Board &b2 = net.board(1);
    b2.power_cut(b2.engine.from_ns(net.now_ns() + 10 * kMs), b2.engine.from_ns(2000 * kMs));
    net.run_until_ns(net.now_ns() + 100 * kMs);
    Network::Answer off = ask(net, 2);
    EXPECT_FALSE(off.answered);
    EXPECT_EQ(off.why, "no answer within 3 s");
    // The other boards go on answering meanwhile.
    EXPECT_TRUE(ask(net, 3).answered);
    net.run_until_ns(net.now_ns() + 1000 * kMs);   // booted again
    Network::Answer back = ask(net, 2);
    ASSERT_TRUE(back.answered) << back.why;
    EXPECT_EQ(identifier_of(back), 2);
    EXPECT_EQ(b2.engine.boots(), 2u);
}

// The report that frees a board's channel says what became of its answer
// on the line: a clean one when it was delivered, an error (which the
// firmware counts) when it was lost on the way.
TEST(Network, BoardsHearWhatBecameOfTheirAnswers) {
    Network::Plan plan = Network::uniform(2);
    plan.medium.loss.assign(3, std::vector<double>(3, 0.0));
    plan.medium.loss[2][0] = 1.0;   // nothing from board 2 reaches the concentrator
    plan.concentrator_retries = 0;  // (its acknowledgements neither: the request would be sent again)
    Network net(plan);
    net.run_until_ns(kBoot);
    EXPECT_TRUE(ask(net, 1).answered);
    Network::Answer lost = ask(net, 2);
    EXPECT_FALSE(lost.answered);
    net.run_until_ns(net.now_ns() + 500 * kMs);
    EXPECT_EQ(net.board(0).fw<volatile uint8_t>("errores"), 0);
    EXPECT_EQ(net.board(1).fw<volatile uint8_t>("errores"), 1);
    EXPECT_EQ(net.board(1).fw<volatile uint8_t>("transmitido"), 0);   // the report freed its channel
}

// The same seed gives the same run, to the line and the nanosecond.
TEST(Network, SameSeedSameRun) {
    auto run = [](uint64_t seed) {
        Network::Plan plan = Network::uniform(3);
        plan.medium.seed = seed;
        plan.medium.loss.assign(4, std::vector<double>(4, 0.3));
        Network net(plan);
        std::string log;
        net.set_log_sink([&](uint64_t at, const std::string &who, const std::string &source, const std::string &text) {
            log += Network::format_log(at, who, source, text) + "\n";
        });
        net.run_until_ns(kBoot);
        for (uint16_t a : {1, 2, 3, 1}) ask(net, a);
        net.flush_log();
        return log;
    };
    const std::string first = run(11);
    EXPECT_EQ(first, run(11));
    EXPECT_NE(first, run(12));
}

#ifdef TESMAR_CHIP_IMAGE_DIR   // where the instruction-set back end is built
// A network mixes back ends: a board running the chip image on the
// instruction-set back end answers beside native ones, on the same time base.
TEST(Network, ChipImageBoardAnswersBesideNativeOnes) {
    Network::Plan plan = Network::uniform(2);
    plan.nodes[1].image = TESMAR_CHIP_COMMUNICATOR;
    Network net(plan);
    ASSERT_NE(net.board(1).iss(), nullptr);
    net.run_until_ns(kBoot);
    for (uint16_t address : {1, 2}) {
        Network::Answer a = ask(net, address);
        ASSERT_TRUE(a.answered) << "node " << address << ": " << a.why;
        EXPECT_EQ(std::string(a.message.begin() + 6, a.message.end()), "Bravial V1.00");
    }
    EXPECT_EQ(identifier_of(ask(net, 1)), 1);
}
#endif

TEST(Network, BadPlansAreRefused) {
    Network::Plan none;
    EXPECT_THROW(Network{none}, std::invalid_argument);
    Network::Plan twice = Network::uniform(2);
    twice.nodes[1].address = 1;
    EXPECT_THROW(Network{twice}, std::invalid_argument);
    Network::Plan zero = Network::uniform(1);
    zero.nodes[0].address = 0;
    EXPECT_THROW(Network{zero}, std::invalid_argument);
    Network::Plan shape = Network::uniform(2);
    shape.medium.hears.assign(2, std::vector<bool>(2, true));   // the concentrator is missing
    EXPECT_THROW(Network{shape}, std::invalid_argument);
}

}  // namespace
