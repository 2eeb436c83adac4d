#include "board_serial.h"

#include <algorithm>
#include <stdexcept>

namespace tesmar::sim {

// ---------------------------------------------------------------- far ends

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
            for (auto &fn : on_char_) fn(h);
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

// ---------------------------------------------------------------- port 1: RS-485

Rs485Bus::Rs485Bus(Engine &engine, Uart &uart, IoPort &port, int de_pin) : engine_(engine), uart_(uart) {
    de_ = port.pin(de_pin);
    uart.tx().listen([this](bool level, Cycles when) {
        di_ = level;
        update(when);
    });
    port.observe([this, de_pin](int pin, bool level, Cycles when) {
        if (pin != de_pin || level == de_) return;
        de_ = level;
        if (keep_history_) de_changes_.push_back(DeChange{when, level});
        engine_.log().add(when, "rs485", level ? "driver on (RF1 high)" : "driver off (RF1 low)");
        update(when);
    });
}

void Rs485Bus::attach(SerialEndpoint &station) {
    stations_.push_back(&station);
    station.tx().listen([this](bool, Cycles when) { update(when); });
}

void Rs485Bus::set_echo_missing(bool missing) {
    echo_missing_ = missing;
    engine_.log().add(engine_.now(), "rs485", missing ? "fault: no echo while driving" : "echo restored");
    update(engine_.now());
}

void Rs485Bus::set_noise(bool on, Cycles when) {
    noise_ = on;
    update(when);
}

void Rs485Bus::update(Cycles when) {
    bool stations = true;
    for (SerialEndpoint *s : stations_) stations = stations && s->tx().level();
    bool bus = !noise_ && (de_ ? di_ : stations);
    if (bus != bus_) {
        bus_ = bus;
        for (SerialEndpoint *s : stations_) s->input(bus, when);
    }
    // The receiver is never switched off (/RE tied low): it returns the bus,
    // the board's own transmission included, unless it is faulty.
    bool ro = (de_ && echo_missing_) || bus;
    if (ro != ro_) {
        ro_ = ro;
        uart_.rx_input(ro, when);
    }
}

// ---------------------------------------------------------------- port 2

SerialLink::SerialLink(Uart &uart) : uart_(uart) {
    uart.tx().listen([this](bool level, Cycles when) {
        for (SerialEndpoint *e : ends_) e->input(level, when);
    });
}

void SerialLink::connect(SerialEndpoint &end) {
    if (std::find(ends_.begin(), ends_.end(), &end) != ends_.end()) return;
    ends_.push_back(&end);
    end.tx().listen([this, &end](bool, Cycles when) {
        if (std::find(ends_.begin(), ends_.end(), &end) != ends_.end()) update(when);
    });
}

void SerialLink::disconnect(SerialEndpoint &end) { ends_.erase(std::remove(ends_.begin(), ends_.end(), &end), ends_.end()); }

void SerialLink::set_noise(bool on, Cycles when) {
    noise_ = on;
    update(when);
}

void SerialLink::update(Cycles when) {
    bool level = !noise_;
    for (SerialEndpoint *e : ends_) level = level && e->tx().level();
    if (level == to_board_) return;
    to_board_ = level;
    uart_.rx_input(level, when);
}

// ---------------------------------------------------------------- the parts

SerialParts::SerialParts(Engine &engine, Chip &chip)
    : rs485(engine, chip.uart1, chip.portf, 1),
      station(engine, "station", kPort1Baud),
      port2(chip.uart2),
      console(engine, "console", kPort2Baud),
      engine_(engine),
      uart1_(chip.uart1),
      uart2_(chip.uart2) {
    station.set_half_duplex(true);
    rs485.attach(station);
    port2.connect(console);
}

bool SerialParts::board_receives(int port) const {
    const Uart &uart = port == 1 ? uart1_ : uart2_;
    return uart.on() && (uart.status() & Uart::kUrxen);
}

SerialEndpoint &SerialParts::far_end(int port) {
    if (port == 1) return station;
    if (port == 2) return console;
    throw std::invalid_argument("the board has serial ports 1 and 2, not " + std::to_string(port));
}

void SerialParts::noise(int port, Cycles at, Cycles duration) {
    if (port != 1 && port != 2) throw std::invalid_argument("the board has serial ports 1 and 2, not " + std::to_string(port));
    auto set = [this, port](bool on, Cycles when) {
        if (port == 1) rs485.set_noise(on, when);
        else port2.set_noise(on, when);
    };
    engine_.at(at, [set, at] { set(true, at); });
    engine_.at(at + duration, [set, at, duration] { set(false, at + duration); });
    engine_.log().add(engine_.now(), "fault", "line noise on port " + std::to_string(port) + " scheduled");
}

}  // namespace tesmar::sim
