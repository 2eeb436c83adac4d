#include "devices/serial_link.h"

#include <algorithm>

namespace tesmar::sim {

SerialLink::SerialLink(Uart &uart) : uart_(uart) {
    uart_tx_ = uart.tx().listen([this](bool level, Cycles when) {
        for (End &e : ends_) e.end->input(level, when);
    });
}

void SerialLink::connect(SerialEndpoint &end) {
    if (std::any_of(ends_.begin(), ends_.end(), [&end](const End &e) { return e.end == &end; })) return;
    ends_.push_back(End{&end, end.tx().listen([this](bool, Cycles when) { update(when); })});
}

void SerialLink::disconnect(SerialEndpoint &end) {
    std::erase_if(ends_, [&end](const End &e) { return e.end == &end; });
}

void SerialLink::set_noise(bool on, Cycles when) {
    noise_ = on;
    update(when);
}

void SerialLink::update(Cycles when) {
    bool level = !noise_;
    for (const End &e : ends_) level = level && e.end->tx().level();
    if (level == to_board_) return;
    to_board_ = level;
    uart_.rx_input(level, when);
}

}  // namespace tesmar::sim
