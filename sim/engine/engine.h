// The execution engine of the virtual board: virtual time, scheduled model
// events, the CPU's interrupt state, firmware execution contexts, and the
// hook points where firmware running natively charges time and takes
// interrupts.
//
// Time is counted in CPU (SYSCLK) cycles. Firmware runs natively on the host
// and charges cycles at hook points: each register access, each kernel call
// and each firmware function entry. Due model events are processed and due
// interrupts taken at those points, so a thread that polls without calling
// the kernel still sees time pass and interrupts arrive.
//
// One host thread runs everything; firmware threads are coroutines. Given the
// same inputs a run is identical, byte for byte and cycle for cycle.
#pragma once

#include <ucontext.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/event_log.h"
#include "tesmar_host_if.h"

namespace tesmar::sim {

using Cycles = uint64_t;
constexpr Cycles kNever = ~Cycles{0};

class Engine;
class Image;


// A peripheral or device model. Each owns its next event time; the engine
// dispatches the earliest (ties in registration order, so runs repeat).
class Model {
public:
    explicit Model(std::string name) : name_(std::move(name)) {}
    virtual ~Model() = default;
    Model(const Model &) = delete;
    Model &operator=(const Model &) = delete;

    const std::string &name() const { return name_; }
    Cycles next_event() const { return next_event_; }

    // Chip reset (power-on or watchdog). Devices outside the chip may keep state.
    virtual void reset() {}
    // The scheduled event time has come; `now` is that time.
    virtual void on_event(Cycles now) { (void)now; }
    // Register access for addresses mapped to this model. `peek` reads
    // without side effects (used to compute SET/CLR/INV writes).
    virtual uint32_t read(uint32_t address, bool peek);
    virtual void write(uint32_t address, uint32_t value);

protected:
    friend class Engine;
    void schedule(Cycles at);
    void cancel() { schedule(kNever); }
    Engine &engine() const { return *engine_; }

private:
    std::string name_;
    Engine *engine_ = nullptr;
    Cycles next_event_ = kNever;
};

// How the bus treats a register.
enum RegisterFlags : unsigned {
    kPlain = 0,
    kWithSetClrInv = 1,   // companions at +4 (CLR), +8 (SET), +C (INV)
    kReadHasEffect = 2,   // reading changes state or the value follows time
};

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

struct ThreadStats {
    int context = -1;
    std::string name;
    size_t host_stack_size = 0;
    size_t host_stack_used = 0;
    // Instruction-set back end: the thread's stack in chip RAM.
    uint32_t priority = 0;
    size_t stack_size = 0;
    size_t stack_used = 0;     // high-water mark from the kernel's fill pattern
    std::string entry;         // the thread's entry function
};

struct MaskedInterval {
    std::string function;    // innermost firmware function that masked
    Cycles longest = 0;
    uint64_t count = 0;
};

// A CPU that executes the firmware's machine code itself (the instruction-set
// back end), instead of the firmware running natively and charging time at
// hook points. It drives the same models through the engine's register bus.
class CpuBackend {
public:
    virtual ~CpuBackend() = default;
    // Chip reset: the CPU starts again at the reset vector. `power_on` is true
    // for the first boot (RAM holds no earlier contents).
    virtual void reset(bool power_on) = 0;
    // Execute until Engine::cpu_must_return() holds.
    virtual void run() = 0;
    // Per-thread figures for the summary (empty when unknown).
    virtual std::vector<ThreadStats> thread_stats() const { return {}; }
    // The fault that stops the thread whose entry is `entry_name` (see
    // Engine::hang_thread); false when the back end cannot find it.
    virtual bool hang_thread(const std::string &entry_name) {
        (void)entry_name;
        return false;
    }
};

class Engine {
public:
    Engine();
    ~Engine();
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    // ---- set-up ----
    void add_model(Model *model);                       // not owned
    void map_register(uint32_t address, Model *model, unsigned flags);
    void set_image(Image *image) { image_ = image; }
    // Run the firmware on an instruction-set CPU instead of a host image.
    void set_cpu(CpuBackend *cpu) { cpu_ = cpu; }
    CpuBackend *cpu() const { return cpu_; }
    // The interrupt controller's most urgent requested level (0 = none), read at every hook.
    void set_interrupt_source(const int *pending_level) { pending_level_ = pending_level; }
    CpuCosts &costs() { return costs_; }
    EventLog &log() { return log_; }
    // Every register write of the firmware, as written (a CLR/SET/INV
    // companion by its own address), before the model acts on it.
    using WriteObserver = std::function<void(uint32_t address, uint32_t value)>;
    void observe_writes(WriteObserver fn) { write_observers_.push_back(std::move(fn)); }

