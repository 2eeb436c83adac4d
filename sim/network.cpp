#include "network.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <tuple>

#include "protocol/host_frame.h"

namespace tesmar::sim {

namespace {

constexpr int kConcentrator = 0;   // the concentrator's node on the line

uint8_t report_status(PlcMedium::Outcome o) {
    switch (o) {
    case PlcMedium::Outcome::kDelivered: return host_frame::kReportDelivered;
    case PlcMedium::Outcome::kNotAcknowledged: return host_frame::kReportNotAcknowledged;
    case PlcMedium::Outcome::kLost: return host_frame::kReportLost;
    }
    return host_frame::kReportLost;
}

// The medium's matrices include the concentrator: checked here so that the
// message names the network's figures, not the medium's.
PlcMedium::Config checked(const Network::Plan &plan) {
    if (plan.nodes.empty()) throw std::invalid_argument("a network needs at least one board");
    std::set<uint16_t> seen;
    for (const auto &n : plan.nodes) {
        if (n.address == 0) throw std::invalid_argument("address 0 is the concentrator's: boards have 1 to 65535");
        if (!seen.insert(n.address).second)
            throw std::invalid_argument("two boards at address " + std::to_string(n.address));
    }
    return plan.medium;
}

}  // namespace

Network::Plan Network::uniform(int nodes) {
    if (nodes < 1 || nodes > 65535) throw std::invalid_argument("a network has 1 to 65535 boards");
    Plan plan;
    for (int i = 1; i <= nodes; ++i) {
        BoardPlan n;
        n.id = static_cast<uint16_t>(i);
        n.address = static_cast<uint16_t>(i);
        plan.nodes.push_back(n);
    }
    return plan;
}

std::pair<size_t, size_t> Network::block(size_t boards, int rank, int ranks) {
    const size_t k = static_cast<size_t>(ranks), r = static_cast<size_t>(rank);
    const size_t base = boards / k, extra = boards % k;
    const size_t first = r * base + std::min(r, extra);
    return {first, first + base + (r < extra ? 1 : 0)};
}

Network::Network(Plan plan, NetworkRanks *ranks)
    : ranks_(ranks), medium_(static_cast<int>(plan.nodes.size()) + 1, checked(plan)), retries_(plan.concentrator_retries) {
    size_t first = 0, last = plan.nodes.size();
    if (ranks_) {
        const int k = ranks_->size();
        if (k < 1 || static_cast<size_t>(k) > plan.nodes.size())
            throw std::invalid_argument(std::to_string(k) + " processes for " + std::to_string(plan.nodes.size()) +
                                        " boards: each process needs one board at least");
        for (int r = 0; r < k; ++r) {
            const auto [from, to] = block(plan.nodes.size(), r, k);
            owner_.insert(owner_.end(), to - from, r);
        }
        std::tie(first, last) = block(plan.nodes.size(), ranks_->rank(), k);
    }
    for (size_t i = 0; i < plan.nodes.size(); ++i) {
        const BoardPlan &s = plan.nodes[i];
        auto node = std::make_unique<Node>();
        node->name = "board" + std::to_string(s.address);
        node->address = s.address;
        if (i < first || i >= last) {   // another process's
            nodes_.push_back(std::move(node));
            continue;
        }
        node->board = std::make_unique<Board>(s.image, plan.chip);
        Board &b = *node->board;
        if (!s.eeprom_file.empty()) {
            std::string error;
            if (!b.i2c.eeprom().attach_file(s.eeprom_file, &error))
                throw std::runtime_error(node->name + ": EEPROM file " + s.eeprom_file + ": " + error);
        }
        if (s.id != 0) {
            b.i2c.eeprom().set(kIdentifierAddress, static_cast<uint8_t>(s.id >> 8));
            b.i2c.eeprom().set(kIdentifierAddress + 1, static_cast<uint8_t>(s.id));
        }
        b.keep_histories(false);
        node->modem = attach_modem(b);
        node->modem->line().set_keep_history(false);
        const int me = static_cast<int>(i) + 1;
        Node *raw = node.get();
        node->modem->modem().on_line = [this, me, raw](int peer, const Bytes &answer,
                                                       std::function<void(uint8_t)> reported) {
            const uint64_t tag = next_tag_++;
            raw->reports.emplace(tag, std::move(reported));
            send(me, peer, answer, tag);
        };
        nodes_.push_back(std::move(node));
    }
}

Network::~Network() = default;

Board &Network::board(size_t i) {
    if (!nodes_[i]->board) throw std::logic_error(nodes_[i]->name + " runs in another process");
    return *nodes_[i]->board;
}

PlcModem &Network::modem(size_t i) {
    if (!nodes_[i]->modem) throw std::logic_error(nodes_[i]->name + " runs in another process");
    return nodes_[i]->modem->modem();
}

int Network::index_of(uint16_t address) const {
    for (size_t i = 0; i < nodes_.size(); ++i)
        if (nodes_[i]->address == address) return static_cast<int>(i);
    return -1;
}

int Network::node_of(uint16_t address) const {
    if (address == 0) return kConcentrator;
    const int i = index_of(address);
    return i < 0 ? -1 : i + 1;
}

void Network::transmit(uint16_t from, uint16_t to, Bytes payload) {
    const int a = node_of(from), b = node_of(to);
    if (a < 0 || b < 0 || a == b)
        throw std::invalid_argument("a frame from address " + std::to_string(from) + " to " + std::to_string(to));
    if (ranks_ && (a == kConcentrator ? ranks_->rank() != 0 : !nodes_[a - 1]->board)) return;   // another rank's
    conc_now_ = std::max(conc_now_, now_);
    const uint64_t at = a == kConcentrator ? conc_now_ : board_ns(*nodes_[a - 1]->board);
    outbox_.push_back(PlcMedium::Transmit{std::max(at, now_), a, b, std::move(payload), 0});
}

uint64_t Network::board_ns(const Board &b) const {
    const uint64_t hz = b.engine.sysclk_hz(), c = b.engine.now();
    return c / hz * 1'000'000'000u + c % hz * 1'000'000'000u / hz;
}

void Network::send(int from, int to, Bytes payload, uint64_t tag) {
    uint64_t at = from == kConcentrator ? conc_now_ : board_ns(*nodes_[from - 1]->board);
    // A board's cycle count converts down to a few nanoseconds before the window.
    at = std::max(at, window_start_);
    outbox_.push_back(PlcMedium::Transmit{at, from, to, std::move(payload), tag});
}

void Network::deliver(const PlcMedium::Delivery &d) {
    if (d.node == kConcentrator) {
        concentrator_at(d.at_ns, [this, d] { concentrator_heard(d); });
        return;
    }
    Node &n = *nodes_[d.node - 1];
    if (d.kind == PlcMedium::Delivery::kReceived && d.peer != kConcentrator) {
        // Boards answer the concentrator; what other modems send is not theirs.
        note(d.at_ns, n.name, "modem", "frame from node " + std::to_string(nodes_[d.peer - 1]->address) + ": ignored");
        return;
    }
    if (!n.board) {   // rank 0 passes it on to the board's rank
        down_[static_cast<size_t>(owner_[static_cast<size_t>(d.node - 1)])].push_back(d);
        return;
    }
    Engine &e = n.board->engine;
    const Cycles at = e.from_ns(d.at_ns);
    if (d.kind == PlcMedium::Delivery::kReceived) {
        PlcModem *modem = &n.modem->modem();
        e.at(at, [modem, peer = d.peer, payload = d.payload] { modem->heard(peer, payload); });
        return;
    }
    auto it = n.reports.find(d.tag);
    if (it == n.reports.end()) return;
    auto reported = std::move(it->second);
    n.reports.erase(it);
    const uint8_t status = report_status(d.outcome);
    e.at(at, [reported = std::move(reported), status] { reported(status); });
}

void Network::run_until_ns(uint64_t until_ns) {
    const uint64_t lookahead = medium_.lookahead_ns();
    while (now_ < until_ns) {
        const uint64_t next = std::min(now_ + lookahead, until_ns);
        if (ranks_) run_window_ranks(next);
        else run_window(next);
    }
}

// The concentrator's own events of the window (they only send).
void Network::run_concentrator(uint64_t next) {
    while (!concentrator_events_.empty() && concentrator_events_.begin()->first < next) {
        auto it = concentrator_events_.begin();
        conc_now_ = std::max(conc_now_, it->first);
        auto fn = std::move(it->second);
        concentrator_events_.erase(it);
        fn();
    }
}

void Network::run_window(uint64_t next) {
    window_start_ = now_;
    run_concentrator(next);
    for (auto &n : nodes_) n->board->engine.run_until(n->board->engine.from_ns(next));
    // Frames of the window in time order, ties by node: the same every run.
    order_transmits(outbox_);
    for (auto &t : outbox_) medium_.submit(std::move(t));
    outbox_.clear();
    for (const auto &d : medium_.advance_to(next)) deliver(d);
    for (auto &[at, text] : medium_.take_notes()) note(at, "line", "medium", text);
    now_ = next;
    conc_now_ = std::max(conc_now_, now_);
    pass_on_logs();
}

// The same window across ranks (network_ranks.h): the steps of run_window,
// with the frames and the boards' log lines gathered to rank 0 before the
// line settles, and what each rank's boards hear sent down after.
void Network::run_window_ranks(uint64_t next) {
    const bool root = ranks_->rank() == 0;
    window_start_ = now_;
    if (root) run_concentrator(next);
    for (auto &n : nodes_)
        if (n->board) n->board->engine.run_until(n->board->engine.from_ns(next));
    RankWindow mine;
    if (!root) {
        mine.transmits = std::move(outbox_);
        outbox_.clear();
        for (auto &n : nodes_)
            if (n->board) collect_log(*n, next, mine.logs);
    }
    const auto exchange_start = std::chrono::steady_clock::now();
    const std::vector<Bytes> up = ranks_->gather(root ? Bytes{} : encode(mine));
    const auto exchange_end = std::chrono::steady_clock::now();
    std::vector<Bytes> down;
    std::vector<LogRecord> others;
    if (root) {
        others = logs_of_other_ranks(up, &outbox_);
        order_transmits(outbox_);
        for (auto &t : outbox_) medium_.submit(std::move(t));
        outbox_.clear();
        down_.assign(static_cast<size_t>(ranks_->size()), {});
        for (const auto &d : medium_.advance_to(next)) deliver(d);
        for (auto &[at, text] : medium_.take_notes()) note(at, "line", "medium", text);
        for (const auto &each : down_) down.push_back(encode(each));
    }
    const auto scatter_start = std::chrono::steady_clock::now();
    const Bytes heard = ranks_->scatter(down);
    exchange_wall_s_ += std::chrono::duration<double>(exchange_end - exchange_start).count() +
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - scatter_start).count();
    ++windows_;
    if (!root)
        for (const auto &d : decode_deliveries(heard)) deliver(d);
    now_ = next;
    conc_now_ = std::max(conc_now_, now_);
    if (root) pass_on_logs(std::move(others));
}

