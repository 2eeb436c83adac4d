// A point-to-point serial cable from a UART to whatever is plugged in at its
// far end: every end connected hears the UART's TX, and the UART's RX is the
// AND of their lines (idle high), as ends sharing one line would drive it.
#pragma once

#include <vector>

#include "chip/uart.h"
#include "devices/serial_endpoint.h"
#include "engine/engine.h"
#include "engine/observers.h"

namespace tesmar::sim {

class SerialLink {
public:
    explicit SerialLink(Uart &uart);
    void connect(SerialEndpoint &end);
    void disconnect(SerialEndpoint &end);
    // Fault: line noise holds the line to the board low while on.
    void set_noise(bool on, Cycles when);

private:
    void update(Cycles when);
    struct End {
        SerialEndpoint *end;
        Subscription tx;
    };
    Uart &uart_;
    Subscription uart_tx_;
    std::vector<End> ends_;
    bool to_board_ = true, noise_ = false;
};

}  // namespace tesmar::sim
