// Interrupt controller: IFS0/1 flags, IEC0/1 enables, IPC priority fields,
// INTSTAT and INTCON, in single-vector mode (the mode this firmware uses).
//
// A vector is requested when any of its flags is set with its enable. The
// CPU takes the most urgent request: highest priority, then highest
// sub-priority, then the lowest vector number (the chip's natural order).
// INTSTAT reports that vector (VEC<5:0>) and its priority (SRIPL<10:8>).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "engine/engine.h"

namespace tesmar::sim {

// Interrupt flag index: register * 32 + bit, as in IFS0 / IFS1 (the sources
// of each vector: include/pic32mx340_interrupts.h).
enum IrqFlag : int {
    kIrqCoreTimer = 0,
    kIrqT1 = 4,
    kIrqT2 = 8,
    kIrqU1E = 26,
    kIrqU1RX = 27,
    kIrqU1TX = 28,
    kIrqI2C1B = 29,
    kIrqI2C1S = 30,
    kIrqI2C1M = 31,
    kIrqU2E = 32 + 8,
    kIrqU2RX = 32 + 9,
    kIrqU2TX = 32 + 10,
};

class InterruptController : public Model {
public:
    InterruptController();
    void attach(Engine &engine);

    void raise(int flag);               // a peripheral sets its flag
    bool flag(int flag) const;
    bool enabled(int flag) const;
    // Most urgent requested priority level (0 = nothing requested).
    int pending_level() const { return pending_level_; }
    int pending_vector() const { return pending_vector_; }
    uint32_t raised_count(int flag) const { return raised_[flag]; }
    bool multi_vector() const { return (intcon_ & (1u << 12)) != 0; }

    void reset() override;
    uint32_t read(uint32_t address, bool peek) override;
    void write(uint32_t address, uint32_t value) override;

private:
    struct Vector {
        int number;
        int ipc;      // IPC register index
        int shift;    // bit of the IP<2:0> field; IS<1:0> sits 2 bits lower
        uint32_t mask[2] = {0, 0};   // its flags in IFS0 / IFS1
    };
    void update();

    std::vector<Vector> vectors_;
    uint32_t ifs_[2]{}, iec_[2]{};
    std::array<uint32_t, 12> ipc_{};
    uint32_t intcon_ = 0;
    int pending_level_ = 0;
    int pending_vector_ = 0;
    std::array<uint32_t, 64> raised_{};
    Engine *engine_ = nullptr;
};

}  // namespace tesmar::sim
