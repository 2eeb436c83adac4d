// The instruction-set back end: the chip image (a MIPS32r2 ELF) executed
// instruction by instruction on Unicorn's MIPS32 CPU (the 4KEm model, the
// nearest to the PIC32's M4K core), with the chip's memory map and its
// special function registers routed to the same models the native build
// drives. Time is charged per executed instruction (IssCosts).
//
// Unicorn executes instructions; everything around them follows the MIPS32
// release-2 privileged architecture and the PIC32MX data sheet, rule by rule
// (docs/silicon-checklist.md lists each rule with its source and its test):
// - Reset: the registers and bits the architecture leaves undefined (general
//   registers, HI/LO, Status IM/IPL, UM, EXL, IE, Cause.IV, EPC) and RAM at
//   power-on start from a pattern drawn from the reset seed, never zeros.
// - Interrupts: external-controller (EIC) mode only when Config3.VEIC (set,
//   as on the PIC32's M4K), Cause.IV = 1, Status.BEV = 0 and IntCtl.VS != 0;
//   otherwise compatibility mode, where the controller's level shows on the
//   Cause IP lines and Status.IM masks them. Unicorn keeps no interrupt
//   lines and cannot write EPC or Cause, so the back end keeps the CP0 state
//   that decides this itself (CauseShadow): it watches the image's moves to
//   Cause, IntCtl and EBase, and answers the image's reads of Cause.
// - Delivery: an interrupt or exception is entered by a stub the emulated
//   CPU runs from memory the chip does not have (kStubBase, fetch only: a
//   load or store there is a bus error like any unimplemented address): the
//   host puts the vector in k0 and the return address in k1, sets
//   Status.EXL and points the PC at the stub, which writes EPC and jumps.
//   k0 and k1 are the registers the architecture leaves to exception
//   handlers; the chip itself does not change them on entry.
// - Granularity: by default an interrupt is taken at the start of a
//   translated block (fast). In the precise mode (set_precise) it is taken
//   at any instruction boundary, in a branch delay slot with EPC at the
//   branch and Cause.BD set, as the core does.
// - Exceptions (address errors, bus errors, reserved instructions, traps,
//   overflow, system calls, breakpoints) are vectored to EBase + 0x180 (or
//   0xBFC00380 while Status.BEV = 1) through the image's own code; the run
//   goes on. When the image reaches its fault stop the back end reports
//   what the image's fault path recorded.
// - Memory: RAM, program flash, boot flash and the register window; nothing
//   else. No instruction fetch from RAM (the bus matrix's program partitions
//   are not configured: BMXDKPBA and the rest keep their reset values);
//   data reads from flash pay the flash wait states.
// - Debugger stops (set_debug_stops, precise mode only): breakpoints and a
//   single step are checked at instruction boundaries, watched ranges by
//   memory hooks on those ranges alone and in the register window's
//   callbacks; a stop ends the run with Engine::cpu_debug_stop, and the
//   next run resumes at the same boundary as if nothing had happened.
// - Clock: after reset the core runs on the internal 8 MHz FRC oscillator
//   (two-speed start-up) until the primary oscillator has started and the
//   PLL has locked; instructions cost proportionally more until then.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "chip/memory_map.h"
#include "debug/debug_stops.h"
#include "engine/engine.h"
#include "iss/elf_file.h"
#include "iss/iss_profiler.h"

struct uc_struct;

