// The board's I2C side: the bus, the serial EEPROM and the real-time clock.
// (Being written: see docs/architecture.md.)
#pragma once

#include "chip/chip.h"

namespace tesmar::sim {

class I2cParts {
public:
    I2cParts(Engine &engine, Chip &chip) : engine_(engine), chip_(chip) {}

private:
    Engine &engine_;
    Chip &chip_;
};

}  // namespace tesmar::sim
