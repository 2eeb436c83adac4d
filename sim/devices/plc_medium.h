// The power line that a network's modems share. Each modem hands it frames
// to send (Transmit) and hears from it what happened (Delivery): a frame
// received from another modem, or the fate of its own frame on the line.
// Both travel as explicit messages stamped with board time in nanoseconds,
// so that the boards on the other side may live anywhere (another thread,
// another process) as long as they are kept within the look-ahead.
//
// The line (figures and their sources: docs/architecture.md, "The shared
// power line"):
//   - a frame occupies the line for its air time: its bytes, with the
//     network header, cut into physical frames of kPhyPayload bytes, each
//     sent as kPhyFrame bytes (preamble, start delimiter, payload, pause) at
//     the bit rate; an acknowledged frame is followed by one physical frame
//     of acknowledgement from its destination;
//   - a modem hears the line busy one slot (the preamble and start
//     delimiter, kSlotBytes at the bit rate) after a frame started, from a
//     modem it hears; finding it busy, it waits until the line is free, then
//     a random back-off of 1 to `backoff_slots` slots, drawn from the seeded
//     generator, and listens again; after `max_attempts` busy lines it gives
//     the frame up (lost);
//   - two frames that start within one slot of each other (neither could
//     hear the other), or that overlap while their senders cannot hear each
//     other, collide: both are lost. A frame's fate is settled one slot
//     before its data ends: its last slot is mostly the physical frame's
//     pause (3 of its 4 byte times), so a frame starting then spoils nothing;
//   - a frame that does not collide reaches its destination unless the
//     destination does not hear its sender or the link's loss figure strikes;
//     the acknowledgement comes back unless the sender does not hear the
//     destination or the reverse link's loss strikes.
// What the sender learns (Outcome), at the end of the frame and its
// acknowledgement: delivered; not acknowledged (the frame or its
// acknowledgement went missing); lost (collided, or never on the line).
//
// Every effect comes at least one slot after its cause: the slot is the
// medium's look-ahead (lookahead_ns).
#pragma once

#include <cstdint>
#include <functional>
#include <queue>
#include <random>
#include <string>
#include <vector>

namespace tesmar::sim {

class PlcMedium {
public:
    using Bytes = std::vector<uint8_t>;

    enum class Outcome : uint8_t { kDelivered = 0, kNotAcknowledged = 1, kLost = 2 };
    static const char *name(Outcome o);

    struct Config {
        double bit_rate_bps = 2400;     // S-FSK at 50 Hz mains: 48 bits a mains cycle
        unsigned header_bytes = 6;      // network header: source, destination, sequence
        unsigned backoff_slots = 8;     // back-off drawn from 1 .. this many slots
        unsigned max_attempts = 8;      // busy lines heard before the frame is given up
        uint64_t seed = 1;
        // Per link, [from][to]: probability that a frame is lost (0 .. 1), and
        // whether `to` hears `from` at all. Empty: no loss, everyone hears
        // everyone. Otherwise nodes x nodes.
        std::vector<std::vector<double>> loss;
        std::vector<std::vector<bool>> hears;
    };
    // Physical frame of the line (IEC 61334-5-1 as the ST7570 sends it):
    // 2 bytes preamble, 2 bytes start delimiter, 38 bytes payload, 3 bytes pause.
    static constexpr unsigned kPhyFrame = 45;
    static constexpr unsigned kPhyPayload = 38;
    static constexpr unsigned kSlotBytes = 4;   // preamble and start delimiter

    struct Transmit {
        uint64_t at_ns;
        int from, to;   // node indexes
        Bytes payload;
        uint64_t tag;   // the sender's own number for the frame, given back with its outcome
    };
    struct Delivery {
        enum Kind { kReceived, kOutcome } kind;
        uint64_t at_ns;
        int node;   // who hears this
        int peer;   // kReceived: the sender; kOutcome: the destination
        Bytes payload;
        Outcome outcome = Outcome::kDelivered;
        uint64_t tag = 0;
    };

