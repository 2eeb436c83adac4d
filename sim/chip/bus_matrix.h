// The bus matrix's registers (BMXCON and the RAM and flash partition
// registers at 0xBF882000), as far as the CPU's view of memory depends on
// them: which part of RAM is kernel program space, from which the CPU may
// fetch instructions. At reset all of RAM is kernel data (BMXDKPBA = 0), so
// no instruction can be fetched from RAM until the firmware sets a partition.
#pragma once

#include <cstdint>

#include "engine/engine.h"

namespace tesmar::sim {

class BusMatrix : public Model {
public:
    BusMatrix() : Model("bus matrix") {}
    void attach(Engine &engine);

    // Whether the RAM byte at `offset` (from the start of RAM) lies in the
    // kernel program partition: from BMXDKPBA up to BMXDUDBA (the end of
    // RAM while BMXDUDBA is 0).
    bool kernel_program(uint32_t offset) const;

    void reset() override;
    uint32_t read(uint32_t address, bool peek) override;
    void write(uint32_t address, uint32_t value) override;

private:
    uint32_t bmxcon_ = 0, dkpba_ = 0, dudba_ = 0, dupba_ = 0, pupba_ = 0;
};

}  // namespace tesmar::sim
