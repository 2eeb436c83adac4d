// The native back end: the firmware compiled for the host (a host image, see
// image.h) runs as host code on this board's own copy of the image, and
// charges time at hook points: each register access, each kernel call and
// each firmware function entry and exit. Due model events are processed and
// due interrupts taken at those points, so a thread that polls without
// calling the kernel still sees time pass and interrupts arrive.
//
// Firmware threads are coroutines (ucontext) on host stacks; the host (the
// engine's run loop) is resumed when the CPU must return.
#pragma once

#include <ucontext.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/image.h"
#include "tesmar_host_if.h"

namespace tesmar::sim {

// What the native build charges at each hook point, in CPU cycles: the chip's
// cost of the code around the hook, fitted to the instruction-set back end's
// run of the chip image (flash fetches with the reset wait states, about 9
// cycles an instruction; see docs/architecture.md, "Timing: native against
// instruction-set"). The code between hooks is charged through them.
struct CpuCosts {
    uint32_t function_entry = 120;
    uint32_t function_exit = 30;
    uint32_t register_access = 27;
    uint32_t kernel_call = 400;
    uint32_t kernel_pure = 60;
    uint32_t interrupt_entry = 800;   // frame of 32 registers, INTSTAT, dispatch
    uint32_t interrupt_exit = 520;
    uint32_t context_switch = 700;
};

class NativeCpu : public CpuBackend {
public:
    // Loads a copy of the host image at `path` for this board; throws
    // std::runtime_error when it cannot.
    NativeCpu(Engine &engine, const std::string &path);
    ~NativeCpu() override;
    NativeCpu(const NativeCpu &) = delete;
    NativeCpu &operator=(const NativeCpu &) = delete;

    void reset(bool power_on) override;
    void run() override;
    void power_off() override { teardown_contexts(); }
    bool checks_predicate_every_step() const override { return true; }
    std::vector<ThreadStats> thread_stats() const override;
    std::vector<MaskedInterval> masked_intervals() const override;
    // Kept at every context switch and interrupt (see load_switch).
    std::vector<CpuLoad> cpu_load() override;
    bool hang_thread(const std::string &entry_name) override;

    Image &image() { return *image_; }
    CpuCosts &costs() { return costs_; }
    // The CPU status word (TESMAR_STATUS_*) of the running context.
    uint32_t status() const { return status_; }
    uint64_t hooks() const { return hooks_; }
    // Idle-loop skipping (on by default; see poll_detect).
    void set_poll_skipping(bool on) { poll_skipping_ = on; }
    bool poll_skipping() const { return poll_skipping_; }

    // Reached through the image's host table.
    uint32_t hook_reg_read(uint32_t address);
    void hook_reg_write(uint32_t address, uint32_t value);
    void hook_fn_enter(void *fn);
    void hook_fn_exit();
    void hook_set_status(uint32_t status);
    void hook_wait();
    int hook_ctx_create(void (*entry)(void *), void *arg, const void *symbol);
    void hook_ctx_switch(int to);
    void hook_kernel_call(int kind);
    void hook_kernel_event(int kind, uint32_t a, uint32_t b, const char *text);

private:
    struct Context;

    void charge(uint32_t cycles) {
        engine_.cpu_charge(cycles);
        ++hooks_;
        if (engine_.now() >= engine_.cpu_deadline()) slow_path();
    }
    void slow_path();
    // The common cases (nothing requested; in a handler) stay in the hook.
    void take_interrupts() {
        if (engine_.pending_level() != 0) take_requested_interrupts();
    }
    void take_requested_interrupts();
    void yield_to_host();
    [[noreturn]] void hang_here();
    void teardown_contexts();
    // Most hooks are neither the anchor nor a reason to move it: decided here.
    void poll_detect(uintptr_t key) {
        if (!poll_skipping_ || irq_depth_ != 0) return;
        if (key == anchor_key_ || anchor_epoch_ != engine_.epoch() || hooks_ - anchor_hooks_ > 64)
            watch_for_idle_loop(key);
    }
    void watch_for_idle_loop(uintptr_t key);
    void note_status_change(uint32_t old_status, uint32_t new_status);
    // The CPU load: board time since the last change goes to the row that
    // ran (a thread's, a handler's); kUnnamed: the handler of the innermost
    // interrupt is not known yet (its first instrumented function names it).
    static constexpr int kUnnamed = -1;
    void load_switch(int row);
    int load_row(const std::string &name);
    void name_interrupt_load(const void *handler);

    Engine &engine_;
    Image::Lease image_;
    tesmar_host_if host_table_{};
    CpuCosts costs_;

    // CPU
    uint32_t status_ = 0;
    int irq_depth_ = 0;

    // contexts
    std::vector<std::unique_ptr<Context>> contexts_;
    int current_ctx_ = -1;              // -1: the host
    ucontext_t host_uc_{};
    int hung_ctx_ = -1;

    // idle-loop detection
    bool poll_skipping_ = true;
    uint64_t anchor_epoch_ = ~uint64_t{0};
    uintptr_t anchor_key_ = 0;
    Cycles anchor_cycles_ = 0;
    uint64_t anchor_hooks_ = 0;
    uint64_t anchor_events_ = 0;
    Cycles anchor_period_ = 0;
    uint64_t poll_signature_ = 0;     // hooks and register values since the last anchor visit
    uint64_t anchor_signature_ = 0;

    // statistics
    uint64_t hooks_ = 0;
    Cycles masked_since_ = 0;
    const void *masked_by_ = nullptr;
    std::map<const void *, MaskedInterval> masked_;
    std::vector<CpuLoad> load_;
    std::map<std::string, int> load_rows_;
    std::map<const void *, int> handler_rows_;   // handler -> its row (names are looked up once)
    int load_row_ = 0;
    Cycles load_since_ = 0;
    struct InterruptLoad {
        int resume_row;        // the interrupted code's row
        Cycles unnamed = 0;    // spent before its handler was known
    };
    std::vector<InterruptLoad> interrupt_load_;
};

}  // namespace tesmar::sim
