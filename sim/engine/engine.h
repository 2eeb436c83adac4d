// The board core of the virtual board: virtual time, the models' scheduled
// events, the register bus, reset and power, and run control. A CpuBackend
// executes the firmware: natively, the firmware compiled for the host
// charging time at hook points (engine/native_cpu.h), or the chip image
// instruction by instruction (iss/iss_cpu.h). The core never asks which.
//
// Time is counted in CPU (SYSCLK) cycles. Given the same inputs a run is
// identical, byte for byte and cycle for cycle.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "chip/memory_map.h"
#include "engine/event_log.h"
#include "engine/observers.h"

namespace tesmar::sim {

using Cycles = uint64_t;
constexpr Cycles kNever = ~Cycles{0};

class Engine;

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

// Board cycles spent by a thread, an interrupt handler or the start-up, as
// an RTOS's run-time statistics show them (CpuBackend::cpu_load).
struct CpuLoad {
    std::string name;   // the thread's ("idle" included), "interrupt HANDLER", "start-up"
    Cycles cycles = 0;
};

// The name the reports give a kernel thread: "idle" for the first one (the
// kernel creates it first), else its entry function as written in the source.
inline std::string kernel_thread_name(int index, const std::string &entry_function) {
    if (index == 0) return "idle";
    return entry_function.empty() ? "?" : entry_function;
}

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

// What executes the firmware: it drives the models through the engine's
// register bus and passes time with cpu_charge, cpu_skip and
// cpu_idle_to_next_event.
class CpuBackend {
public:
    virtual ~CpuBackend() = default;
    // Chip reset: the CPU starts again at the reset vector. `power_on` is true
    // for the first boot (RAM holds no earlier contents).
    virtual void reset(bool power_on) = 0;
    // Execute until Engine::cpu_must_return() holds.
    virtual void run() = 0;
    // The power is cut: the CPU stops where it is, its state lost.
    virtual void power_off() {}
    // Whether the engine checks a run's predicate at every step of this CPU
    // (every cpu_charge reaches the deadline while one is set); false for a
    // CPU that polls it on its own schedule (cpu_service).
    virtual bool checks_predicate_every_step() const { return false; }
    // Per-thread figures for the summary (empty when unknown).
    virtual std::vector<ThreadStats> thread_stats() const { return {}; }
    // Board cycles per thread and interrupt handler since the board was
    // made, adding up to the board time (empty when not kept).
    virtual std::vector<CpuLoad> cpu_load() { return {}; }
    // The longest stretch each firmware function kept interrupts masked
    // (empty when unknown).
    virtual std::vector<MaskedInterval> masked_intervals() const { return {}; }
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
    // What executes the firmware (not owned).
    void set_cpu(CpuBackend *cpu) {
        cpu_ = cpu;
        predicate_every_step_ = cpu && cpu->checks_predicate_every_step();
    }
    CpuBackend *cpu() const { return cpu_; }
    // The interrupt controller's most urgent requested level (0 = none), read by the CPU at every step.
    void set_interrupt_source(const int *pending_level) { pending_level_ = pending_level; }
    EventLog &log() { return log_; }
    // Every register write of the firmware, as written (a CLR/SET/INV
    // companion by its own address), before the model acts on it.
    [[nodiscard]] Subscription observe_writes(std::function<void(uint32_t address, uint32_t value)> fn) {
        return write_observers_.subscribe(std::move(fn));
    }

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
    // Run until the predicate holds (checked at events and as the CPU runs) or the
    // limit passes; true when the predicate held.
    bool run_until(const std::function<bool()> &predicate, Cycles limit);
    // The same for a predicate that only a CPU's own stop can make true (an
    // instruction count: IssCpu::stop_at_instruction): checked at events
    // and when the CPU stops, never polled as it runs (a poll would cut the
    // idle-loop skipping into short stretches).
    bool run_until_cpu_stop(const std::function<bool()> &predicate, Cycles limit);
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
    // Called at every chip reset, before the models are reset.
    [[nodiscard]] Subscription on_chip_reset(std::function<void()> fn) { return chip_reset_.subscribe(std::move(fn)); }
    // The board loses power now, and gets it back at board time `back`:
    // the chip stops at once (no firmware, no chip events, its state and RAM
    // lost), devices hear on_power(false), time goes on for what is not
    // powered by the board; at `back` devices hear on_power(true) and the
    // chip starts as from power-on. Called from a scheduled action.
    void power_cut(Cycles back);
    bool powered_down() const { return power_back_ != 0; }
    // The boot under way follows power-up (the first one, or after a power cut).
    bool cold_boot() const { return cold_boot_; }
    [[nodiscard]] Subscription on_power(std::function<void(bool on)> fn) { return power_.subscribe(std::move(fn)); }

    // ---- statistics ----
    uint64_t interrupts_taken() const { return interrupts_; }
    uint64_t skipped_cycles() const { return skipped_; }
    Cycles idle_cycles() const { return idle_; }
    uint64_t unmodelled_accesses() const { return unmodelled_; }
    std::vector<ThreadStats> thread_stats() const { return cpu_ ? cpu_->thread_stats() : std::vector<ThreadStats>{}; }
    std::vector<CpuLoad> cpu_load() { return cpu_ ? cpu_->cpu_load() : std::vector<CpuLoad>{}; }
    std::vector<MaskedInterval> masked_intervals() const {
        return cpu_ ? cpu_->masked_intervals() : std::vector<MaskedInterval>{};
    }
    // True once the CPU waits with nothing scheduled: the board is dead.
    bool stalled() const { return stalled_; }

