// UART1 / UART2 model. (Being written: see docs/architecture.md.)
#pragma once

#include "chip/interrupt_controller.h"

namespace tesmar::sim {

class Uart : public Model {
public:
    // irq_error: the UxE flag; UxRX and UxTX follow it (flag + 1, flag + 2).
    Uart(std::string name, uint32_t base, int irq_error, InterruptController &intc)
        : Model(std::move(name)), base_(base), irq_error_(irq_error), intc_(intc) {}
    void attach(Engine &engine) { engine.add_model(this); }

private:
    uint32_t base_;
    int irq_error_;
    InterruptController &intc_;
};

}  // namespace tesmar::sim