namespace tesmar::sim {

class BusMatrix;
class InterruptController;

// Cycle costs of the M4K core running from the PIC32MX's memories as the
// firmware leaves them: the start-up changes neither the prefetch cache
// controller (CHECON resets to 7 flash wait states, prefetch off) nor CP0
// Config.K0 nor the bus matrix (BMXCON resets with one data RAM wait state).
// Each instruction is then fetched from flash on its own.
struct IssCosts {
    uint32_t flash_fetch = 8;        // 1 + CHECON.PFMWS (7): every instruction from program or boot flash
    uint32_t ram_fetch = 2;          // 1 + BMXCON.BMXWSDRM (1): an instruction from RAM
    uint32_t data_access = 1;        // extra per load or store: the RAM wait state
    uint32_t flash_data_wait = 7;    // a data load from flash waits CHECON.PFMWS cycles instead
    uint32_t peripheral_access = 2;  // extra per special function register access: PBCLK is SYSCLK / 2
    uint32_t exception_entry = 3;    // pipeline flush and vector fetch start when an interrupt is taken
};

struct IssStats {
    uint64_t instructions = 0;
    uint64_t blocks = 0;
    uint64_t stops = 0;           // runs of the emulated CPU ended by the host
    uint64_t interrupts = 0;
    uint64_t exceptions = 0;      // other than interrupts
    uint64_t waits = 0;
    uint64_t loops_skipped = 0;   // times idle-loop skipping jumped
    uint64_t skipped_cycles = 0;
    uint64_t flash_reads = 0;     // data loads from flash
    uint64_t delay_slot_interrupts = 0;
};

// An exception the image took, as the back end entered it.
struct IssException {
    uint32_t code = 0;        // Cause.ExcCode
    uint32_t epc = 0;         // where the image returns (the branch, for a delay slot)
    bool delay_slot = false;  // Cause.BD
    uint32_t address = 0;     // the faulting data or fetch address, where there is one
    Cycles when = 0;
};

class IssCpu : public CpuBackend {
public:
    // Memory the chip does not have, where the entry stubs live (KSEG1).
    static constexpr uint32_t kStubBase = 0xBE000000u;
    static constexpr uint32_t kResetVector = memory_map::kResetVector;

    // Throws std::runtime_error when Unicorn cannot be set up.
    IssCpu(Engine &engine, const ElfFile &elf);
    ~IssCpu() override;
    IssCpu(const IssCpu &) = delete;
    IssCpu &operator=(const IssCpu &) = delete;

    void reset(bool power_on) override;
    void run() override;
    std::vector<ThreadStats> thread_stats() const override;
    // From the profile, when one was started.
    std::vector<CpuLoad> cpu_load() override;
    bool hang_thread(const std::string &entry_name) override;

    // ---- set-up (take effect at the next reset; the first run resets) ----
    // The interrupt controller whose vector number the core uses in
    // external-controller mode with multi-vector interrupts.
    void attach_interrupt_controller(const InterruptController *intc) { intc_ = intc; }
    // The bus matrix whose partition registers decide what RAM holds code.
    void attach_bus_matrix(const BusMatrix *bmx) { bmx_ = bmx; }
    // Interrupts at every instruction boundary (slower), not block starts.
    void set_precise(bool on) { precise_ = on; }
    bool precise() const { return precise_; }
    // The seed of what reset leaves undefined (registers, RAM at power-on).
    void set_reset_seed(uint64_t seed) { reset_seed_ = seed; }
    uint64_t reset_seed() const { return reset_seed_; }
    // Two-speed start-up on the FRC oscillator (on by default).
    void set_oscillator_start(bool on) { oscillator_start_ = on; }
    // Data reads from flash charged their wait states (on by default; off
    // only to measure what the read hooks cost: reads then cost as RAM's).
    void set_flash_read_timing(bool on) { flash_read_timing_ = on; }

    // A debugger's stops (not owned; nullptr: none). Needs the precise mode:
    // a stop falls on any instruction boundary, where interrupts are then
    // decided too, so stopping and resuming changes nothing the board does.
    // Throws std::logic_error without the precise mode.
    void set_debug_stops(DebugStops *stops);
    DebugStops *debug_stops() const { return debug_; }
    // Cycles per call stack, thread and handler from now on (see
    // iss_profiler.h); nothing is tracked until this is called.
    IssProfiler &start_profile();
    IssProfiler *profiler() { return profiler_.get(); }

    const ElfFile &elf() const { return elf_; }
    IssCosts &costs() { return costs_; }
    const IssStats &stats() const { return stats_; }
    void set_loop_skipping(bool on) { loop_skipping_ = on; }
    // Configuration words as programmed in boot flash (0xFFFFFFFF: erased).
    uint32_t devcfg(int n) const;
    // Host view of chip memory at a virtual or physical address: RAM, program
    // flash or boot flash; nullptr outside them or when `size` does not fit.
    // Writing flash through it before the first run patches the image.
    uint8_t *memory(uint32_t address, size_t size);
    const uint8_t *memory(uint32_t address, size_t size) const;
    uint32_t read_word(uint32_t address) const;
    uint32_t pc() const { return pc_; }
    // A debugger's register writes while the CPU is stopped: r1..r31, HI, LO,
    // the PC (where the CPU resumes; it leaves a `wait`).
    void set_reg(int n, uint32_t value);
    void set_pc(uint32_t pc);
    uint32_t hi() const;
    uint32_t lo() const;
    // BadVAddr as the last address error or bus error left it.
    uint32_t bad_vaddr() const { return bad_vaddr_; }
    // Set when the core stopped for good (the image's fault stop, a halt of
    // the kernel, or what the back end cannot run); "" otherwise.
    const std::string &fault() const { return fault_; }
    // The exceptions the image took since the last reset (at most 64 kept).
    const std::vector<IssException> &exceptions() const { return exceptions_; }
    // Board time at which the core left the FRC oscillator for the PLL.
    Cycles clock_switch_time() const { return switch_at_; }
    // Why a requested interrupt is not being taken, or "" (the run logs it).
    std::string interrupt_blocked_reason() const;
    // Registers r0..r31 of the stopped CPU (tests).
    uint32_t reg(int n) const;
    uint32_t status() const;
    // The Cause register as the image reads it.
    uint32_t cause() const;
    bool eic_mode() const { return eic_mode(status()); }

