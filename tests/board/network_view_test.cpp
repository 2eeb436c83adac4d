// What the web page sees of a power-line network (tools/tesmar-sim/web/
// network_view.h): the nodes with their state and counts, the frames on the
// line with their fate, the line's load from known air times in board time,
// one node's console on demand, and the run's pause and steps. Watching
// changes nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#if __has_include(<nlohmann/json.hpp>)
#include <nlohmann/json.hpp>
#define TESMAR_HAVE_JSON 1
#endif

#include "network.h"
#include "network_view.h"

using namespace tesmar;
using namespace tesmar::sim;
using ::testing::HasSubstr;

#ifdef TESMAR_HAVE_JSON

namespace {

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kBoot = 600 * kMs;   // the boards have started and printed their banner
constexpr uint64_t kSlice = 50 * kMs;   // as tesmar-sim runs the network at full speed

const Network::Bytes kIdentify = {0, 0, 0, 0, 0, 0};

nlohmann::json parse(const std::string &text) { return nlohmann::json::parse(text); }

// Runs to `until` in slices, an update after each; returns the updates.
std::vector<nlohmann::json> run(Network &net, web::NetworkView &view, uint64_t until) {
    std::vector<nlohmann::json> updates;
    while (net.now_ns() < until) {
        net.run_until_ns(std::min(until, net.now_ns() + kSlice));
        updates.push_back(parse(view.update_json(1.0)));
    }
    return updates;
}

// The node objects of the updates, by address, the newest of each.
std::map<int, nlohmann::json> latest_nodes(const std::vector<nlohmann::json> &updates) {
    std::map<int, nlohmann::json> out;
    for (const auto &u : updates)
        if (u.contains("nodes"))
            for (const auto &n : u["nodes"]) out[n["address"].get<int>()] = n;
    return out;
}

std::vector<nlohmann::json> events_of(const std::vector<nlohmann::json> &updates) {
    std::vector<nlohmann::json> out;
    for (const auto &u : updates)
        if (u.contains("events"))
            for (const auto &e : u["events"]) out.push_back(e);
    return out;
}

bool has_event(const std::vector<nlohmann::json> &events, const std::string &kind, const std::string &text) {
    return std::any_of(events.begin(), events.end(), [&](const nlohmann::json &e) {
        return e[1] == kind && e[2].get<std::string>().find(text) != std::string::npos;
    });
}

}  // namespace

TEST(NetworkView, HelloNamesEveryNodeWithItsIdentifierAndState) {
    Network net(Network::uniform(3));
    web::NetworkView view(net, {"3", false, 5020});
    net.run_until_ns(kBoot);
    const nlohmann::json hello = parse(view.hello_json());
    EXPECT_EQ(hello["type"], "hello");
    EXPECT_EQ(hello["kind"], "network");
    EXPECT_EQ(hello["modem_port"], 5020);
    EXPECT_DOUBLE_EQ(hello["bit_rate"].get<double>(), 2400.0);
    ASSERT_EQ(hello["nodes"].size(), 3u);
    for (int i = 0; i < 3; ++i) {
        const auto &n = hello["nodes"][i];
        EXPECT_EQ(n["address"], i + 1);
        EXPECT_EQ(n["id"], i + 1);   // read from the board's EEPROM
        EXPECT_EQ(n["name"], "board" + std::to_string(i + 1));
        EXPECT_EQ(n["state"], "running");
        EXPECT_EQ(n["boots"], 1);
        EXPECT_EQ(n["requests"], 0);
    }
    EXPECT_EQ(hello["line"]["busy"], false);
    EXPECT_TRUE(hello["line"]["frames"].empty());
}

