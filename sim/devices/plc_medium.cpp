#include "devices/plc_medium.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tesmar::sim {

const char *PlcMedium::name(Outcome o) {
    switch (o) {
    case Outcome::kDelivered: return "delivered";
    case Outcome::kNotAcknowledged: return "not acknowledged";
    case Outcome::kLost: return "lost";
    }
    return "?";
}

PlcMedium::PlcMedium(int nodes, Config config) : nodes_(nodes), config_(std::move(config)), rng_(config_.seed) {
    if (nodes < 1) throw std::invalid_argument("a power line needs at least one modem");
    if (!(config_.bit_rate_bps > 0)) throw std::invalid_argument("bit rate must be above 0");
    if (config_.backoff_slots < 1 || config_.max_attempts < 1)
        throw std::invalid_argument("back-off slots and attempts must be at least 1");
    auto square = [nodes](size_t rows, auto &&row_size) {
        if (rows == 0) return true;
        if (rows != static_cast<size_t>(nodes)) return false;
        for (size_t r = 0; r < rows; ++r)
            if (row_size(r) != static_cast<size_t>(nodes)) return false;
        return true;
    };
    if (!square(config_.loss.size(), [&](size_t r) { return config_.loss[r].size(); }))
        throw std::invalid_argument("the loss matrix must be " + std::to_string(nodes) + " x " + std::to_string(nodes));
    if (!square(config_.hears.size(), [&](size_t r) { return config_.hears[r].size(); }))
        throw std::invalid_argument("the hearing matrix must be " + std::to_string(nodes) + " x " + std::to_string(nodes));
    for (auto &row : config_.loss)
        for (double p : row)
            if (!(p >= 0.0 && p <= 1.0)) throw std::invalid_argument("a link's loss must be 0 to 1");
    slot_ns_ = bits_ns(8.0 * kSlotBytes);
    phy_frame_ns_ = bits_ns(8.0 * kPhyFrame);
}

uint64_t PlcMedium::bits_ns(double bits) const {
    return static_cast<uint64_t>(std::ceil(bits * 1e9 / config_.bit_rate_bps));
}

uint64_t PlcMedium::air_time_ns(size_t payload) const {
    const size_t bytes = payload + config_.header_bytes;
    const size_t phy_frames = std::max<size_t>(1, (bytes + kPhyPayload - 1) / kPhyPayload);
    return phy_frames * phy_frame_ns_;
}

bool PlcMedium::strikes(double p) {
    if (p <= 0.0) return false;
    if (p >= 1.0) return true;
    return std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < p;
}

void PlcMedium::push(uint64_t at, Event::Kind kind, size_t frame) { events_.push(Event{at, seq_++, kind, frame}); }

void PlcMedium::submit(Transmit t) {
    if (t.at_ns < horizon_)
        throw std::logic_error("a frame at " + std::to_string(t.at_ns) + " ns, before the medium's horizon " +
                               std::to_string(horizon_) + " ns");
    if (t.from < 0 || t.from >= nodes_ || t.to < 0 || t.to >= nodes_ || t.from == t.to)
        throw std::invalid_argument("a frame between modems " + std::to_string(t.from) + " and " + std::to_string(t.to));
    size_t f;
    if (!free_frames_.empty()) {
        f = free_frames_.back();
        free_frames_.pop_back();
        frames_[f] = Frame{};
    } else {
        f = frames_.size();
        frames_.emplace_back();
    }
    frames_[f].tx = std::move(t);
    ++counts_.frames;
    push(frames_[f].tx.at_ns, Event::kAttempt, f);
}

