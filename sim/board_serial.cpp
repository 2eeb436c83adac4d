#include "board_serial.h"

#include <stdexcept>

namespace tesmar::sim {

SerialParts::SerialParts(Engine &engine, Chip &chip)
    : rs485(engine, chip.uart1, chip.portf, kRs485DePin),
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