// On rank 0: the other ranks' frames appended to `frames` and their log
// lines, in rank order (so in board order: the blocks are contiguous).
std::vector<LogRecord> Network::logs_of_other_ranks(const std::vector<Bytes> &up,
                                                   std::vector<PlcMedium::Transmit> *frames) {
    std::vector<LogRecord> logs;
    for (size_t r = 1; r < up.size(); ++r) {
        RankWindow w = decode_window(up[r]);
        if (frames)
            for (auto &t : w.transmits) frames->push_back(std::move(t));
        for (auto &l : w.logs) logs.push_back(std::move(l));
    }
    return logs;
}

bool Network::run_until_ns(const std::function<bool()> &done, uint64_t limit_ns) {
    for (;;) {
        bool finished = rank() == 0 ? done() : false;
        if (ranks_) finished = ranks_->from_root(finished);
        if (finished) return true;
        if (now_ >= limit_ns) return false;
        run_until_ns(std::min(limit_ns, now_ + medium_.lookahead_ns()));
    }
}

// ---------------------------------------------------------------- concentrator

void Network::concentrator_at(uint64_t at_ns, std::function<void()> fn) {
    concentrator_events_.emplace(at_ns, std::move(fn));
}

void Network::request(uint16_t address, Bytes message, std::function<void(const Answer &)> done) {
    if (rank() != 0) throw std::logic_error("requests go to the concentrator, which rank 0 holds");
    ++counts_.requests;
    if (const int i = index_of(address); i >= 0) ++nodes_[i]->counts.requests;
    conc_now_ = std::max(conc_now_, now_);
    concentrator_queue_.push_back(Pending{address, std::move(message), std::move(done), conc_now_});
    start_next_request();
}