void PlcMedium::attempt(size_t f, uint64_t now, std::vector<Delivery> &out) {
    Frame &fr = frames_[f];
    const int from = fr.tx.from;
    // Busy: a frame from a modem this one hears, past its first slot.
    uint64_t busy_until = 0;
    for (size_t g : on_line_) {
        const Frame &o = frames_[g];
        if (o.start + slot_ns_ <= now && now < o.end && hears(from, o.tx.from)) busy_until = std::max(busy_until, o.end);
    }
    if (busy_until) {
        ++counts_.deferrals;
        if (++fr.attempts >= config_.max_attempts) {
            ++counts_.lost;
            note(now, "node " + std::to_string(from) + ": line busy " + std::to_string(fr.attempts) +
                          " times, frame to node " + std::to_string(fr.tx.to) + " given up");
            out.push_back(Delivery{Delivery::kOutcome, now + slot_ns_, from, fr.tx.to, {}, Outcome::kLost, fr.tx.tag});
            tell(Seen{Seen::kGivenUp, now, from, fr.tx.to, &fr.tx.payload, 0, 0, Outcome::kLost});
            free_frames_.push_back(f);
            return;
        }
        const unsigned slots = std::uniform_int_distribution<unsigned>(1, config_.backoff_slots)(rng_);
        push(busy_until + slots * slot_ns_, Event::kAttempt, f);
        return;
    }
    fr.start = now;
    fr.end = now + exchange_time_ns(fr.tx.payload.size());
    tell(Seen{Seen::kStart, now, from, fr.tx.to, &fr.tx.payload, fr.start, fr.end});
    for (size_t g : on_line_) {
        Frame &o = frames_[g];
        if (o.end <= now) continue;
        // Neither heard the other in time, or they cannot hear each other.
        if (now - o.start < slot_ns_ || !hears(from, o.tx.from) || !hears(o.tx.from, from)) {
            if (!o.collided || !fr.collided) ++counts_.collisions;
            o.collided = fr.collided = true;
            note(now, "collision: node " + std::to_string(from) + " and node " + std::to_string(o.tx.from));
            tell(Seen{Seen::kCollision, now, from, fr.tx.to, &fr.tx.payload, fr.start, fr.end, Outcome::kLost, o.tx.from});
        }
    }
    on_line_.push_back(f);
    // Decided a slot before the data ends, so that what it causes reaches
    // the modems no sooner than a look-ahead after the decision.
    push(now + air_time_ns(fr.tx.payload.size()) - slot_ns_, Event::kEnd, f);
}

void PlcMedium::end(size_t f, std::vector<Delivery> &out) {
    Frame &fr = frames_[f];
    const int from = fr.tx.from, to = fr.tx.to;
    const uint64_t data_end = fr.start + air_time_ns(fr.tx.payload.size());
    Outcome outcome;
    if (fr.collided) {
        outcome = Outcome::kLost;
        ++counts_.lost;
    } else if (!hears(to, from) || strikes(loss(from, to))) {
        outcome = Outcome::kNotAcknowledged;
        ++counts_.losses;
        ++counts_.not_acknowledged;
        note(data_end, "frame from node " + std::to_string(from) + " to node " + std::to_string(to) + " lost on the link");
    } else {
        out.push_back(Delivery{Delivery::kReceived, data_end, to, from, fr.tx.payload, Outcome::kDelivered, 0});
        if (!hears(from, to) || strikes(loss(to, from))) {
            outcome = Outcome::kNotAcknowledged;
            ++counts_.losses;
            ++counts_.not_acknowledged;
            note(fr.end, "acknowledgement from node " + std::to_string(to) + " to node " + std::to_string(from) +
                             " lost on the link");
        } else {
            outcome = Outcome::kDelivered;
            ++counts_.delivered;
        }
    }
    out.push_back(Delivery{Delivery::kOutcome, fr.end, from, to, {}, outcome, fr.tx.tag});
    tell(Seen{Seen::kEnd, data_end, from, to, &fr.tx.payload, fr.start, fr.end, outcome});
}

std::vector<PlcMedium::Delivery> PlcMedium::advance_to(uint64_t until_ns) {
    std::vector<Delivery> out;
    while (!events_.empty() && events_.top().at < until_ns) {
        Event e = events_.top();
        events_.pop();
        if (e.kind == Event::kAttempt) {
            attempt(e.frame, e.at, out);
        } else {
            end(e.frame, out);   // the frame stays on the line until its acknowledgement ends
        }
        // Frames whose whole exchange ended are off the line.
        on_line_.erase(std::remove_if(on_line_.begin(), on_line_.end(),
                                      [&](size_t g) {
                                          const Frame &o = frames_[g];
                                          if (o.end > e.at) return false;
                                          free_frames_.push_back(g);
                                          return true;
                                      }),
                       on_line_.end());
    }
    horizon_ = std::max(horizon_, until_ns);
    std::stable_sort(out.begin(), out.end(), [](const Delivery &a, const Delivery &b) { return a.at_ns < b.at_ns; });
    return out;
}

std::vector<std::pair<uint64_t, std::string>> PlcMedium::take_notes() {
    std::vector<std::pair<uint64_t, std::string>> n;
    n.swap(notes_);
    return n;
}

}  // namespace tesmar::sim
