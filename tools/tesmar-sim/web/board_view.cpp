#include "board_view.h"

#include <algorithm>

#include "trace/board_trace.h"

namespace tesmar::web {

namespace {

constexpr size_t kMaxEdges = 200000;          // per signal between two updates

}  // namespace

BoardView::BoardView(sim::Board &board, Setup setup)
    : board_(board), setup_(std::move(setup)), run_(setup_.realtime, "board", "tick") {
    if (!setup_.inputs) {
        own_inputs_ = std::make_unique<sim::BoardInputs>(board);
        own_inputs_->set_external(cli::external_inputs(fault_target()));
        setup_.inputs = own_inputs_.get();
    }
    board.power_on();
    const auto &names = sim::BoardTrace::signal_names();
    edges_.resize(names.size());
    strip_.resize(names.size());
    auto index = [&names](const char *name) {
        return static_cast<int>(std::find(names.begin(), names.end(), name) - names.begin());
    };
    u2tx_ = index("U2TX");
    u2rx_ = index("U2RX");
    subscriptions_ = sim::BoardTrace::probe(
        board, [this](int signal, bool level, sim::Cycles when) { record(signal, level, when); }, &levels_);
    if (modem()) {
        registers_ = std::make_unique<RegisterPoller>(board.engine, setup_.bridge_port);
        port2_ = std::make_unique<Port2View>(board);
    }
    for (int p = 1; p <= 2; ++p) {
        if (p == 2 && modem()) continue;
        subscriptions_.push_back(board.serial.far_end(p).observe_chars([this, p](const sim::SerialEndpoint::Heard &h) {
            std::string &history = port_history_[p];
            if (history.size() >= 2 * kHistoryBytes) history.erase(0, history.size() - kHistoryBytes);
            history += static_cast<char>(h.value);
            std::string &out = port_out_[p];
            if (out.size() >= kMaxBytesPerUpdate) {
                ++port_dropped_[p];
                return;
            }
            out += static_cast<char>(h.value);
        }));
    }
    for (const cli::FaultKind &f : cli::fault_kinds())
        if (cli::fault_refusal(f, modem(), setup_.root_thread).empty()) faults_[f.name] = false;
    for (const std::string &name : setup_.active_faults)
        if (faults_.count(name)) {
            faults_[name] = true;
            on_since_boot_[name] = 0;
        }
    log_seen_ = board.log().total();   // earlier entries reach a page with its hello
    for (const sim::LogEntry &entry : board.log().entries()) keep_log_entry(entry);
}

void BoardView::keep_log_entry(const sim::LogEntry &entry) {
    const bool byte = entry.source.rfind("uart", 0) == 0 && (entry.text.rfind("tx ", 0) == 0 || entry.text.rfind("rx ", 0) == 0);
    std::deque<KeptEntry> &kept = byte ? kept_bytes_ : kept_events_;
    kept.push_back({kept_order_++, entry});
    if (kept.size() > (byte ? kKeptByteEntries : kKeptEvents)) kept.pop_front();
}

void BoardView::record(int signal, bool level, sim::Cycles at) {
    if (levels_[signal] == level) return;
    levels_[signal] = level;
    if (port2_ && (signal == u2tx_ || signal == u2rx_)) port2_->edge(signal == u2tx_ ? 0 : 1, level, at);
    std::vector<Edge> &e = edges_[signal];
    if (e.size() >= kMaxEdges) {
        // Keep the newest half: older edges have left the strip anyway.
        e.erase(e.begin(), e.begin() + static_cast<long>(e.size() / 2));
    }
    e.push_back({at, level});
}

void BoardView::note(const std::string &text) { setup_.inputs->note("page", text); }

sim::Cycles BoardView::allowed(sim::Cycles proposed) {
    sim::Engine &e = board_.engine;
    if (registers_) registers_->between_slices();
    for (int p = 1; p <= 2; ++p)
        if (!held_input_[p].empty() && board_.serial.board_receives(p)) {
            setup_.inputs->send(p, held_input_[p]);
            held_input_[p].clear();
        }
    return run_.allowed(e.now(), proposed);
}

std::string BoardView::hello_json() const {
    std::string out = "{\"type\":\"hello\",\"image\":" + json_string(setup_.image);
    out += ",\"window\":" + json_number(kWindowSeconds, 1);
    out += ",\"modem\":" + std::string(modem() ? "true" : "false");
    out += ",\"words\":" + std::to_string(RegisterPoller::kWordRegisters) + ",\"bits\":" + std::to_string(RegisterPoller::kBitRegisters);
    out += ",\"signals\":[";
    const auto &names = sim::BoardTrace::signal_names();
    for (size_t i = 0; i < names.size(); ++i) out += (i ? "," : "") + json_string(names[i]);
    out += "],\"faults\":[";
    bool first = true;
    for (const cli::FaultKind &f : cli::fault_kinds()) {
        if (!cli::fault_refusal(f, modem(), setup_.root_thread).empty()) continue;
        out += first ? "" : ",";
        first = false;
        out += "{\"name\":" + json_string(f.name) + ",\"what\":" + json_string(f.what) +
               ",\"off\":" + (f.can_switch_off ? "true" : "false") + "}";
    }
    out += "]";
    for (int p = 1; p <= 2; ++p) {
        const std::string &h = port_history_[p];
        size_t from = h.size() > kHistoryBytes ? h.size() - kHistoryBytes : 0;
        // Bytes already in the history but not yet in an update come with the next update.
        size_t to = h.size() - std::min(h.size() - from, port_out_[p].size());
        out += ",\"history" + std::to_string(p) + "\":" + json_string(h.substr(from, to - from));
    }
    std::string mem(sim::Eeprom::kSize, '\0');
    for (unsigned a = 0; a < sim::Eeprom::kSize; ++a) mem[a] = static_cast<char>(board_.i2c.eeprom().at(a));
    out += ",\"eeprom\":\"" + to_hex(mem) + "\"";
    // The strip as the updates so far drew it.
    out += ",\"strip\":[";
    for (size_t s = 0; s < strip_.size(); ++s) {
        out += s ? ",[" : "[";
        for (size_t i = 0; i < strip_[s].size(); ++i)
            out += (i ? "," : "") + json_number(board_.engine.to_seconds(strip_[s][i].at), 6) + (strip_[s][i].level ? ",1" : ",0");
        out += "]";
    }
    out += "]";
    // The log entries kept so far, in order (the next update brings the rest).
    const sim::EventLog &log = board_.log();
    out += ",\"log\":[";
    auto event = kept_events_.begin(), byte = kept_bytes_.begin();
    for (bool first = true; event != kept_events_.end() || byte != kept_bytes_.end(); first = false) {
        bool take_event = byte == kept_bytes_.end() || (event != kept_events_.end() && event->order < byte->order);
        const sim::LogEntry &entry = (take_event ? event++ : byte++)->entry;
        out += first ? "" : ",";
        out += "[" + json_string(log.board_time(entry.cycles)) + "," + json_string(entry.source) + "," + json_string(entry.text) + "]";
    }
    return out + "]}";
}

std::string BoardView::update_json(double speed) {
    sim::Engine &e = board_.engine;
    sim::Cycles now = e.now();
    std::string out = "{\"type\":\"update\",\"t\":" + json_number(e.to_seconds(now), 6);
    out += ",\"speed\":" + json_number(speed, 2);
    out += std::string(",\"paused\":") + (paused() ? "true" : "false");
    out += std::string(",\"halted\":") + (setup_.debugger_halted && setup_.debugger_halted() ? "true" : "false");
    out += std::string(",\"realtime\":") + (run_.realtime() ? "true" : "false");
    out += ",\"boots\":" + std::to_string(e.boots());
    out += ",\"levels\":[";
    for (size_t i = 0; i < levels_.size(); ++i) out += (i ? "," : "") + std::string(levels_[i] ? "1" : "0");
    out += "]";
    // Edges inside the strip's window, thinned to about one per 2 ms per
    // signal: first and last edge of each bucket, so activity still shows.
    sim::Cycles window = e.from_ns(static_cast<uint64_t>(kWindowSeconds * 1e9));
    sim::Cycles from = now > window ? now - window : 0;
    sim::Cycles bucket = e.from_ns(2'000'000);
    out += ",\"edges\":[";
    for (size_t s = 0; s < edges_.size(); ++s) {
        out += s ? ",[" : "[";
        bool first = true;
        const std::vector<Edge> &list = edges_[s];
        auto start = std::lower_bound(list.begin(), list.end(), from, [](const Edge &x, sim::Cycles t) { return x.at < t; });
        for (auto it = start; it != list.end(); ++it) {
            auto next = it + 1;
            bool last_in_bucket = next == list.end() || next->at / bucket != it->at / bucket;
            bool first_in_bucket = it == start || (it - 1)->at / bucket != it->at / bucket;
            if (!first_in_bucket && !last_in_bucket) continue;
            out += first ? "" : ",";
            first = false;
            out += json_number(e.to_seconds(it->at), 6) + (it->level ? ",1" : ",0");
            strip_[s].push_back(*it);
        }
        out += "]";
        edges_[s].clear();
        auto kept = std::lower_bound(strip_[s].begin(), strip_[s].end(), from,
                                     [](const Edge &x, sim::Cycles t) { return x.at < t; });
        strip_[s].erase(strip_[s].begin(), kept);
    }
    out += "]";
    for (int p = 1; p <= 2; ++p) {
        if (!port_out_[p].empty()) out += ",\"port" + std::to_string(p) + "\":" + json_string(port_out_[p]);
        if (port_dropped_[p]) out += ",\"dropped" + std::to_string(p) + "\":" + std::to_string(port_dropped_[p]);
        port_out_[p].clear();
        port_dropped_[p] = 0;
    }
    // Event log entries since the last update (the newest ones when many).
    const sim::EventLog &log = board_.log();
    uint64_t fresh = log.total() - log_seen_;
    log_seen_ = log.total();
    size_t take = static_cast<size_t>(std::min<uint64_t>({fresh, log.entries().size(), kMaxLogPerUpdate}));
    if (take) {
        out += ",\"log\":[";
        for (size_t i = log.entries().size() - take; i < log.entries().size(); ++i) {
            const sim::LogEntry &entry = log.entries()[i];
            keep_log_entry(entry);
            out += (i + take == log.entries().size() ? "" : ",");
            out += "[" + json_string(log.board_time(entry.cycles)) + "," + json_string(entry.source) + "," + json_string(entry.text) + "]";
        }
        out += "]";
        if (fresh > take) out += ",\"log_skipped\":" + std::to_string(fresh - take);
    }
    // The EEPROM, whole, when any byte changed.
    sim::Eeprom &eeprom = board_.i2c.eeprom();
    std::string mem(sim::Eeprom::kSize, '\0');
    for (unsigned a = 0; a < sim::Eeprom::kSize; ++a) mem[a] = static_cast<char>(eeprom.at(a));
    if (first_update_ || std::string(eeprom_seen_.begin(), eeprom_seen_.end()) != mem) {
        out += ",\"eeprom\":\"" + to_hex(mem) + "\"";
        eeprom_seen_.assign(mem.begin(), mem.end());
    }
    out += std::string(",\"eeprom_busy\":") + (eeprom.in_write_cycle() ? "true" : "false");
    sim::RealTimeClock &rtc = board_.i2c.clock();
    std::string regs;
    for (unsigned r = 0; r < 7; ++r) regs += static_cast<char>(rtc.reg(r));
    out += ",\"rtc\":\"" + to_hex(regs) + "\"";
    for (auto &[name, boots] : on_since_boot_)
        if (faults_[name] && e.boots() > boots) faults_[name] = false;
    out += ",\"faults\":{";
    bool first = true;
    for (const auto &[name, on] : faults_) {
        out += first ? "" : ",";
        first = false;
        out += json_string(name) + (on ? ":true" : ":false");
    }
    out += "}";
    if (modem()) {
        out += std::string(",\"registers\":{\"polling\":") + (registers_->polling() ? "true" : "false") + ",\"words\":[";
        const std::vector<uint16_t> &words = registers_->words();
        for (size_t i = 0; i < words.size(); ++i) out += (i ? "," : "") + std::to_string(words[i]);
        out += "],\"bits\":[";
        const std::vector<bool> &bits = registers_->bits();
        for (size_t i = 0; i < bits.size(); ++i) out += (i ? "," : "") + std::string(bits[i] ? "1" : "0");
        out += "],\"error\":" + json_string(registers_->error()) + "}";
        const std::vector<std::string> frames = port2_->take_frames();
        if (!frames.empty()) {
            out += ",\"frames\":[";
            for (size_t i = 0; i < frames.size(); ++i) out += (i ? "," : "") + frames[i];
            out += "]";
        }
    }
    first_update_ = false;
    return out + "}";
}

}  // namespace tesmar::web
