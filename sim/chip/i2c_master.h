// I2C1 model. (Being written: see docs/architecture.md.)
#pragma once

#include "chip/interrupt_controller.h"
#include "chip/io_port.h"

namespace tesmar::sim {

class I2cMaster : public Model {
public:
    I2cMaster(uint32_t base, InterruptController &intc, IoPort &portg)
        : Model("i2c1"), base_(base), intc_(intc), portg_(portg) {}
    void attach(Engine &engine) { engine.add_model(this); }

private:
    uint32_t base_;
    InterruptController &intc_;
    IoPort &portg_;
};

}  // namespace tesmar::sim