    // ---- clocks (derived from the configuration words at reset) ----
    void set_clocks(uint64_t sysclk_hz, uint32_t pbclk_divisor);
    uint64_t sysclk_hz() const { return sysclk_hz_; }
    uint32_t pb_divisor() const { return pb_divisor_; }
    Cycles from_ns(uint64_t ns) const;
    double to_seconds(Cycles c) const;

    // ---- running ----
    Cycles now() const { return cycles_; }
    // Start the chip without running it (run_until does so by itself).
    void power_on() {
        if (!powered_) boot();
    }
    // Power on (first call) and run until `until` cycles, handling resets.
    void run_until(Cycles until);
    void run_for(Cycles duration) { run_until(cycles_ + duration); }
    // Run until the predicate holds (checked at every hook and event) or the
    // limit passes; true when the predicate held.
    bool run_until(const std::function<bool()> &predicate, Cycles limit);
    // One-off action at a board time (inputs, faults).
    void at(Cycles when, std::function<void()> action);
    // Chip reset: the firmware restarts from main with fresh statics.
    void request_reset(const std::string &cause);
    uint32_t boots() const { return boots_; }
    const std::vector<std::string> &reset_causes() const { return reset_causes_; }
    // Fault: from `at` on, the thread whose entry is `entry_name` stops
    // making progress (it spins where it is, as if stuck in a loop), until
    // the next reset. Interrupts still come; the kernel may still run more
    // urgent threads.
    void hang_thread(const std::string &entry_name, Cycles at);
    // Register hook for the reset of all chip models.
    void on_chip_reset(std::function<void()> fn) { chip_reset_hooks_.push_back(std::move(fn)); }
    // The board loses power now, and gets it back at board time `back`:
    // the chip stops at once (no firmware, no chip events, its state and RAM
    // lost), devices hear on_power(false), time goes on for what is not
    // powered by the board; at `back` devices hear on_power(true) and the
    // chip starts as from power-on. Called from a scheduled action.
    void power_cut(Cycles back);
    bool powered_down() const { return power_back_ != 0; }
    // The boot under way follows power-up (the first one, or after a power cut).
    bool cold_boot() const { return cold_boot_; }
    void on_power(std::function<void(bool on)> fn) { power_hooks_.push_back(std::move(fn)); }

    // ---- CPU state ----
    uint32_t cpu_status() const { return status_; }

    // ---- statistics ----
    uint64_t hooks() const { return hooks_; }
    uint64_t interrupts_taken() const { return interrupts_; }
    uint64_t skipped_cycles() const { return skipped_; }
    Cycles idle_cycles() const { return idle_; }
    uint64_t unmodelled_accesses() const { return unmodelled_; }
    std::vector<ThreadStats> thread_stats() const;
    std::vector<MaskedInterval> masked_intervals() const;
    std::string symbol_name(const void *address) const;
    bool poll_skipping() const { return poll_skipping_; }
    // True once the CPU waits with nothing scheduled: the board is dead.
    bool stalled() const { return stalled_; }
    void set_poll_skipping(bool on) { poll_skipping_ = on; }

    // Hooks reached through the image's host table (public for the C shims).
    uint32_t hook_reg_read(uint32_t address);
    void hook_reg_write(uint32_t address, uint32_t value);
    void hook_fn_enter(void *fn);
    void hook_fn_exit(void *fn);
    void hook_set_status(uint32_t status);
    void hook_wait();
    int hook_ctx_create(void (*entry)(void *), void *arg, const void *symbol);
    void hook_ctx_switch(int to);
    void hook_kernel_call(int kind);
    void hook_kernel_event(int kind, uint32_t a, uint32_t b, const char *text);

