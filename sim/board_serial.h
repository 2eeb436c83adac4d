// The board's serial side: the RS-485 transceiver on port 1 and the far ends
// of both ports. (Being written: see docs/architecture.md.)
#pragma once

#include "chip/chip.h"

namespace tesmar::sim {

class SerialParts {
public:
    SerialParts(Engine &engine, Chip &chip) : engine_(engine), chip_(chip) {}

private:
    Engine &engine_;
    Chip &chip_;
};

}  // namespace tesmar::sim