    // ---- position in the run (replay, and reverse execution built on it) ----
    // Instructions the core has executed since the board's first power-on:
    // the count goes on across watchdog resets and power cuts (a replay from
    // power-on reaches the same count at the same point), leaves out the back
    // end's own entry stubs, and counts a stretch the idle-loop skipping
    // jumps over as the instructions it would have executed, so it does not
    // depend on how the run was sliced. An instruction that raises an
    // exception counts.
    uint64_t instructions_executed() const { return stats_.instructions + skipped_instructions_; }
    static constexpr uint64_t kNoInstructionStop = ~uint64_t{0};
    // Stops the core once `n` instructions have executed (once; kNoInstructionStop
    // clears it): in the precise mode at that instruction boundary (or right
    // after a delay slot, which cannot be parted from its branch), otherwise
    // at the first block start at or after it. A run with a predicate on
    // instruction_stop_reached() returns there.
    void stop_at_instruction(uint64_t n) {
        instruction_stop_ = n;
        instruction_stop_reached_ = n != kNoInstructionStop && instructions_executed() >= n;
        if (instruction_stop_reached_) instruction_stop_ = kNoInstructionStop;
    }
    bool instruction_stop_reached() const { return instruction_stop_reached_; }

    // Called from Unicorn's hooks.
    void on_block(uint64_t address, uint32_t size);
    void on_code(uint64_t address);
    void on_cp0_access(uint64_t address);
    uint64_t on_sfr_read(uint64_t offset, unsigned size);
    void on_sfr_write(uint64_t offset, unsigned size, uint64_t value);
    void on_exception(uint32_t intno);
    bool on_bad_access(int type, uint64_t address);
    void on_flash_read();
    void on_watched_access(uint64_t address, int size, bool write);

private:
    struct PendingFault {
        bool valid = false;
        uint32_t code = 0;
        uint32_t address = 0;
        bool fetch = false;
    };

    void open_engine();
    void close_engine();
    void scan_cp0_accesses();
    void seed_reset_state(bool power_on);
    bool eic_mode(uint32_t status) const;
    bool interrupt_allowed(uint32_t status) const;
    bool try_interrupt();
    void enter(uint32_t vector, uint32_t epc, bool write_epc);
    void deliver_interrupt(uint32_t epc, bool delay_slot);
    void take_exception(uint32_t code, uint32_t epc, bool delay_slot, uint32_t address);
    void fault_after_run(int engine_error);
    bool locate_fault(const PendingFault &f, uint32_t *epc, bool *delay_slot) const;
    static bool raises(uint32_t code, uint32_t w, const uint32_t regs[32], uint32_t address);
    void finish_pending_branch(uint32_t branch_pc);
    void halt(const std::string &why);
    void update_limit();
    void charge(Cycles cycles);
    uint32_t fetch_cost(uint32_t address) const;
    uint32_t access_cost(uint32_t word) const;
    uint32_t instruction_cost(uint32_t address) const;
    uint32_t block_cost(uint32_t address, uint32_t size) const;
    void loop_visit();
    void reanchor(uint32_t address);
    void new_baseline();
    bool in_hung_thread(uint32_t pc) const;
    bool hooks_stand_aside();
    void note_halt(uint32_t wait_pc);
    void note_blocked_interrupt();
    size_t untouched(uint32_t address, uint32_t size) const;
    void write_reg(int id, uint32_t value);
    bool debug_boundary(uint32_t pc);
    void sync_watch_hooks();
    void read_registers(uint32_t *regs, int n) const;

