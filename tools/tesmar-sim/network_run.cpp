#include "network_run.h"

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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
#include "protocol/bridge_stream.h"
#include "protocol/byte_text.h"

namespace tesmar::cli {

namespace {

bool all_digits(const std::string &s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

#ifdef TESMAR_HAVE_JSON
// Hex pairs, spaces between them allowed: "00 00 03" or "000003".
std::vector<uint8_t> hex_bytes(const std::string &text, const char *what) {
    std::string digits;
    for (char c : text)
        if (c != ' ') digits.push_back(c);
    if (digits.size() % 2 || !std::all_of(digits.begin(), digits.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        throw std::invalid_argument(std::string(what) + " \"" + text + "\" is not hex pairs");
    std::vector<uint8_t> out;
    for (size_t i = 0; i < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

uint64_t seconds_ns(const nlohmann::json &j) {
    const double s = j.at("at").get<double>();
    if (!(s >= 0) || s > 1e6) throw std::invalid_argument("\"at\" must be 0 to 1e6 seconds");
    return static_cast<uint64_t>(std::llround(s * 1e9));
}
#endif

#ifdef TESMAR_HAVE_JSON
sim::Network::Plan plan_from_file(const std::string &path, NetworkScript *script) {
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
        auto is_board = [&](unsigned address) {
            return std::any_of(plan.nodes.begin(), plan.nodes.end(), [&](const auto &n) { return n.address == address; });
        };
        NetworkScript found;
        if (j.contains("requests"))
            for (const auto &r : j.at("requests")) {
                const unsigned node = r.at("node").get<unsigned>();
                if (!is_board(node)) throw std::invalid_argument("a request to address " + std::to_string(node) + ", which no board has");
                auto message = hex_bytes(r.at("message").get<std::string>(), "a request's message");
                if (message.size() < bridge_stream::kMinRequest || message.size() > bridge_stream::kMaxRequest)
                    throw std::invalid_argument("a request's message has " + std::to_string(bridge_stream::kMinRequest) + " to " +
                                                std::to_string(bridge_stream::kMaxRequest) + " bytes");
                found.requests.push_back({seconds_ns(r), static_cast<uint16_t>(node), std::move(message)});
            }
        if (j.contains("traffic"))
            for (const auto &f : j.at("traffic")) {
                const unsigned from = f.at("from").get<unsigned>(), to = f.at("to").get<unsigned>();
                for (unsigned a : {from, to})
                    if (a != 0 && !is_board(a)) throw std::invalid_argument("a frame names address " + std::to_string(a) + ", which no board has (0 is the concentrator)");
                if (from == to) throw std::invalid_argument("a frame from address " + std::to_string(from) + " to itself");
                auto payload = hex_bytes(f.at("payload").get<std::string>(), "a frame's payload");
                if (payload.empty() || payload.size() > 255) throw std::invalid_argument("a frame's payload has 1 to 255 bytes");
                found.traffic.push_back({seconds_ns(f), static_cast<uint16_t>(from), static_cast<uint16_t>(to), std::move(payload)});
            }
        std::stable_sort(found.requests.begin(), found.requests.end(), [](const auto &a, const auto &b) { return a.at_ns < b.at_ns; });
        std::stable_sort(found.traffic.begin(), found.traffic.end(), [](const auto &a, const auto &b) { return a.at_ns < b.at_ns; });
        if (script) *script = std::move(found);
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

sim::Network::Plan network_plan(const std::string &network, uint64_t seed, NetworkScript *script) {
    if (script) *script = NetworkScript{};
    sim::Network::Plan plan;
    if (all_digits(network)) {
        const unsigned long n = network.size() > 6 ? 0 : std::stoul(network);
        if (n < 1 || n > 1000) throw std::invalid_argument("--network takes 1 to 1000 boards, or a JSON file");
        plan = sim::Network::uniform(static_cast<int>(n));
    } else {
#ifdef TESMAR_HAVE_JSON
        plan = plan_from_file(network, script);
#else
        throw std::invalid_argument("--network " + network + ": this build reads no network files (nlohmann-json missing); give a count of boards");
#endif
    }
    plan.medium.seed = seed;
    return plan;
}

int mpirun_processes(const char *value) {
    if (!value || !all_digits(value) || std::string(value).size() > 6) return 0;
    return std::atoi(value);
}

int run_network(const Options &opt, const std::function<bool()> &stop_requested, const NetworkPage &page,
                sim::NetworkRanks *ranks) {
    const int rank = ranks ? ranks->rank() : 0, processes = ranks ? ranks->size() : 1;
    const bool root = rank == 0;
    // A message from another rank names it (mpirun passes every rank's on).
    const std::string who = root ? "tesmar-sim: " : "tesmar-sim (rank " + std::to_string(rank) + "): ";
    namespace fs = std::filesystem;

    // Set-up: every rank the same steps; a step that fails on one stops all.
    sim::Network::Plan plan;
    NetworkScript script;
    std::unique_ptr<sim::Network> net;
    std::unique_ptr<ModemBridge> bridge;
    // Outputs: each board's port 1 (the communicator's console), the merged
    // log, the scripted requests' answers. Each rank writes its own boards'
    // files; rank 0 the rest.
    std::vector<std::unique_ptr<OutputFile>> consoles;
    std::vector<sim::Subscription> console_links;
    std::unique_ptr<OutputFile> events, log_file, answers;
    std::string error;
    try {
        plan = network_plan(opt.network, opt.seed, &script);
        // Each board's EEPROM file under --out unless the network file names one.
        if (!opt.out.empty()) {
            std::error_code ec;
            fs::create_directories(opt.out, ec);
            if (ec) throw std::runtime_error("--out " + opt.out + ": " + ec.message());
            for (auto &n : plan.nodes)
                if (n.eeprom_file.empty()) n.eeprom_file = (fs::path(opt.out) / ("board" + std::to_string(n.address) + ".eeprom.bin")).string();
        }
        const auto [first, last] = sim::Network::block(plan.nodes.size(), rank, processes);
        for (size_t i = first; i < last && i < plan.nodes.size(); ++i) {
            const auto &n = plan.nodes[i];
            if (n.eeprom_file.empty()) continue;
            sim::Eeprom::FileCheck check;
            std::string why;
            if (!sim::Eeprom::check_file(n.eeprom_file, &check, &why)) throw std::runtime_error("board " + std::to_string(n.address) + ": " + why);
        }
        net = std::make_unique<sim::Network>(plan, ranks);
        if (root && opt.modem.kind == PortConnection::kTcp) bridge = std::make_unique<ModemBridge>(*net, opt.modem.tcp_port);
        if (!opt.out.empty()) {
            if (root) events = std::make_unique<OutputFile>((fs::path(opt.out) / "events.log").string(), "log");
            for (size_t i = 0; i < net->size(); ++i) {
                if (!net->owns(i)) continue;
                auto file = std::make_unique<OutputFile>(
                    (fs::path(opt.out) / ("board" + std::to_string(net->address(i)) + ".port1.txt")).string(), "capture");
                OutputFile *raw = file.get();
                console_links.push_back(on_board_transmit(net->board(i), 1, [raw](uint8_t b) { raw->put(static_cast<char>(b)); }));
                consoles.push_back(std::move(file));
            }
            if (root && !script.requests.empty())
                answers = std::make_unique<OutputFile>((fs::path(opt.out) / "requests.txt").string(), "answers");
        }
        if (root && !opt.log.empty()) log_file = std::make_unique<OutputFile>(opt.log, "log");
    } catch (const std::exception &e) {
        error = e.what();
    }
    if (ranks ? !ranks->all(error.empty()) : !error.empty()) {
        if (!error.empty()) std::fprintf(stderr, "%s%s\n", who.c_str(), error.c_str());
        return 2;
    }
    if (events || log_file)
        net->set_log_sink([&](uint64_t at, const std::string &who, const std::string &source, const std::string &text) {
            const std::string line = sim::Network::format_log(at, who, source, text) + "\n";
            for (OutputFile *f : {events.get(), log_file.get()})
                if (f)
                    for (char c : line) f->put(c);
        });
    else if (!root && (!opt.out.empty() || !opt.log.empty()))
        net->set_log_sink([](uint64_t, const std::string &, const std::string &, const std::string &) {});   // lines for rank 0

    // The page watches a network in one process (main refuses --web under mpirun).
    const bool watched = static_cast<bool>(page.serve) && !ranks;
    bool realtime = opt.speed == Options::kRealtime ||
                    (opt.speed == Options::kAuto && (opt.modem.kind == PortConnection::kTcp || watched));
    if (!opt.quiet && root)
        std::fprintf(stderr, "tesmar-sim: network of %zu boards on one power line (%.0f bit/s, look-ahead %.3f ms, seed %llu); %s; %s%s\n",
                     net->size(), plan.medium.bit_rate_bps, static_cast<double>(net->lookahead_ns()) / 1e6,
                     static_cast<unsigned long long>(opt.seed),
                     bridge ? ("concentrator " + bridge->describe()).c_str() : "no concentrator connection",
                     realtime ? "real time" : "as fast as possible",
                     ranks ? ("; " + std::to_string(processes) + " processes").c_str() : "");

    if (watched) page.serve(*net, realtime, bridge ? opt.modem.tcp_port : 0);

    auto answer_line = [&](const NetworkScript::Request &r, const sim::Network::Answer &a) {
        char latency[32];
        std::snprintf(latency, sizeof latency, "%.3f ms", static_cast<double>(a.latency_ns) / 1e6);
        const std::string text = "node " + std::to_string(r.node) + (a.answered ? " answered after " : ": no answer after ") +
                                 latency + ", sent again " + std::to_string(a.retries) + ": " +
                                 (a.answered ? byte_text::spaced_hex(a.message) : a.why);
        const std::string line = sim::Network::format_log(r.at_ns + a.latency_ns, "concentrator", "request", text) + "\n";
        if (answers)
            for (char c : line) answers->put(c);
        else
            std::fputs(line.c_str(), stdout);
    };

    using Clock = std::chrono::steady_clock;
    const auto wall_start = Clock::now();
    // Pacing counts from (pace_wall, pace_board): afresh when the page pauses or changes the pace.
    auto pace_wall = wall_start;
    uint64_t pace_board = 0;
    const uint64_t end = opt.for_ns ? *opt.for_ns : UINT64_MAX;
    const uint64_t realtime_slice = 2'000'000, fast_slice = 50'000'000;
    size_t next_request = 0, next_frame = 0;
    std::string write_error;
    for (;;) {
        bool go = net->now_ns() < end && !stop_requested() && write_error.empty();
        if (ranks) go = ranks->all(go);
        if (!go) break;
        // What the network file schedules now (the slices stop there).
        for (; next_frame < script.traffic.size() && script.traffic[next_frame].at_ns <= net->now_ns(); ++next_frame) {
            const auto &f = script.traffic[next_frame];
            net->transmit(f.from, f.to, f.payload);
        }
        for (; next_request < script.requests.size() && script.requests[next_request].at_ns <= net->now_ns(); ++next_request) {
            const auto &r = script.requests[next_request];
            if (root) net->request(r.node, r.message, [&answer_line, r](const sim::Network::Answer &a) { answer_line(r, a); });
        }
        if (bridge) bridge->poll();
        uint64_t until = std::min(end, net->now_ns() + (realtime ? realtime_slice : fast_slice));
        if (next_frame < script.traffic.size()) until = std::min(until, script.traffic[next_frame].at_ns);
        if (next_request < script.requests.size()) until = std::min(until, script.requests[next_request].at_ns);
        if (watched) {
            until = page.between_slices(until);
            if (page.realtime() != realtime || until <= net->now_ns()) {
                realtime = page.realtime();
                pace_wall = Clock::now();
                pace_board = net->now_ns();
            }
            if (until <= net->now_ns()) {   // paused
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
        }
        net->run_until_ns(until);
        for (auto &c : consoles)
            if (!c->flush() && write_error.empty()) write_error = c->error();
        for (OutputFile *f : {events.get(), log_file.get(), answers.get()})
            if (f && !f->flush() && write_error.empty()) write_error = f->error();
        if (!write_error.empty()) continue;
        if (realtime && root) {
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
    for (OutputFile *f : {events.get(), log_file.get(), answers.get()})
        if (f) f->flush();
    if (!answers) std::fflush(stdout);

    // Each board's boots, gathered to rank 0 (4 bytes each, in board order).
    std::vector<unsigned> boots;
    {
        sim::Bytes mine;
        for (size_t i = 0; i < net->size(); ++i)
            if (net->owns(i))
                for (int k = 0; k < 4; ++k) mine.push_back(static_cast<uint8_t>(net->board(i).engine.boots() >> (8 * k)));
        std::vector<sim::Bytes> all = ranks ? ranks->gather(mine) : std::vector<sim::Bytes>{mine};
        for (const auto &b : all)
            for (size_t k = 0; k + 4 <= b.size(); k += 4)
                boots.push_back(static_cast<unsigned>(b[k] | b[k + 1] << 8 | b[k + 2] << 16 | static_cast<unsigned>(b[k + 3]) << 24));
    }

    if (!opt.quiet && root) {
        const double board_s = static_cast<double>(net->now_ns()) / 1e9;
        std::fprintf(stderr, "\n--- tesmar-sim network summary ---\n");
        std::fprintf(stderr, "board time %s, wall time %s, %.0f x real time, %zu boards\n", format_seconds(board_s).c_str(),
                     format_seconds(wall).c_str(), wall > 0 ? board_s / wall : 0.0, net->size());
        if (ranks)
            std::fprintf(stderr,
                         "%d processes, %.1f board-s per wall-s; rank 0: %zu boards, %llu windows, %.3f s of wall time in "
                         "their exchanges (%.1f us a window)\n",
                         processes, wall > 0 ? board_s * static_cast<double>(net->size()) / wall : 0.0,
                         sim::Network::block(net->size(), 0, processes).second, static_cast<unsigned long long>(net->windows()),
                         net->exchange_wall_s(), net->windows() ? net->exchange_wall_s() * 1e6 / static_cast<double>(net->windows()) : 0.0);
        const auto &m = net->medium().counts();
        std::fprintf(stderr,
                     "line: %llu frames, %llu deferred, %llu collisions, %llu not acknowledged, %llu lost, %llu delivered\n",
                     static_cast<unsigned long long>(m.frames), static_cast<unsigned long long>(m.deferrals),
                     static_cast<unsigned long long>(m.collisions), static_cast<unsigned long long>(m.not_acknowledged),
                     static_cast<unsigned long long>(m.lost), static_cast<unsigned long long>(m.delivered));
        for (size_t i = 0; i < net->size() && i < boots.size(); ++i)
            std::fprintf(stderr, "board %u: %u boots\n", net->address(i), boots[i]);
        if (bridge) std::fprintf(stderr, "%s", bridge->summary().c_str());
        std::fprintf(stderr, "%s", page_summary.c_str());
    }
    int status = 0;
    if (!write_error.empty()) {
        std::fprintf(stderr, "%sthe run stopped: %s\n", who.c_str(), write_error.c_str());
        status = 1;
    }
    for (size_t i = 0; i < net->size() && status == 0; ++i)
        if (net->owns(i) && !net->board(i).i2c.eeprom().save_error().empty()) {
            std::fprintf(stderr, "%sboard %u: EEPROM not saved: %s\n", who.c_str(), net->address(i),
                         net->board(i).i2c.eeprom().save_error().c_str());
            status = 1;
        }
    if (ranks && !ranks->all(status == 0)) status = 1;
    return status;
}

}  // namespace tesmar::cli
