#include "network_run.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if __has_include(<nlohmann/json.hpp>)
#include <nlohmann/json.hpp>
#define TESMAR_HAVE_JSON 1
#endif

#include "board_link.h"
#include "modem_bridge.h"
#include "output_files.h"

namespace tesmar::cli {

namespace {

bool all_digits(const std::string &s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

#ifdef TESMAR_HAVE_JSON
sim::Network::Plan plan_from_file(const std::string &path) {
    std::ifstream in(path);
    if (!in) throw std::invalid_argument("--network " + path + ": cannot be read");
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(in);
    } catch (const std::exception &e) {
        throw std::invalid_argument("--network " + path + ": not JSON: " + e.what());
    }
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    auto relative = [&](const std::string &file) {
        return file.empty() || file.front() == '/' || folder.empty() ? file : (folder / file).string();
    };
    sim::Network::Plan plan;
    try {
        const auto &boards = j.at("boards");
        if (!boards.is_array() || boards.empty()) throw std::invalid_argument("\"boards\" must be a list of boards");
        for (const auto &b : boards) {
            sim::Network::BoardPlan n;
            const unsigned address = b.at("address").get<unsigned>();
            if (address < 1 || address > 65535) throw std::invalid_argument("a board's address must be 1 to 65535");
            n.address = static_cast<uint16_t>(address);
            const unsigned id = b.value("id", address);
            if (id < 1 || id > 65534) throw std::invalid_argument("a board's id must be 1 to 65534");
            n.id = static_cast<uint16_t>(id);
            n.image = b.value("image", std::string("communicator"));
            if (n.image.find('/') != std::string::npos || n.image.ends_with(".elf")) n.image = relative(n.image);
            n.eeprom_file = relative(b.value("eeprom", std::string()));
            plan.nodes.push_back(n);
        }
        if (j.contains("medium")) {
            const auto &m = j.at("medium");
            plan.medium.bit_rate_bps = m.value("bit_rate", plan.medium.bit_rate_bps);
            plan.medium.backoff_slots = m.value("backoff_slots", plan.medium.backoff_slots);
            plan.medium.max_attempts = m.value("max_attempts", plan.medium.max_attempts);
            plan.concentrator_retries = m.value("concentrator_retries", plan.concentrator_retries);
            if (m.contains("links")) {
                const size_t size = plan.nodes.size() + 1;
                plan.medium.loss.assign(size, std::vector<double>(size, 0.0));
                plan.medium.hears.assign(size, std::vector<bool>(size, true));
                auto node_of = [&](unsigned address) -> size_t {
                    if (address == 0) return 0;
                    for (size_t i = 0; i < plan.nodes.size(); ++i)
                        if (plan.nodes[i].address == address) return i + 1;
                    throw std::invalid_argument("a link names address " + std::to_string(address) +
                                                ", which no board has (0 is the concentrator)");
                };
                for (const auto &l : m.at("links")) {
                    const size_t from = node_of(l.at("from").get<unsigned>()), to = node_of(l.at("to").get<unsigned>());
                    if (l.contains("loss")) plan.medium.loss[from][to] = l.at("loss").get<double>();
                    if (l.contains("hears")) plan.medium.hears[to][from] = l.at("hears").get<bool>();
                }
            }
        }
    } catch (const nlohmann::json::exception &e) {
        throw std::invalid_argument("--network " + path + ": " + e.what());
    } catch (const std::invalid_argument &e) {
        throw std::invalid_argument("--network " + path + ": " + e.what());
    }
    return plan;
}
#endif

std::string format_seconds(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f s", s);
    return buf;
}

}  // namespace

sim::Network::Plan network_plan(const std::string &network, uint64_t seed) {
    sim::Network::Plan plan;
    if (all_digits(network)) {
        const unsigned long n = network.size() > 6 ? 0 : std::stoul(network);
        if (n < 1 || n > 1000) throw std::invalid_argument("--network takes 1 to 1000 boards, or a JSON file");
        plan = sim::Network::uniform(static_cast<int>(n));
    } else {
#ifdef TESMAR_HAVE_JSON
        plan = plan_from_file(network);
#else
        throw std::invalid_argument("--network " + network + ": this build reads no network files (nlohmann-json missing); give a count of boards");
#endif
    }
    plan.medium.seed = seed;
    return plan;
}

int run_network(const Options &opt, const std::function<bool()> &stop_requested, const NetworkPage &page) {
    auto fail = [](const std::string &message) {
        std::fprintf(stderr, "tesmar-sim: %s\n", message.c_str());
        return 2;
    };
    sim::Network::Plan plan;
    try {
        plan = network_plan(opt.network, opt.seed);
    } catch (const std::exception &e) {
        return fail(e.what());
    }
    // Each board's EEPROM file under --out unless the network file names one.
    namespace fs = std::filesystem;
    if (!opt.out.empty()) {
        std::error_code ec;
        fs::create_directories(opt.out, ec);
        if (ec) return fail("--out " + opt.out + ": " + ec.message());
        for (auto &n : plan.nodes)
            if (n.eeprom_file.empty()) n.eeprom_file = (fs::path(opt.out) / ("board" + std::to_string(n.address) + ".eeprom.bin")).string();
    }
    for (auto &n : plan.nodes) {
        if (n.eeprom_file.empty()) continue;
        sim::Eeprom::FileCheck check;
        std::string error;
        if (!sim::Eeprom::check_file(n.eeprom_file, &check, &error)) return fail("board " + std::to_string(n.address) + ": " + error);
    }

    std::unique_ptr<sim::Network> net;
    try {
        net = std::make_unique<sim::Network>(plan);
    } catch (const std::exception &e) {
        return fail(e.what());
    }
    std::unique_ptr<ModemBridge> bridge;
    if (opt.modem.kind == PortConnection::kTcp) {
        try {
            bridge = std::make_unique<ModemBridge>(*net, opt.modem.tcp_port);
        } catch (const std::exception &e) {
            return fail(e.what());
        }
    }

    // Outputs: each board's port 1 (the communicator's console), the merged log.
    std::vector<std::unique_ptr<OutputFile>> consoles;
    std::vector<sim::Subscription> console_links;
    std::unique_ptr<OutputFile> events, log_file;
    try {
        if (!opt.out.empty()) {
            events = std::make_unique<OutputFile>((fs::path(opt.out) / "events.log").string(), "log");
            for (size_t i = 0; i < net->size(); ++i) {
                auto file = std::make_unique<OutputFile>(
                    (fs::path(opt.out) / ("board" + std::to_string(net->address(i)) + ".port1.txt")).string(), "capture");
                OutputFile *raw = file.get();
                console_links.push_back(on_board_transmit(net->board(i), 1, [raw](uint8_t b) { raw->put(static_cast<char>(b)); }));
                consoles.push_back(std::move(file));
            }
        }
        if (!opt.log.empty()) log_file = std::make_unique<OutputFile>(opt.log, "log");
    } catch (const std::exception &e) {
        return fail(e.what());
    }
    if (events || log_file)
        net->set_log_sink([&](uint64_t at, const std::string &who, const std::string &source, const std::string &text) {
            const std::string line = sim::Network::format_log(at, who, source, text) + "\n";
            for (OutputFile *f : {events.get(), log_file.get()})
                if (f)
                    for (char c : line) f->put(c);
        });

    const bool watched = static_cast<bool>(page.serve);
    bool realtime = opt.speed == Options::kRealtime || (opt.speed == Options::kAuto && (bridge || watched));
    if (!opt.quiet)
        std::fprintf(stderr, "tesmar-sim: network of %zu boards on one power line (%.0f bit/s, look-ahead %.3f ms, seed %llu); %s; %s\n",
                     net->size(), plan.medium.bit_rate_bps, static_cast<double>(net->lookahead_ns()) / 1e6,
                     static_cast<unsigned long long>(opt.seed),
                     bridge ? ("concentrator " + bridge->describe()).c_str() : "no concentrator connection",
                     realtime ? "real time" : "as fast as possible");

    if (watched) page.serve(*net, realtime, bridge ? opt.modem.tcp_port : 0);

    using Clock = std::chrono::steady_clock;
    const auto wall_start = Clock::now();
    // Pacing counts from (pace_wall, pace_board): afresh when the page pauses or changes the pace.
    auto pace_wall = wall_start;
    uint64_t pace_board = 0;
    const uint64_t end = opt.for_ns ? *opt.for_ns : UINT64_MAX;
    const uint64_t realtime_slice = 2'000'000, fast_slice = 50'000'000;
    std::string write_error;
    while (net->now_ns() < end && !stop_requested()) {
        if (bridge) bridge->poll();
        uint64_t target = std::min(end, net->now_ns() + (realtime ? realtime_slice : fast_slice));
        if (watched) {
            target = page.between_slices(target);
            if (page.realtime() != realtime || target <= net->now_ns()) {
                realtime = page.realtime();
                pace_wall = Clock::now();
                pace_board = net->now_ns();
            }
            if (target <= net->now_ns()) {   // paused
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
        }
        net->run_until_ns(target);
        for (auto &c : consoles)
            if (!c->flush() && write_error.empty()) write_error = c->error();
        for (OutputFile *f : {events.get(), log_file.get()})
            if (f && !f->flush() && write_error.empty()) write_error = f->error();
        if (!write_error.empty()) break;
        if (realtime) {
            // Wait for the wall clock, waking for clients.
            const auto due = pace_wall + std::chrono::nanoseconds(net->now_ns() - pace_board);
            const auto ahead = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
            if (ahead > 0) {
                std::vector<pollfd> fds;
                if (bridge)
                    for (int fd : bridge->wait_fds()) fds.push_back(pollfd{fd, POLLIN, 0});
                ::poll(fds.data(), fds.size(), static_cast<int>(watched ? std::min<long long>(ahead, 20) : ahead));
            }
        }
    }
    const double wall = std::chrono::duration<double>(Clock::now() - wall_start).count();
    const std::string page_summary = watched ? page.finish() : "";
    if (bridge) bridge->finish_notes();
    net->flush_log();
    for (auto &c : consoles) c->flush();
    for (OutputFile *f : {events.get(), log_file.get()})
        if (f) f->flush();

    if (!opt.quiet) {
        const double board_s = static_cast<double>(net->now_ns()) / 1e9;
        std::fprintf(stderr, "\n--- tesmar-sim network summary ---\n");
        std::fprintf(stderr, "board time %s, wall time %s, %.0f x real time, %zu boards\n", format_seconds(board_s).c_str(),
                     format_seconds(wall).c_str(), wall > 0 ? board_s / wall : 0.0, net->size());
        const auto &m = net->medium().counts();
        std::fprintf(stderr,
                     "line: %llu frames, %llu deferred, %llu collisions, %llu not acknowledged, %llu lost, %llu delivered\n",
                     static_cast<unsigned long long>(m.frames), static_cast<unsigned long long>(m.deferrals),
                     static_cast<unsigned long long>(m.collisions), static_cast<unsigned long long>(m.not_acknowledged),
                     static_cast<unsigned long long>(m.lost), static_cast<unsigned long long>(m.delivered));
        for (size_t i = 0; i < net->size(); ++i)
            std::fprintf(stderr, "board %u: %u boots\n", net->address(i), net->board(i).engine.boots());
        if (bridge) std::fprintf(stderr, "%s", bridge->summary().c_str());
        std::fprintf(stderr, "%s", page_summary.c_str());
    }
    if (!write_error.empty()) {
        std::fprintf(stderr, "tesmar-sim: the run stopped: %s\n", write_error.c_str());
        return 1;
    }
    for (size_t i = 0; i < net->size(); ++i)
        if (!net->board(i).i2c.eeprom().save_error().empty()) {
            std::fprintf(stderr, "tesmar-sim: board %u: EEPROM not saved: %s\n", net->address(i),
                         net->board(i).i2c.eeprom().save_error().c_str());
            return 1;
        }
    return 0;
}

}  // namespace tesmar::cli