    // ---- for a CPU back end (see CpuBackend) ----
    // Time at which the CPU must stop and call cpu_service(): the next model
    // event or the end of the run.
    Cycles cpu_deadline() const { return deadline_; }
    void cpu_charge(Cycles cycles) { cycles_ += cycles; }
    // Cycles that idle-loop skipping jumped over.
    void cpu_skip(Cycles cycles) {
        cycles_ += cycles;
        skipped_ += cycles;
    }
    // Process the events that have fallen due and check the run's predicate;
    // true when the CPU must return to the host.
    bool cpu_service();
    bool cpu_must_return() const {
        return cycles_ >= stop_at_ || predicate_met_ || !reset_pending_.empty() || stalled_;
    }
    bool cpu_predicate_active() const { return predicate_ != nullptr; }
    // The CPU waits (or spins with nothing to change) until an event: jump
    // time to it and process it. Marks the board stalled when nothing will
    // ever happen again.
    void cpu_idle_to_next_event();
    Cycles next_event_time() {
        if (next_event_dirty_) recompute_next_event();
        return next_event_;
    }
    int pending_level() const { return pending_level_ ? *pending_level_ : 0; }
    void cpu_interrupt_taken() {
        ++interrupts_;
        bump_epoch();
    }
    uint64_t events_processed() const { return events_processed_; }
    // A register access on the bus, without charging time. `has_effect`
    // tells whether the read changed state (so a loop reading it is not idle).
    uint32_t bus_read(uint32_t address, bool *has_effect = nullptr);
    void bus_write(uint32_t address, uint32_t value);


private:
    std::vector<WriteObserver> write_observers_;
    friend class Model;
    struct Context;
    struct Mapping {
        Model *model = nullptr;
        uint32_t base = 0;      // register address (companions map to it)
        uint8_t op = 0;         // 0 plain, 1 CLR, 2 SET, 3 INV
        uint8_t flags = 0;
    };

    void charge(uint32_t cycles);
    void slow_path();
    void process_events();
    void recompute_next_event();
    void update_deadline();
    void take_interrupts();
    void yield_to_host();
    void boot();
    void reset_chip();
    void teardown_contexts();
    [[noreturn]] void hang_here();
    void bump_epoch() { ++epoch_; }
    void poll_detect(uintptr_t key);
    const Mapping *find(uint32_t address) const;
    void report_unmodelled(const char *what, uint32_t address, uint32_t value);
    void note_status_change(uint32_t old_status, uint32_t new_status);

    // time and events
    Cycles cycles_ = 0;
    Cycles next_event_ = kNever;
    Cycles stop_at_ = 0;
    Cycles deadline_ = 0;
    bool next_event_dirty_ = true;
    std::vector<Model *> models_;
    std::multimap<Cycles, std::function<void()>> actions_;
    class ActionModel;
    std::unique_ptr<ActionModel> action_model_;
    uint64_t sysclk_hz_ = 80'000'000;
    uint32_t pb_divisor_ = 2;

    // registers
    std::vector<Mapping> map_;          // indexed by (address - base) / 4
    uint32_t map_base_ = 0;

    // CPU
    uint32_t status_ = 0;
    int irq_depth_ = 0;
    const int *pending_level_ = nullptr;
    CpuCosts costs_;

    CpuBackend *cpu_ = nullptr;

    // contexts
    std::vector<std::unique_ptr<Context>> contexts_;
    int current_ctx_ = -1;              // -1: the host
    ucontext_t host_uc_{};
    Image *image_ = nullptr;
    bool powered_ = false;
    int hung_ctx_ = -1;
    bool stalled_ = false;
    std::string reset_pending_;
    uint32_t boots_ = 0;
    std::vector<std::string> reset_causes_;
    std::vector<std::function<void()>> chip_reset_hooks_;
    std::vector<std::function<void(bool)>> power_hooks_;
    Cycles power_back_ = 0;     // non-zero while the power is off: when it returns
    bool cold_boot_ = true;
    void run_unpowered();
    const std::function<bool()> *predicate_ = nullptr;
    bool predicate_met_ = false;

    // idle-loop detection
    bool poll_skipping_ = true;
    uint64_t epoch_ = 0;
    uint64_t anchor_epoch_ = ~uint64_t{0};
    uintptr_t anchor_key_ = 0;
    Cycles anchor_cycles_ = 0;
    uint64_t anchor_hooks_ = 0;
    uint64_t anchor_events_ = 0;
    uint64_t events_processed_ = 0;
    Cycles anchor_period_ = 0;
    uint64_t poll_signature_ = 0;     // hooks and register values since the last anchor visit
    uint64_t anchor_signature_ = 0;

    // statistics
    uint64_t hooks_ = 0;
    uint64_t interrupts_ = 0;
    uint64_t skipped_ = 0;
    Cycles idle_ = 0;
    uint64_t unmodelled_ = 0;
    Cycles masked_since_ = 0;
    const void *masked_by_ = nullptr;
    std::map<const void *, MaskedInterval> masked_;

    EventLog log_;
};

}  // namespace tesmar::sim