TEST(NetworkView, ARequestAndItsAnswerShowOnTheLineWithTheirFateAndInTheCounts) {
    Network net(Network::uniform(3));
    web::NetworkView view(net, {"3", false, 0});
    run(net, view, kBoot);
    std::optional<Network::Answer> answer;
    net.request(2, kIdentify, [&](const Network::Answer &a) { answer = a; });
    std::vector<nlohmann::json> updates;
    // Updates every window, as a page at real time would see the line.
    while (!answer && net.now_ns() < kBoot + 5000 * kMs) {
        net.run_until_ns(net.now_ns() + net.lookahead_ns());
        updates.push_back(parse(view.update_json(1.0)));
    }
    ASSERT_TRUE(answer && answer->answered);
    updates.push_back(parse(view.update_json(1.0)));
    // Each frame was seen on the line, going from whom to whom.
    bool request_on = false, answer_on = false, busy = false;
    for (const auto &u : updates) {
        busy = busy || u["line"]["busy"].get<bool>();
        for (const auto &f : u["line"]["frames"]) {
            if (!f["on"].get<bool>()) continue;
            if (f["kind"] == "request" && f["from"] == 0 && f["to"] == 2) request_on = true;
            if (f["kind"] == "answer" && f["from"] == 2 && f["to"] == 0) {
                answer_on = true;
                EXPECT_THAT(f["message"].get<std::string>(), HasSubstr("identify answer, device 2"));
            }
        }
    }
    EXPECT_TRUE(request_on && answer_on && busy);
    const auto &frames = updates.back()["line"]["frames"];
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0]["who"], "concentrator to node 2");
    EXPECT_EQ(frames[0]["bytes"], kIdentify.size());
    EXPECT_EQ(frames[0]["message"], "identify request, device 0, tag 0, 0 data bytes");
    // Settled once the network reached the end of the exchange.
    while (net.now_ns() < kBoot + 6000 * kMs && frames[1]["fate"] == "") {
        net.run_until_ns(net.now_ns() + kSlice);
        updates.push_back(parse(view.update_json(1.0)));
        if (updates.back()["line"]["frames"][1]["fate"] != "") break;
    }
    EXPECT_EQ(updates.back()["line"]["frames"][0]["fate"], "delivered");
    EXPECT_EQ(updates.back()["line"]["frames"][1]["fate"], "delivered");
    const auto nodes = latest_nodes(updates);
    ASSERT_TRUE(nodes.count(2));
    EXPECT_EQ(nodes.at(2)["requests"], 1);
    EXPECT_EQ(nodes.at(2)["answered"], 1);
    EXPECT_EQ(nodes.at(2)["failed"], 0);
    EXPECT_FALSE(nodes.count(1)) << "node 1 did not change, so no update carried it";
    const auto events = events_of(updates);
    EXPECT_TRUE(has_event(events, "frame", "request concentrator to node 2, 6 bytes"));
    EXPECT_TRUE(has_event(events, "delivered", "answer node 2 to concentrator: delivered"));
    // A request to an address no board has fails without touching the line.
    std::optional<Network::Answer> none;
    net.request(9, kIdentify, [&](const Network::Answer &a) { none = a; });
    EXPECT_TRUE(none && !none->answered);
}

