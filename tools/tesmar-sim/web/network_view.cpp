#include "network_view.h"

#include <algorithm>
#include <cstdlib>

#include "board_link.h"
#include "faults.h"
#include "json_text.h"
#include "protocol_view.h"
#include "replay/recorder.h"

namespace tesmar::web {

namespace {

constexpr uint64_t kSecondNs = 1'000'000'000;

std::string seconds(uint64_t ns) { return json_number(static_cast<double>(ns) / 1e9, 6); }

}  // namespace

NetworkView::NetworkView(sim::Network &network, Setup setup)
    : network_(network), setup_(std::move(setup)), run_(setup_.realtime, "network", "window"), nodes_(network.size()) {
    network_.medium().set_watch([this](const sim::PlcMedium::Seen &s) { seen_on_line(s); });
    for (size_t i = 0; i < network_.size(); ++i) {
        sim::Board &b = network_.board(i);
        NodeSeen *n = &nodes_[i];
        subscriptions_.push_back(cli::on_board_transmit(b, 1, [n](uint8_t c) {
            if (n->console.size() >= 2 * kConsoleHistory) n->console.erase(0, n->console.size() - kConsoleHistory);
            n->console += static_cast<char>(c);
            ++n->console_total;
        }));
        subscriptions_.push_back(b.engine.on_chip_reset([n, &b] {
            const uint64_t hz = b.engine.sysclk_hz(), c = b.engine.now();
            n->restarted_ns = c / hz * kSecondNs + c % hz * kSecondNs / hz;
        }));
    }
}

NetworkView::~NetworkView() { network_.medium().set_watch(nullptr); }

// ---------------------------------------------------------------- the line

std::string NetworkView::who(int medium_node) const {
    return medium_node == 0 ? "concentrator" : "node " + std::to_string(network_.address(static_cast<size_t>(medium_node - 1)));
}

std::string NetworkView::kind_of(int from, int to) {
    // The concentrator asks, boards answer; anything else is other traffic.
    return from == 0 ? "request" : to == 0 ? "answer" : "frame";
}

void NetworkView::happen(uint64_t at_ns, const std::string &kind, const std::string &text) {
    due_.push_back(Happening{at_ns, kind, text});
}

void NetworkView::seen_on_line(const sim::PlcMedium::Seen &s) {
    using Seen = sim::PlcMedium::Seen;
    auto find = [&](int from, uint64_t start) -> Frame * {
        for (auto it = frames_.rbegin(); it != frames_.rend(); ++it)
            if (it->from == from && it->start_ns == start) return &*it;
        return nullptr;
    };
    const std::string route = who(s.from) + " to " + who(s.to);
    switch (s.kind) {
    case Seen::kStart: {
        Frame f;
        f.serial = next_serial_++;
        f.from = s.from;
        f.to = s.to;
        f.bytes = s.payload->size();
        f.start_ns = s.start_ns;
        f.end_ns = s.end_ns;
        f.message = describe_message(std::span<const uint8_t>(s.payload->data(), s.payload->size()));
        frames_.push_back(std::move(f));
        if (frames_.size() > kKeptFrames) frames_.pop_front();
        if (!busy_.empty() && s.start_ns <= busy_.back().second) busy_.back().second = std::max(busy_.back().second, s.end_ns);
        else busy_.emplace_back(s.start_ns, s.end_ns);
        happen(s.at_ns, "frame", kind_of(s.from, s.to) + " " + route + ", " + std::to_string(s.payload->size()) + " bytes");
        break;
    }
    case Seen::kCollision: {
        if (Frame *f = find(s.from, s.start_ns)) f->collided = true;
        // The other sender's frame on the line is spoilt too.
        for (auto it = frames_.rbegin(); it != frames_.rend(); ++it)
            if (it->from == s.other && it->end_ns > s.at_ns) {
                it->collided = true;
                break;
            }
        happen(s.at_ns, "collision", "collision: " + who(s.from) + " and " + who(s.other));
        break;
    }
    case Seen::kEnd: {
        const std::string fate = sim::PlcMedium::name(s.outcome);
        if (Frame *f = find(s.from, s.start_ns)) {
            f->fate = fate;
            f->fate_ns = s.at_ns;
        }
        happen(s.at_ns, fate, kind_of(s.from, s.to) + " " + route + ": " + fate +
                                  (s.outcome == sim::PlcMedium::Outcome::kNotAcknowledged ? " (lost on the link)" : ""));
        break;
    }
    case Seen::kGivenUp:
        happen(s.at_ns, "given up", kind_of(s.from, s.to) + " " + route + ": line busy too often, given up");
        break;
    }
}

double NetworkView::load(uint64_t window_ns) const {
    const uint64_t now = network_.now_ns();
    const uint64_t from = now > window_ns ? now - window_ns : 0;
    if (now == from) return 0.0;
    uint64_t busy = 0;
    for (const auto &[a, b] : busy_) {
        const uint64_t lo = std::max(a, from), hi = std::min(b, now);
        if (hi > lo) busy += hi - lo;
    }
    return static_cast<double>(busy) / static_cast<double>(now - from);
}

std::string NetworkView::frame_json(const Frame &f) const {
    const uint64_t now = network_.now_ns();
    const bool settled = !f.fate.empty() && f.fate_ns <= now;
    const uint16_t from_address = f.from ? network_.address(static_cast<size_t>(f.from - 1)) : 0;
    const uint16_t to_address = f.to ? network_.address(static_cast<size_t>(f.to - 1)) : 0;
    return "{\"n\":" + std::to_string(f.serial) + ",\"from\":" + std::to_string(from_address) +
           ",\"to\":" + std::to_string(to_address) + ",\"who\":" + json_string(who(f.from) + " to " + who(f.to)) +
           ",\"kind\":" + json_string(kind_of(f.from, f.to)) + ",\"bytes\":" + std::to_string(f.bytes) +
           ",\"start\":" + seconds(f.start_ns) + ",\"end\":" + seconds(f.end_ns) +
           ",\"on\":" + (f.start_ns <= now && now < f.end_ns ? "true" : "false") +
           ",\"collided\":" + (f.collided ? "true" : "false") + ",\"fate\":" + json_string(settled ? f.fate : "") +
           ",\"message\":" + json_string(f.message) + "}";
}

std::string NetworkView::line_json() const {
    const uint64_t now = network_.now_ns();
    bool busy = false;
    for (const auto &[a, b] : busy_) busy = busy || (a <= now && now < b);
    const auto &c = network_.medium().counts();
    std::string out = "{\"busy\":" + std::string(busy ? "true" : "false") + ",\"load\":[";
    for (size_t k = 0; k < std::size(kLoadWindowsNs); ++k) out += (k ? "," : "") + json_number(load(kLoadWindowsNs[k]), 4);
    out += "],\"counts\":{\"frames\":" + std::to_string(c.frames) + ",\"deferrals\":" + std::to_string(c.deferrals) +
           ",\"collisions\":" + std::to_string(c.collisions) + ",\"not_acknowledged\":" + std::to_string(c.not_acknowledged) +
           ",\"lost\":" + std::to_string(c.lost) + ",\"delivered\":" + std::to_string(c.delivered) + "},\"frames\":[";
    bool first = true;
    for (const Frame &f : frames_) {
        if (f.start_ns > now) continue;
        out += (first ? "" : ",") + frame_json(f);
        first = false;
    }
    return out + "]}";
}

// ---------------------------------------------------------------- the nodes

std::string NetworkView::state_of(size_t i) const {
    sim::Engine &e = network_.board(i).engine;
    const uint64_t now = network_.now_ns();
    if (e.powered_down() || now < nodes_[i].cut_until_ns) return "powered off";
    if (e.reset_pending() || (e.boots() > 1 && now < nodes_[i].restarted_ns + kResettingNs)) return "resetting";
    return "running";
}

std::string NetworkView::node_json(size_t i) const {
    sim::Board &b = network_.board(i);
    const auto &c = network_.node_counts(i);
    const unsigned id = b.i2c.eeprom().at(sim::Network::kIdentifierAddress) << 8 | b.i2c.eeprom().at(sim::Network::kIdentifierAddress + 1);
    return "{\"i\":" + std::to_string(i) + ",\"address\":" + std::to_string(network_.address(i)) + ",\"id\":" + std::to_string(id) +
           ",\"name\":" + json_string(network_.name(i)) + ",\"state\":" + json_string(state_of(i)) +
           ",\"boots\":" + std::to_string(b.engine.boots()) + ",\"requests\":" + std::to_string(c.requests) +
           ",\"answered\":" + std::to_string(c.answered) + ",\"failed\":" + std::to_string(c.failed) + "}";
}

int NetworkView::find_node(const std::string &address) const {
    if (address.empty() || address.size() > 5 || !std::all_of(address.begin(), address.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return -1;
    const unsigned long a = std::strtoul(address.c_str(), nullptr, 10);
    return a > 65535 ? -1 : network_.index_of(static_cast<uint16_t>(a));
}

std::string NetworkView::console_json(bool whole) {
    if (console_ < 0) return {};
    const NodeSeen &n = nodes_[static_cast<size_t>(console_)];
    // Whole: the newest kConsoleHistory bytes; else what came since the last update.
    const uint64_t fresh = whole ? std::min<uint64_t>(n.console_total, kConsoleHistory) : n.console_total - console_sent_;
    const size_t have = static_cast<size_t>(std::min<uint64_t>(fresh, n.console.size()));
    std::string out = ",\"console\":{\"address\":" + std::to_string(network_.address(static_cast<size_t>(console_))) +
                      ",\"whole\":" + (whole ? "true" : "false") +
                      ",\"text\":" + json_string(n.console.substr(n.console.size() - have));
    if (fresh > have) out += ",\"skipped\":" + std::to_string(fresh - have);
    console_sent_ = n.console_total;
    return out + "}";
}

// ---------------------------------------------------------------- commands

std::string NetworkView::apply(const std::string &line) {
    if (line.size() > 1024) return "command too long";
    const std::vector<std::string> w = command_words(line);
    if (w.empty()) return "empty command";
    const std::string &cmd = w[0];
    auto arity = [&](size_t n, const char *usage) -> std::string {
        return w.size() == n ? std::string() : std::string("usage: ") + usage;
    };
    const uint64_t now = network_.now_ns();
    if (cmd == "console") {
        if (auto bad = arity(2, "console ADDRESS|off"); !bad.empty()) return bad;
        if (w[1] == "off") {
            console_ = -1;
            return {};
        }
        const int i = find_node(w[1]);
        if (i < 0) return "console: no node at address '" + w[1] + "'";
        console_ = i;
        console_whole_ = true;
        return {};
    }
    if (cmd == "node") {
        if (auto bad = arity(3, "node ADDRESS reset|power-cycle"); !bad.empty()) return bad;
        const int i = find_node(w[1]);
        if (i < 0) return "node: no node at address '" + w[1] + "'";
        if (w[2] != "reset" && w[2] != "power-cycle") return "node: reset or power-cycle, not '" + w[2] + "'";
        sim::Board &b = network_.board(static_cast<size_t>(i));
        NodeSeen &n = nodes_[static_cast<size_t>(i)];
        if (b.engine.powered_down() || now < n.cut_until_ns) return "node " + w[1] + " is off; it powers up by itself";
        sim::BoardInputs inputs(b);
        // In the board's own log (and so the network's), as the board page's commands are.
        inputs.note("page", w[2] == "reset" ? "reset button" : "power cycle");
        if (w[2] == "reset") {
            inputs.reset("reset button");
        } else {
            inputs.power_cut(b.engine.from_ns(cli::kPowerCutDefaultNs));
            n.cut_until_ns = now + cli::kPowerCutDefaultNs;   // the cut is taken as the board runs on
        }
        happen(now, "node", "node " + w[1] + ": " + (w[2] == "reset" ? "reset button" : "power cycle") + " (page)");
        return {};
    }
    if (RunControl::is_command(cmd)) return run_.apply(w, now, network_.lookahead_ns(), kSecondNs);
    return "unknown command '" + cmd + "'";
}

uint64_t NetworkView::allowed_ns(uint64_t proposed_ns) {
    return run_.allowed(network_.now_ns(), proposed_ns);
}

// ---------------------------------------------------------------- JSON

std::string NetworkView::hello_json() const {
    const auto &m = network_.medium();
    std::string out = "{\"type\":\"hello\",\"kind\":\"network\",\"network\":" + json_string(setup_.what) +
                      ",\"modem_port\":" + std::to_string(setup_.modem_port) +
                      ",\"bit_rate\":" + json_number(m.config().bit_rate_bps, 0) +
                      ",\"lookahead_ms\":" + json_number(static_cast<double>(network_.lookahead_ns()) / 1e6, 3) + ",\"load_windows\":[";
    for (size_t k = 0; k < std::size(kLoadWindowsNs); ++k) out += (k ? "," : "") + seconds(kLoadWindowsNs[k]);
    out += "],\"nodes\":[";
    for (size_t i = 0; i < network_.size(); ++i) out += (i ? "," : "") + node_json(i);
    out += "],\"line\":" + line_json() + ",\"events\":[";
    for (size_t k = 0; k < kept_events_.size(); ++k) {
        const Happening &h = kept_events_[k];
        out += (k ? "," : "") + ("[" + seconds(h.at_ns) + "," + json_string(h.kind) + "," + json_string(h.text) + "]");
    }
    return out + "]}";
}

std::string NetworkView::update_json(double speed) {
    const uint64_t now = network_.now_ns();
    std::string out = "{\"type\":\"update\",\"t\":" + seconds(now) + ",\"speed\":" + json_number(speed, 2);
    out += std::string(",\"paused\":") + (paused() ? "true" : "false");
    out += std::string(",\"realtime\":") + (run_.realtime() ? "true" : "false");
    std::string changed;
    for (size_t i = 0; i < nodes_.size(); ++i) {
        std::string n = node_json(i);
        if (n == nodes_[i].shown) continue;
        changed += (changed.empty() ? "" : ",") + n;
        nodes_[i].shown = std::move(n);
    }
    if (!changed.empty()) out += ",\"nodes\":[" + changed + "]";
    // What the line settled that the network has reached, in time order.
    std::stable_sort(due_.begin(), due_.end(), [](const Happening &a, const Happening &b) { return a.at_ns < b.at_ns; });
    size_t passed = 0;
    while (passed < due_.size() && due_[passed].at_ns <= now) ++passed;
    for (size_t k = 0; k < passed; ++k) {
        kept_events_.push_back(due_[k]);
        if (kept_events_.size() > kKeptEvents) kept_events_.pop_front();
        if (fresh_events_.size() < kMaxEventsPerUpdate) fresh_events_.push_back(std::move(due_[k]));
        else ++events_skipped_;
    }
    due_.erase(due_.begin(), due_.begin() + static_cast<long>(passed));
    if (!fresh_events_.empty()) {
        out += ",\"events\":[";
        for (size_t k = 0; k < fresh_events_.size(); ++k) {
            const Happening &h = fresh_events_[k];
            out += (k ? "," : "") + ("[" + seconds(h.at_ns) + "," + json_string(h.kind) + "," + json_string(h.text) + "]");
        }
        out += "]";
        fresh_events_.clear();
    }
    if (events_skipped_) out += ",\"events_skipped\":" + std::to_string(events_skipped_);
    events_skipped_ = 0;
    // Busy spans older than the longest window are of no use any more.
    const uint64_t keep_from = now > kLoadWindowsNs[1] ? now - kLoadWindowsNs[1] : 0;
    while (!busy_.empty() && busy_.front().second <= keep_from) busy_.pop_front();
    out += ",\"line\":" + line_json();
    out += console_json(console_whole_);
    console_whole_ = false;
    return out + "}";
}

}  // namespace tesmar::web