    Engine &engine_;
    const ElfFile &elf_;
    const InterruptController *intc_ = nullptr;
    const BusMatrix *bmx_ = nullptr;
    IssCosts costs_;
    IssStats stats_;
    uc_struct *uc_ = nullptr;
    std::unique_ptr<IssProfiler> profiler_;   // only when asked

    std::vector<uint8_t> ram_, flash_, boot_, stub_;
    uint32_t pc_ = kResetVector;
    Cycles pending_cost_ = 0;     // cycles of the block (or instruction) now running, charged at the next
    Cycles limit_ = 0;            // the hooks stop the CPU at this time
    bool stop_requested_ = false;
    uint32_t stop_pc_ = 0;
    bool waiting_ = false;
    bool halted_ = false;
    std::string fault_;
    PendingFault pending_fault_;
    bool absorbing_ = false;      // the host runs a stub of its own: hooks stand aside
    uint32_t last_block_ = 0, last_block_size_ = 0;
    Cycles next_predicate_poll_ = 0;
    std::vector<IssException> exceptions_;
    IssException last_exception_{~0u, 0, false, 0, 0};   // epc: where it was raised

    // a debugger's stops, and the memory hooks on its watched ranges
    DebugStops *debug_ = nullptr;
    std::vector<size_t> watch_hooks_;
    uint64_t watch_generation_ = ~uint64_t{0};
    uint32_t bad_vaddr_ = 0;

    // configuration
    bool precise_ = false;
    uint64_t reset_seed_ = 1;
    bool oscillator_start_ = true;
    bool flash_read_timing_ = true;

    // CP0 state that Unicorn does not keep or let the host write.
    uint32_t cause_ = 0;          // BD, IV, RIPL/IP, ExcCode as the image reads them
    uint32_t intctl_vs_ = 0;
    uint32_t ebase_ = 0x80000000u;
    std::unordered_set<uint32_t> cause_reads_;                   // mfc0 rt, Cause in the image
    std::unordered_map<uint32_t, uint32_t> cp0_writes_;          // mtc0 rt, Cause/IntCtl/EBase: address -> which
    bool cp0_scanned_ = false;
    bool blocked_noted_ = false;
    Cycles blocked_since_ = kNever;

    // precise mode: the instruction stream as the code hook sees it
    uint32_t prev_pc_ = 0;
    bool prev_branch_ = false;
    bool stop_after_slot_ = false;
    uint32_t current_pc_ = 0;
    bool current_in_slot_ = false;

    // Costs of the blocks seen, direct-mapped by address (code in flash does
    // not change while the core runs; cleared at reset).
    struct CostEntry {
        uint32_t address = 0, size = 0, cost = 0;
    };
    static constexpr size_t kCostCache = 4096;
    std::vector<CostEntry> cost_cache_ = std::vector<CostEntry>(kCostCache);

    // two-speed start-up: instructions cost slow_factor_ times more until switch_at_
    Cycles switch_at_ = 0;
    uint32_t slow_factor_ = 1;
    bool early_peripheral_noted_ = false;

    // idle-loop skipping (see loop_visit)
    static constexpr uint32_t kAnchorTimeout = 64;   // blocks
    static constexpr uint32_t kMaxBackoff = 64;      // visits
    bool loop_skipping_ = true;
    uint64_t activity_ = 0;          // bumped by anything that breaks a loop (writes, effects, interrupts)
    uint32_t anchor_ = 0;
    uint32_t since_visit_ = 0;
    uint32_t visits_ = 0;
    uint32_t backoff_ = 1;
    bool have_snapshot_ = false;
    bool ram_snapshot_ = false;
    Cycles snap_cycles_ = 0;
    uint64_t snap_activity_ = 0;
    uint64_t snap_events_ = 0;
    uint32_t snapshot_regs_[35] = {};
    std::vector<uint8_t> snapshot_ram_;

    // stop at an instruction count (stop_at_instruction)
    uint64_t instruction_stop_ = kNoInstructionStop;
    bool instruction_stop_reached_ = false;
    uint64_t skipped_instructions_ = 0;   // what idle-loop skipping jumped over
    uint64_t snap_instructions_ = 0;

    // The fault that stops a thread: the CPU spins as soon as it is in the
    // code of the thread's entry function with interrupts on (not in a
    // handler), until a reset. Interrupts are still taken.
    uint32_t hang_begin_ = 0, hang_end_ = 0;
    bool spinning_ = false;
    bool halt_noted_ = false;
};

}  // namespace tesmar::sim