    // `nodes` modems; throws std::invalid_argument on a matrix of the wrong
    // shape, a loss outside 0 .. 1, a bit rate not above 0.
    PlcMedium(int nodes, Config config);

    int nodes() const { return nodes_; }
    const Config &config() const { return config_; }
    uint64_t slot_ns() const { return slot_ns_; }
    uint64_t lookahead_ns() const { return slot_ns_; }
    // Time on the line of a frame of `payload` bytes, without and with its
    // acknowledgement.
    uint64_t air_time_ns(size_t payload) const;
    uint64_t exchange_time_ns(size_t payload) const { return air_time_ns(payload) + phy_frame_ns_; }

    // A frame to send. Its time must not be before the end of the last
    // advance (throws std::logic_error: the sender ran ahead of its bound).
    void submit(Transmit t);
    // Everything on the line before `until_ns`; returns what modems hear,
    // each at or after `until_ns`'s window start plus the look-ahead, in
    // time order (ties in the order they arose).
    std::vector<Delivery> advance_to(uint64_t until_ns);
    uint64_t horizon_ns() const { return horizon_; }

    // Counters.
    struct Counts {
        uint64_t frames = 0, deferrals = 0, collisions = 0, losses = 0, delivered = 0, not_acknowledged = 0,
                 lost = 0;
    };
    const Counts &counts() const { return counts_; }
    // What happened, one line each, for the network's event log.
    std::vector<std::pair<uint64_t, std::string>> take_notes();

    // What the line does, told as advance_to settles it (for whoever shows
    // the line: the network's page). Times may lie up to an exchange beyond
    // the advance's end: the line settles a frame's fate ahead. Watching
    // changes nothing.
    struct Seen {
        enum Kind : uint8_t {
            kStart,       // a frame goes on the line: [start_ns, end_ns) with its acknowledgement
            kCollision,   // it collides with `other`'s frame
            kEnd,         // its fate (at_ns: the end of its data)
            kGivenUp,     // never on the line: busy max_attempts times (outcome lost)
        } kind;
        uint64_t at_ns;
        int from, to;   // node indexes
        const Bytes *payload;   // valid during the call
        uint64_t start_ns = 0, end_ns = 0;
        Outcome outcome = Outcome::kDelivered;
        int other = -1;
    };
    void set_watch(std::function<void(const Seen &)> watch) { watch_ = std::move(watch); }

private:
    struct Frame {
        Transmit tx;
        unsigned attempts = 0;
        uint64_t start = 0, end = 0;   // on the line: data and acknowledgement
        bool collided = false;
    };
    struct Event {
        uint64_t at;
        uint64_t seq;   // ties in the order they arose
        enum Kind { kAttempt, kEnd } kind;
        size_t frame;
        bool operator>(const Event &o) const { return at != o.at ? at > o.at : seq > o.seq; }
    };
    bool hears(int to, int from) const { return config_.hears.empty() || config_.hears[to][from]; }
    double loss(int from, int to) const { return config_.loss.empty() ? 0.0 : config_.loss[from][to]; }
    bool strikes(double p);
    void push(uint64_t at, Event::Kind kind, size_t frame);
    void attempt(size_t f, uint64_t now, std::vector<Delivery> &out);
    void end(size_t f, std::vector<Delivery> &out);
    void note(uint64_t at, std::string text) { notes_.emplace_back(at, std::move(text)); }
    uint64_t bits_ns(double bits) const;

    int nodes_;
    Config config_;
    uint64_t slot_ns_, phy_frame_ns_;
    std::mt19937_64 rng_;
    std::vector<Frame> frames_;
    std::vector<size_t> free_frames_;
    std::vector<size_t> on_line_;   // frames whose time on the line has not ended
    std::priority_queue<Event, std::vector<Event>, std::greater<Event>> events_;
    uint64_t seq_ = 0;
    uint64_t horizon_ = 0;
    Counts counts_;
    std::vector<std::pair<uint64_t, std::string>> notes_;
    std::function<void(const Seen &)> watch_;
    void tell(const Seen &s) const {
        if (watch_) watch_(s);
    }
};

}  // namespace tesmar::sim
