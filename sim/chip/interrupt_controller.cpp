#include "chip/interrupt_controller.h"

#include "chip/sfr_map.h"
#include "include/pic32mx340_interrupts.h"

namespace tesmar::sim {

namespace {
constexpr uint32_t kIntcon = sfr::INTCON;
constexpr uint32_t kIntstat = sfr::INTSTAT;
constexpr uint32_t kIfs0 = sfr::IFS0;
constexpr uint32_t kIec0 = sfr::IEC0;
constexpr uint32_t kIpc0 = sfr::IPC0;
// IFSx, IECx and IPCx are 16 bytes apart: register n at x0 + 0x10 * n.
static_assert(sfr::IFS1 == kIfs0 + 0x10 && sfr::IEC1 == kIec0 + 0x10 && sfr::IPC11 == kIpc0 + 0x10 * 11);
constexpr uint32_t kIpcImplemented[] = {sfr::IPC0, sfr::IPC1, sfr::IPC2, sfr::IPC3, sfr::IPC4, sfr::IPC5,
                                        sfr::IPC6, sfr::IPC7, sfr::IPC8, sfr::IPC9, sfr::IPC11};
}  // namespace

InterruptController::InterruptController() : Model("intc") {
    // Vectors this board uses: number, IPC register and IP field position;
    // their flags are the vector's sources.
    vectors_ = {
        {0, 0, 2}, {4, 1, 2}, {8, 2, 2}, {24, 6, 2}, {25, 6, 10}, {32, 8, 2},
    };
    for (Vector &v : vectors_) {
        uint32_t first = 0, count = 0;
        pic32_vector_sources(static_cast<uint32_t>(v.number), &first, &count);
        for (uint32_t f = first; f < first + count; ++f) v.mask[f / 32] |= 1u << (f % 32);
    }
}

void InterruptController::attach(Engine &engine) {
    engine_ = &engine;
    engine.add_model(this);
    engine.map_register(kIntcon, this, kWithSetClrInv);
    engine.map_register(kIntstat, this, kPlain);
    for (int r = 0; r < 2; ++r) {
        engine.map_register(kIfs0 + 0x10u * r, this, kWithSetClrInv);
        engine.map_register(kIec0 + 0x10u * r, this, kWithSetClrInv);
    }
    for (uint32_t a : kIpcImplemented) engine.map_register(a, this, kWithSetClrInv);
    engine.set_interrupt_source(&pending_level_);
}

void InterruptController::reset() {
    ifs_[0] = ifs_[1] = iec_[0] = iec_[1] = 0;
    ipc_.fill(0);
    intcon_ = 0;
    update();
}

bool InterruptController::flag(int f) const { return (ifs_[f / 32] >> (f % 32)) & 1u; }
bool InterruptController::enabled(int f) const { return (iec_[f / 32] >> (f % 32)) & 1u; }

void InterruptController::raise(int f) {
    ifs_[f / 32] |= 1u << (f % 32);
    ++raised_[f];
    update();
}

void InterruptController::update() {
    int best_level = 0, best_sub = -1, best_vector = 0;
    const uint32_t req0 = ifs_[0] & iec_[0], req1 = ifs_[1] & iec_[1];
    if ((req0 | req1) == 0) {   /* the common case: nothing requested */
        pending_level_ = 0;
        pending_vector_ = 0;
        return;
    }
    for (const Vector &v : vectors_) {
        if (!((req0 & v.mask[0]) | (req1 & v.mask[1]))) continue;
        int level = static_cast<int>((ipc_[v.ipc] >> v.shift) & 7u);
        int sub = static_cast<int>((ipc_[v.ipc] >> (v.shift - 2)) & 3u);
        if (level == 0) continue;   // priority 0: the source is disabled
        if (level > best_level || (level == best_level && sub > best_sub)) {
            best_level = level;
            best_sub = sub;
            best_vector = v.number;
        }
    }
    pending_level_ = best_level;
    pending_vector_ = best_vector;
}

uint32_t InterruptController::read(uint32_t a, bool) {
    if (a == kIntcon) return intcon_;
    if (a == kIntstat)
        return pending_level_ ? (static_cast<uint32_t>(pending_level_) << PIC32_INTSTAT_SRIPL_SHIFT) |
                                    static_cast<uint32_t>(pending_vector_)
                              : 0;
    if (a == kIfs0) return ifs_[0];
    if (a == kIfs0 + 0x10) return ifs_[1];
    if (a == kIec0) return iec_[0];
    if (a == kIec0 + 0x10) return iec_[1];
    return ipc_[(a - kIpc0) / 0x10];
}

void InterruptController::write(uint32_t a, uint32_t v) {
    if (a == kIntcon) intcon_ = v & 0x0000171Fu;
    else if (a == kIntstat) return;  // read-only
    else if (a == kIfs0) ifs_[0] = v;
    else if (a == kIfs0 + 0x10) ifs_[1] = v;
    else if (a == kIec0) iec_[0] = v;
    else if (a == kIec0 + 0x10) iec_[1] = v;
    else ipc_[(a - kIpc0) / 0x10] = v & 0x1F1F1F1Fu;
    if (a == kIntcon && (v & (1u << 12)))
        engine_->log().add(engine_->now(), "intc", "multi-vector mode selected (MVEC=1); the kernel expects single-vector");
    update();
}

}  // namespace tesmar::sim