void Network::start_next_request() {
    if (busy_ || concentrator_queue_.empty()) return;
    current_ = std::move(concentrator_queue_.front());
    concentrator_queue_.pop_front();
    busy_ = true;
    current_.asked_ns = std::max(current_.asked_ns, conc_now_);
    const int index = index_of(current_.address);
    current_retries_ = 0;
    if (index < 0) return finish(false, {}, "no board at address " + std::to_string(current_.address));
    current_node_ = index + 1;
    current_retries_ = 0;
    send_current();
}

void Network::send_current() {
    const uint64_t serial = ++current_serial_;
    note(conc_now_, "concentrator", "modem",
         "request of " + std::to_string(current_.message.size()) + " bytes to node " + std::to_string(current_.address) +
             (current_retries_ ? " (again, " + std::to_string(current_retries_) + ")" : ""));
    send(kConcentrator, current_node_, current_.message, serial);
    concentrator_at(conc_now_ + kAnswerTimeoutNs, [this, serial] {
        if (busy_ && current_serial_ == serial) finish(false, {}, "no answer within 3 s");
    });
}

void Network::concentrator_heard(const PlcMedium::Delivery &d) {
    if (d.kind == PlcMedium::Delivery::kOutcome) {
        if (!busy_ || d.tag != current_serial_ || d.outcome == PlcMedium::Outcome::kDelivered) return;
        const std::string what = std::string("request ") + PlcMedium::name(d.outcome) + " on the line";
        if (current_retries_ < retries_) {
            ++current_retries_;
            note(conc_now_, "concentrator", "modem", what);
            return send_current();
        }
        return finish(false, {}, what);
    }
    // Its answer: from the node asked, with the request's tag (bytes 3-4,
    // which the communicator gives back), so that a late answer to an
    // earlier request of the same node is not taken for it.
    const Bytes &m = current_.message, &p = d.payload;
    const bool tagged = m.size() >= 5 && p.size() >= 5;
    if (busy_ && d.peer == current_node_ && (!tagged || (p[3] == m[3] && p[4] == m[4])))
        return finish(true, d.payload, "");
    note(conc_now_, "concentrator", "modem",
         "answer from node " + std::to_string(nodes_[d.peer - 1]->address) + ", which no request awaits: dropped");
}