// The line's load from known air times: frames put on the line at known
// board times, the load over a window as the share of it that their
// exchanges (data and acknowledgement) covered.
TEST(NetworkView, LoadIsTheShareOfTheWindowTheLineCarriedFrames) {
    struct Case {
        const char *what;
        std::vector<std::pair<uint16_t, size_t>> frames;   // sent at once: (from, bytes), each to the next node
        bool overlap;                                     // they collide, so the line is busy once
        bool collision;
    };
    const Case cases[] = {
        {"one frame of one physical frame", {{1, 20}}, false, false},
        {"one frame of two physical frames", {{1, 60}}, false, false},
        {"two frames at once collide: the line is busy once", {{1, 20}, {3, 20}}, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Network net(Network::uniform(3));
        web::NetworkView view(net, {"3", false, 0});
        run(net, view, kBoot);
        EXPECT_DOUBLE_EQ(view.load(1000 * kMs), 0.0);
        const uint64_t sent = net.now_ns();
        uint64_t busy = 0;
        for (const auto &[from, bytes] : c.frames) {
            net.transmit(from, static_cast<uint16_t>(from % 3 + 1), Network::Bytes(bytes, 0x55));
            const uint64_t exchange = net.medium().exchange_time_ns(bytes);
            busy = c.overlap ? std::max(busy, exchange) : busy + exchange;
        }
        const auto updates = run(net, view, sent + 1000 * kMs);
        EXPECT_EQ(net.medium().counts().collisions, c.collision ? 1u : 0u);
        // All of it inside the last second. The frames started within a few
        // microseconds of `sent` (a board's own time runs to its next hook),
        // so two that collide cover the line that much longer than one.
        const double load = view.load(1000 * kMs);
        EXPECT_GE(load, static_cast<double>(busy) / 1e9 - 1e-12);
        EXPECT_LE(load, static_cast<double>(busy + (c.overlap ? 20'000 : 0)) / 1e9 + 1e-12);
        // The 10 s window while the network is younger: over its whole life.
        EXPECT_NEAR(view.load(10'000 * kMs), load * 1e9 / static_cast<double>(net.now_ns()), 1e-9);
        EXPECT_NEAR(updates.back()["line"]["load"][0].get<double>(), load, 0.5e-4);
        // A second later the last second is quiet again.
        run(net, view, net.now_ns() + 1000 * kMs);
        EXPECT_DOUBLE_EQ(view.load(1000 * kMs), 0.0);
        const auto events = events_of(updates);
        EXPECT_EQ(has_event(events, "collision", "collision: node"), c.collision);
        if (c.collision) EXPECT_TRUE(has_event(events, "lost", "frame node 1 to node 2: lost"));
        else EXPECT_TRUE(has_event(events, "delivered", "frame node 1 to node 2: delivered"));
    }
}

TEST(NetworkView, ConsoleOnDemandAndNodeStatesThroughAPowerCycle) {
    Network net(Network::uniform(3));
    web::NetworkView view(net, {"3", false, 0});
    auto updates = run(net, view, kBoot);
    for (const auto &u : updates) EXPECT_FALSE(u.contains("console")) << "no node chosen, no console";
    ASSERT_EQ(view.apply("console 2"), "");
    auto u = parse(view.update_json(1.0));
    ASSERT_TRUE(u.contains("console"));
    EXPECT_EQ(u["console"]["address"], 2);
    EXPECT_EQ(u["console"]["whole"], true);
    EXPECT_THAT(u["console"]["text"].get<std::string>(), HasSubstr("Comunicador Tesmar, arranque 0, dispositivo 2"));
    // Afterwards only fresh bytes: none while the board says nothing.
    u = parse(view.update_json(1.0));
    EXPECT_EQ(u["console"]["whole"], false);
    EXPECT_EQ(u["console"]["text"], "");

    // Refused commands change nothing.
    const std::pair<const char *, const char *> refused[] = {
        {"console 9", "no node at address '9'"},         {"console", "usage: console ADDRESS|off"},
        {"console x1", "no node at address 'x1'"},       {"node 2 explode", "reset or power-cycle"},
        {"node 0 reset", "no node at address '0'"},      {"step window", "pause the network first"},
        {"step tick", "window or second"},               {"speed fast", "realtime or max"},
        {"input 1 41", "unknown command 'input'"},       {"", "empty command"},
    };
    for (const auto &[command, error] : refused) EXPECT_THAT(view.apply(command), HasSubstr(error)) << command;
    u = parse(view.update_json(1.0));
    EXPECT_EQ(u["console"]["address"], 2);
    EXPECT_EQ(u["console"]["whole"], false);

    // A power cycle: off for 100 ms, then resetting for a while, then running.
    std::vector<std::string> log;
    net.set_log_sink([&](uint64_t, const std::string &who, const std::string &source, const std::string &text) {
        log.push_back(who + " " + source + " " + text);
    });
    ASSERT_EQ(view.apply("node 2 power-cycle"), "");
    EXPECT_THAT(view.apply("node 2 reset"), HasSubstr("is off"));
    updates = run(net, view, net.now_ns() + 1000 * kMs);
    std::vector<std::string> states;
    for (const auto &x : updates)
        if (x.contains("nodes"))
            for (const auto &n : x["nodes"])
                if (n["address"] == 2 && (states.empty() || states.back() != n["state"])) states.push_back(n["state"]);
    EXPECT_EQ(states, (std::vector<std::string>{"powered off", "resetting", "running"}));
    EXPECT_EQ(latest_nodes(updates).at(2)["boots"], 2);
    EXPECT_FALSE(latest_nodes(updates).count(1));
    std::string text;
    for (const auto &x : updates) text += x["console"]["text"].get<std::string>();
    EXPECT_THAT(text, HasSubstr("Comunicador Tesmar, arranque 1, dispositivo 2"));
    EXPECT_TRUE(has_event(events_of(updates), "node", "node 2: power cycle (page)"));
    net.flush_log();
    EXPECT_THAT(log, ::testing::Contains("board2 page power cycle"));
    // Another node's console, from what it printed so far.
    ASSERT_EQ(view.apply("console 3"), "");
    u = parse(view.update_json(1.0));
    EXPECT_EQ(u["console"]["address"], 3);
    EXPECT_THAT(u["console"]["text"].get<std::string>(), HasSubstr("arranque 0, dispositivo 3"));
    ASSERT_EQ(view.apply("console off"), "");
    EXPECT_FALSE(parse(view.update_json(1.0)).contains("console"));
}

TEST(NetworkView, PauseAndStepsAreExactInBoardTime) {
    Network net(Network::uniform(2));
    web::NetworkView view(net, {"2", true, 0});
    net.run_until_ns(kBoot);
    const uint64_t proposed = kBoot + kSlice;
    EXPECT_EQ(view.allowed_ns(proposed), proposed);
    ASSERT_EQ(view.apply("pause"), "");
    EXPECT_TRUE(view.paused());
    EXPECT_EQ(view.allowed_ns(proposed), kBoot);
    ASSERT_EQ(view.apply("step window"), "");
    EXPECT_THAT(view.apply("step second"), HasSubstr("still running"));
    EXPECT_EQ(view.allowed_ns(proposed), kBoot + net.lookahead_ns());
    net.run_until_ns(view.allowed_ns(proposed));
    EXPECT_EQ(net.now_ns(), kBoot + net.lookahead_ns());
    EXPECT_TRUE(view.paused());
    ASSERT_EQ(view.apply("step second"), "");
    while (view.allowed_ns(net.now_ns() + kSlice) > net.now_ns()) net.run_until_ns(view.allowed_ns(net.now_ns() + kSlice));
    EXPECT_EQ(net.now_ns(), kBoot + net.lookahead_ns() + 1000 * kMs);
    ASSERT_EQ(view.apply("speed max"), "");
    EXPECT_FALSE(view.realtime());
    ASSERT_EQ(view.apply("run"), "");
    EXPECT_EQ(view.allowed_ns(net.now_ns() + kSlice), net.now_ns() + kSlice);
}

// The same network with and without the page: the same merged event log.
TEST(NetworkView, WatchingLeavesTheNetworksLogAsItWas) {
    auto log_of = [](bool watched) {
        Network net(Network::uniform(3));
        std::vector<std::string> log;
        net.set_log_sink([&](uint64_t at, const std::string &who, const std::string &source, const std::string &text) {
            log.push_back(Network::format_log(at, who, source, text));
        });
        std::unique_ptr<web::NetworkView> view;
        if (watched) view = std::make_unique<web::NetworkView>(net, web::NetworkView::Setup{"3", false, 0});
        net.run_until_ns(kBoot);
        for (uint16_t a = 1; a <= 3; ++a) net.request(a, kIdentify, [](const Network::Answer &) {});
        net.transmit(1, 3, Network::Bytes(20, 1));
        while (net.now_ns() < kBoot + 3000 * kMs) {
            net.run_until_ns(net.now_ns() + kSlice);
            if (view) view->update_json(1.0);
        }
        net.flush_log();
        return log;
    };
    const auto plain = log_of(false), watched = log_of(true);
    EXPECT_GT(plain.size(), 20u);
    EXPECT_EQ(plain, watched);
}

#else

TEST(NetworkView, NeedsAJsonParser) { GTEST_SKIP() << "nlohmann-json is missing: the page's JSON is not parsed here"; }

#endif
