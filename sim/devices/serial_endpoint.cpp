#include "devices/serial_endpoint.h"

#include <algorithm>

namespace tesmar::sim {

SerialEndpoint::SerialEndpoint(Engine &engine, std::string name, double baud, FrameFormat format)
    : Model(std::move(name)), baud_(baud), format_(format) {
    engine.add_model(this);
}

double SerialEndpoint::bit_cycles() const { return static_cast<double>(engine().sysclk_hz()) / baud_; }

void SerialEndpoint::send(std::string_view bytes, Cycles at) {
    for (char c : bytes) {
        send_char(static_cast<uint8_t>(c), true, at);
        at = 0;
    }
}

void SerialEndpoint::send_char(uint16_t value, bool good_stop, Cycles at) {
    queue_.push_back(Pending{value, good_stop, std::max(at, engine().now())});
    if (!transmitter_.busy()) start_next(engine().now());
    reschedule();
}

Cycles SerialEndpoint::queue_time() const {
    return transmitter_.busy() || queue_.empty() ? kNever : queue_.front().not_before;
}

void SerialEndpoint::start_next(Cycles when) {
    if (queue_.empty() || queue_.front().not_before > when) return;
    Pending p = queue_.front();
    queue_.pop_front();
    if (half_duplex_) receiver_.abort();
    transmitter_.start(p.value, format_, bit_cycles(), when, p.good_stop);
    ++sent_count_;
    if (keep_history_) sent_starts_.push_back(when);
}

void SerialEndpoint::reschedule() {
    schedule(std::min({transmitter_.next_time(), receiver_.next_time(), queue_time()}));
}

void SerialEndpoint::input(bool level, Cycles when) {
    receiver_.configure(format_, bit_cycles());
    // A half-duplex station's receiver ignores the line while its own frame
    // is on it, up to the middle of its last stop bit: from there on, like
    // any UART receiver, it is ready for the next start bit, which may be
    // the answer of a station that turns round quickly.
    bool own_frame = half_duplex_ && transmitter_.busy() &&
                     when < transmitter_.frame_start() + static_cast<Cycles>((format_.bits() - 0.5) * bit_cycles());
    receiver_.set_enabled(!own_frame);
    receiver_.input(level, when);
    reschedule();
}

void SerialEndpoint::on_event(Cycles now) {
    for (;;) {
        Cycles t_tx = transmitter_.next_time(), t_rx = receiver_.next_time(), t_q = queue_time();
        Cycles t = std::min({t_tx, t_rx, t_q});
        if (t > now) break;
        if (t == t_tx) {
            Cycles end = transmitter_.advance(t);
            if (end != kNever) start_next(end);
        } else if (t == t_rx) {
            FrameReceiver::Frame f;
            if (!receiver_.advance(t, &f)) continue;
            const Heard h{f.value, f.framing_error, f.parity_error, f.start, f.end};
            ++heard_count_;
            if (keep_history_) heard_.push_back(h);
            if (f.framing_error || f.parity_error)
                engine().log().add(f.end, name(), "heard " + describe_byte(f.value) +
                                                      (f.framing_error ? " with a framing error" : " with a parity error"));
            chars_.notify(h);
        } else {
            start_next(t);
        }
    }
    reschedule();
}

std::string SerialEndpoint::text() const {
    std::string s;
    for (const Heard &h : heard_)
        if (!h.framing_error && !h.parity_error) s += static_cast<char>(h.value);
    return s;
}

}  // namespace tesmar::sim