void Network::finish(bool answered, Bytes message, std::string why) {
    Answer a;
    a.answered = answered;
    a.message = std::move(message);
    a.latency_ns = conc_now_ - current_.asked_ns;
    a.why = std::move(why);
    a.retries = current_retries_;
    ++(answered ? counts_.answered : counts_.failed);
    if (const int i = index_of(current_.address); i >= 0) ++(answered ? nodes_[i]->counts.answered : nodes_[i]->counts.failed);
    char latency[32];
    std::snprintf(latency, sizeof latency, "%.3f ms", static_cast<double>(a.latency_ns) / 1e6);
    note(conc_now_, "concentrator", "modem",
         (answered ? "answer from node " + std::to_string(current_.address) + " after "
                   : "no answer from node " + std::to_string(current_.address) + " after ") +
             latency + (answered ? "" : ": " + a.why));
    busy_ = false;
    auto done = std::move(current_.done);
    if (done) done(a);
    start_next_request();
}

// ---------------------------------------------------------------- the event log

std::string Network::format_log(uint64_t at_ns, const std::string &who, const std::string &source,
                                const std::string &text) {
    char head[64];
    std::snprintf(head, sizeof head, "%6" PRIu64 ".%09" PRIu64 " %-12s %-8s ", at_ns / 1'000'000'000u,
                  at_ns % 1'000'000'000u, who.c_str(), source.c_str());
    return head + text;
}

void Network::flush_log() {
    if (ranks_) {
        // The boards' last lines, gathered once more.
        const bool root = ranks_->rank() == 0;
        RankWindow mine;
        if (!root)
            for (auto &n : nodes_)
                if (n->board) collect_log(*n, now_, mine.logs);
        const std::vector<Bytes> up = ranks_->gather(root ? Bytes{} : encode(mine));
        if (!root) return;
        pass_on_logs(logs_of_other_ranks(up, nullptr));
    } else {
        pass_on_logs();
    }
    if (!sink_) return;
    for (const LogRecord &l : pending_log_) sink_(l.at_ns, l.who, l.source, l.text);
    pending_log_.clear();
}

void Network::note(uint64_t at_ns, const std::string &who, const std::string &source, const std::string &text) {
    if (sink_) pending_log_.push_back(LogRecord{at_ns, who, source, text});
}

// The board's log entries since the last call, as the merged log's lines
// (only when a sink wants them).
void Network::collect_log(Node &n, uint64_t now, std::vector<LogRecord> &out) {
    EventLog &log = n.board->log();
    const uint64_t fresh = log.total() - n.log_seen;
    n.log_seen = log.total();
    if (!sink_ || fresh == 0) return;
    const auto &entries = log.entries();
    const size_t kept = std::min<uint64_t>(fresh, entries.size());
    if (kept < fresh)
        out.push_back(LogRecord{now, n.name, "network", std::to_string(fresh - kept) + " entries of this board's log not kept"});
    const uint64_t hz = n.board->engine.sysclk_hz();
    for (size_t k = entries.size() - kept; k < entries.size(); ++k) {
        const LogEntry &e = entries[k];
        const uint64_t ns = e.cycles / hz * 1'000'000'000u + e.cycles % hz * 1'000'000'000u / hz;
        out.push_back(LogRecord{ns, n.name, e.source, e.text});
    }
}

// This process's boards' lines, then the other ranks' (`from_other_ranks`,
// on rank 0 across ranks), held back until the network is past them.
void Network::pass_on_logs(std::vector<LogRecord> from_other_ranks) {
    for (auto &n : nodes_)
        if (n->board) collect_log(*n, now_, pending_log_);
    for (auto &l : from_other_ranks) pending_log_.push_back(std::move(l));
    if (!sink_) return;
    std::stable_sort(pending_log_.begin(), pending_log_.end(),
                     [](const LogRecord &a, const LogRecord &b) { return a.at_ns < b.at_ns; });
    // What the line settled ahead of time waits until the network gets there.
    size_t passed = 0;
    while (passed < pending_log_.size() && pending_log_[passed].at_ns < now_) ++passed;
    for (size_t k = 0; k < passed; ++k) sink_(pending_log_[k].at_ns, pending_log_[k].who, pending_log_[k].source, pending_log_[k].text);
    pending_log_.erase(pending_log_.begin(), pending_log_.begin() + static_cast<long>(passed));
}

}  // namespace tesmar::sim
