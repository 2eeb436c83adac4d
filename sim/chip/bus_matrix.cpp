#include "chip/bus_matrix.h"

#include "chip/memory_map.h"
#include "chip/sfr_map.h"

namespace tesmar::sim {

namespace {
// Reset values (PIC32MX data sheets, "Bus Matrix").
constexpr uint32_t kBmxcon = sfr::BMXCON, kBmxdkpba = sfr::BMXDKPBA, kBmxdudba = sfr::BMXDUDBA,
                   kBmxdupba = sfr::BMXDUPBA, kBmxdrmsz = sfr::BMXDRMSZ, kBmxpupba = sfr::BMXPUPBA,
                   kBmxpfmsz = sfr::BMXPFMSZ, kBmxbootsz = sfr::BMXBOOTSZ;
// BMXCON at reset: bus errors reported for every initiator (BMXERRxx, bits
// 20:16), one RAM wait state (BMXWSDRM, bit 6), arbitration mode 1.
constexpr uint32_t kBmxconReset = 0x001F0041u, kBmxconWritable = 0x001F0047u;
// The RAM partition registers count in 2 KB steps on this family.
constexpr uint32_t kRamPartitionMask = 0x0000F800u, kFlashPartitionMask = 0x000FF800u;
using memory_map::kBootSize, memory_map::kFlashSize, memory_map::kRamSize;
}  // namespace

void BusMatrix::attach(Engine &engine) {
    engine.add_model(this);
    for (uint32_t a : {kBmxcon, kBmxdkpba, kBmxdudba, kBmxdupba, kBmxdrmsz, kBmxpupba, kBmxpfmsz, kBmxbootsz})
        engine.map_register(a, this, kWithSetClrInv);
}

void BusMatrix::reset() {
    bmxcon_ = kBmxconReset;
    dkpba_ = dudba_ = dupba_ = pupba_ = 0;
}

bool BusMatrix::kernel_program(uint32_t offset) const {
    const uint32_t end = dudba_ ? dudba_ : kRamSize;
    return dkpba_ != 0 && offset >= dkpba_ && offset < end;
}

uint32_t BusMatrix::read(uint32_t address, bool) {
    switch (address) {
    case kBmxcon: return bmxcon_;
    case kBmxdkpba: return dkpba_;
    case kBmxdudba: return dudba_;
    case kBmxdupba: return dupba_;
    case kBmxdrmsz: return kRamSize;
    case kBmxpupba: return pupba_;
    case kBmxpfmsz: return kFlashSize;
    case kBmxbootsz: return kBootSize;
    default: return 0;
    }
}

void BusMatrix::write(uint32_t address, uint32_t value) {
    switch (address) {
    case kBmxcon: bmxcon_ = (bmxcon_ & ~kBmxconWritable) | (value & kBmxconWritable); break;
    case kBmxdkpba: dkpba_ = value & kRamPartitionMask; break;
    case kBmxdudba: dudba_ = value & kRamPartitionMask; break;
    case kBmxdupba: dupba_ = value & kRamPartitionMask; break;
    case kBmxpupba: pupba_ = value & kFlashPartitionMask; break;
    default: break;   // the size registers are read-only
    }
}

}  // namespace tesmar::sim