    // ---- for a CPU back end (see CpuBackend) ----
    // Time at which the CPU must stop and call cpu_service(): the next model
    // event or the end of the run (now, while the CPU is to check something
    // at every step).
    Cycles cpu_deadline() const { return deadline_; }
    // The next model event or the end of the run, whichever comes first.
    Cycles cpu_next_stop() { return std::min(next_event_time(), stop_at_); }
    // Keep the deadline at now (true) until released: the CPU checks a
    // condition of its own at every step.
    void cpu_hold_deadline(bool on) {
        hold_deadline_ = on;
        update_deadline();
    }
    void cpu_charge(Cycles cycles) { cycles_ += cycles; }
    // Cycles that idle-loop skipping jumped over.
    void cpu_skip(Cycles cycles) {
        cycles_ += cycles;
        skipped_ += cycles;
    }
    // Process the events that have fallen due and check the run's predicate;
    // true when the CPU must return to the host.
    bool cpu_service() {
        cpu_process_events();
        return cpu_check_predicate();
    }
    // The two halves of cpu_service, for a CPU that takes interrupts between them.
    void cpu_process_events() { process_events(); }
    bool cpu_check_predicate() {
        if (predicate_ && !predicate_met_ && (*predicate_)()) predicate_met_ = true;
        return cpu_must_return();
    }
    bool cpu_must_return() const {
        return cycles_ >= stop_at_ || predicate_met_ || !reset_pending_.empty() || stalled_ || debug_stop_;
    }
    // A debugger's stop (breakpoint, watchpoint, step) at an instruction
    // boundary: the CPU returns and run_until ends early, board time where
    // it is. The next run_until goes on from there.
    void cpu_debug_stop() { debug_stop_ = true; }
    bool debug_stopped() const { return debug_stop_; }
    // The debugger has taken note of the stop (run_until clears it too).
    void clear_debug_stop() { debug_stop_ = false; }
    bool cpu_predicate_active() const { return predicate_ != nullptr; }
    // A predicate the CPU polls as it runs (not one run_until_cpu_stop set).
    bool cpu_predicate_polled() const { return predicate_ != nullptr && predicate_polled_; }
    bool cpu_predicate_met() const { return predicate_met_; }
    // A reset is requested: the firmware must leave at once.
    bool reset_pending() const { return !reset_pending_.empty(); }
    // The one way time passes with nothing executing (the CPU waits, spins
    // with nothing to change, or has no power): jump to the next model event,
    // never past the end of the run nor the power's return, process what
    // falls due and check the run's predicate. Marks the board stalled when
    // nothing will ever happen again.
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
    // Counts whatever may change what firmware reads (register writes, reads
    // with an effect, interrupts, scheduled actions, the host between runs):
    // a loop that saw no change in it may be waiting.
    uint64_t epoch() const { return epoch_; }
    void bump_epoch() { ++epoch_; }
    // A register access on the bus, without charging time. `has_effect`
    // tells whether the read changed state (so a loop reading it is not idle).
    uint32_t bus_read(uint32_t address, bool *has_effect = nullptr);
    void bus_write(uint32_t address, uint32_t value);
    // What a register holds, read as a debugger reads it: the model's peek,
    // no side effect (a receive FIFO keeps its byte). `mapped`: whether a
    // model answers there (a companion SET/CLR/INV reads 0).
    uint32_t bus_peek(uint32_t address, bool *mapped = nullptr) const;
    // Whether a model answers at `address`.
    bool is_mapped(uint32_t address) const { return find(address) != nullptr; }

private:
    friend class Model;
    struct Mapping {
        Model *model = nullptr;
        uint32_t base = 0;      // register address (companions map to it)
        uint8_t op = 0;         // 0 plain, 1 CLR, 2 SET, 3 INV
        uint8_t flags = 0;
    };

    void process_events();
    void recompute_next_event();
    void update_deadline();
    void boot();
    void reset_chip();
    void run_unpowered();
    // The special function registers as the firmware addresses them (KSEG1),
    // up to the last peripheral block the chip has (the ports, at 0xBF886xxx).
    static constexpr uint32_t kMapBase = memory_map::kSfrVirt;
    static constexpr uint32_t kMapEnd = kMapBase + 0x90000u;
    const Mapping *find(uint32_t address) const {
        if (address < kMapBase || address >= kMapEnd || (address & 3)) return nullptr;
        const Mapping &m = map_[(address - kMapBase) / 4];
        return m.model ? &m : nullptr;
    }
    void report_unmodelled(const char *what, uint32_t address, uint32_t value);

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
    std::vector<Mapping> map_;          // indexed by (address - kMapBase) / 4

    // CPU
    const int *pending_level_ = nullptr;
    CpuBackend *cpu_ = nullptr;
    bool predicate_every_step_ = false;   // what cpu_ says, asked once
    bool hold_deadline_ = false;

    // reset, power and run control
    bool powered_ = false;
    bool stalled_ = false;
    std::string reset_pending_;
    uint32_t boots_ = 0;
    std::vector<std::string> reset_causes_;
    ObserverList<> chip_reset_;
    ObserverList<bool> power_;
    ObserverList<uint32_t, uint32_t> write_observers_;
    Cycles power_back_ = 0;     // non-zero while the power is off: when it returns
    bool cold_boot_ = true;
    const std::function<bool()> *predicate_ = nullptr;
    bool predicate_polled_ = true;
    bool predicate_met_ = false;
    bool debug_stop_ = false;
    uint64_t epoch_ = 0;
    uint64_t events_processed_ = 0;

    // statistics
    uint64_t interrupts_ = 0;
    uint64_t skipped_ = 0;
    Cycles idle_ = 0;
    uint64_t unmodelled_ = 0;

    EventLog log_;
};

}  // namespace tesmar::sim
