#include "devices/rs485_transceiver.h"

namespace tesmar::sim {

Rs485Bus::Rs485Bus(Engine &engine, Uart &uart, IoPort &port, int de_pin)
    : engine_(engine), uart_(uart), de_name_(std::string("R") + port.letter() + std::to_string(de_pin)) {
    de_ = port.pin(de_pin);
    uart_tx_ = uart.tx().listen([this](bool level, Cycles when) {
        di_ = level;
        update(when);
    });
    de_pin_ = port.observe([this, de_pin](int pin, bool level, Cycles when) {
        if (pin != de_pin || level == de_) return;
        de_ = level;
        if (keep_history_) de_changes_.push_back(DeChange{when, level});
        engine_.log().add(when, "rs485", level ? "driver on (" + de_name_ + " high)" : "driver off (" + de_name_ + " low)");
        update(when);
    });
}

void Rs485Bus::attach(SerialEndpoint &station) {
    stations_.push_back(&station);
    station_tx_.push_back(station.tx().listen([this](bool, Cycles when) { update(when); }));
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

}  // namespace tesmar::sim
