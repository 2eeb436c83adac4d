// The instruction-set back end: the chip image (a MIPS32r2 ELF) executed
// instruction by instruction on Unicorn's MIPS32 CPU (the 4KEm model, the
// nearest to the PIC32's M4K core), with the chip's memory map and its
// special function registers routed to the same models the native build
// drives. Time is charged per executed instruction (IssCosts).
//
// How it runs, in short (docs/architecture.md has the whole story):
// - A block hook counts each translated block's instructions and charges
//   their cycles; when the count passes the engine's deadline (the next model
//   event) it stops the CPU at the start of the next block, where events are
//   processed and a due interrupt delivered. A block never stops half done,
//   so the CPU is never stopped in a branch delay slot.
// - Unicorn cannot set EPC or Cause, so an interrupt is delivered by a short
//   stub that the emulated CPU runs from memory the chip does not have
//   (kStubBase): the host stores the interrupted PC in a scratch word, sets
//   Status.EXL and points the PC at the stub; the stub moves the word into
//   EPC and jumps to the interrupt vector (EBase + 0x200 with Cause.IV set,
//   EBase + 0x180 without), as the core would.
// - `wait` ends the run: time jumps to the next model event until an
//   interrupt can be taken.
// - A loop that keeps polling unchanged RAM and registers is skipped whole
//   periods at a time, as the native engine does (see IssCpu::loop_visit).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "iss/elf_file.h"

struct uc_struct;

namespace tesmar::sim {

// Cycle costs of the M4K core running from the PIC32MX's memories as the
// firmware leaves them: the start-up changes neither the prefetch cache
// controller (CHECON resets to 7 flash wait states, prefetch off) nor CP0
// Config.K0 (resets to 2, uncached) nor the bus matrix (BMXCON resets with
// one data RAM wait state). Each instruction is then fetched from flash on
// its own.
struct IssCosts {
    uint32_t flash_fetch = 8;        // 1 + CHECON.PFMWS (7): every instruction from program or boot flash
    uint32_t ram_fetch = 2;          // 1 + BMXCON.BMXWSDRM (1): an instruction from RAM
    uint32_t data_access = 1;        // extra per load or store: the RAM wait state
    uint32_t peripheral_access = 2;  // extra per special function register access: PBCLK is SYSCLK / 2
    uint32_t exception_entry = 3;    // pipeline flush and vector fetch start when an interrupt is taken
};

struct IssStats {
    uint64_t instructions = 0;
    uint64_t blocks = 0;
    uint64_t stops = 0;           // runs of the emulated CPU ended by the host
    uint64_t interrupts = 0;
    uint64_t waits = 0;
    uint64_t loops_skipped = 0;   // times idle-loop skipping jumped
    uint64_t skipped_cycles = 0;
};

class IssCpu : public CpuBackend {
public:
    // Memory the chip does not have, where the interrupt stub lives (KSEG1).
    static constexpr uint32_t kStubBase = 0xBE000000u;
    static constexpr uint32_t kResetVector = 0xBFC00000u;

    // Throws std::runtime_error when Unicorn cannot be set up.
    IssCpu(Engine &engine, const ElfFile &elf);
    ~IssCpu() override;
    IssCpu(const IssCpu &) = delete;
    IssCpu &operator=(const IssCpu &) = delete;

    void reset(bool power_on) override;
    void run() override;
    std::vector<ThreadStats> thread_stats() const override;
    bool hang_thread(const std::string &entry_name) override;

    const ElfFile &elf() const { return elf_; }
    IssCosts &costs() { return costs_; }
    const IssStats &stats() const { return stats_; }
    void set_loop_skipping(bool on) { loop_skipping_ = on; }
    // Configuration words as programmed in boot flash (0xFFFFFFFF: erased).
    uint32_t devcfg(int n) const;
    // Host view of chip memory at a virtual or physical address: RAM, program
    // flash or boot flash; nullptr outside them or when `size` does not fit.
    uint8_t *memory(uint32_t address, size_t size);
    const uint8_t *memory(uint32_t address, size_t size) const;
    uint32_t read_word(uint32_t address) const;
    uint32_t pc() const { return pc_; }
    // Set when the CPU stopped on a fault (exception, bad access); "" otherwise.
    const std::string &fault() const { return fault_; }
    // Registers r0..r31 of the stopped CPU (tests).
    uint32_t reg(int n) const;
    uint32_t status() const;

    // Called from Unicorn's hooks.
    void on_block(uint64_t address, uint32_t size);
    uint64_t on_sfr_read(uint64_t offset, unsigned size);
    void on_sfr_write(uint64_t offset, unsigned size, uint64_t value);
    void on_exception(uint32_t intno);

private:
    void open_engine();
    void close_engine();
    bool interrupt_allowed(uint32_t status) const;
    bool try_interrupt();
    void halt(const std::string &why);
    void update_limit();
    uint32_t block_cost(uint32_t address, uint32_t size) const;
    void loop_visit();
    void reanchor(uint32_t address);
    void new_baseline();
    bool spin_here() const;
    void note_halt(uint32_t wait_pc);
    size_t untouched(uint32_t address, uint32_t size) const;

    Engine &engine_;
    const ElfFile &elf_;
    IssCosts costs_;
    IssStats stats_;
    uc_struct *uc_ = nullptr;

    std::vector<uint8_t> ram_, flash_, boot_, stub_;
    uint32_t pc_ = kResetVector;
    Cycles pending_cost_ = 0;     // cycles of the block now running, charged at the next block
    Cycles limit_ = 0;            // the block hook stops the CPU at this time
    bool stop_requested_ = false;
    bool waiting_ = false;
    bool halted_ = false;
    std::string fault_;
    uint32_t exception_ = 0;
    bool exception_seen_ = false;
    uint32_t last_block_ = 0;
    Cycles next_predicate_poll_ = 0;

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

    // The fault that stops a thread: the CPU spins as soon as it is in the
    // code of the thread's entry function with interrupts on (not in a
    // handler), until a reset. Interrupts are still taken.
    uint32_t hang_begin_ = 0, hang_end_ = 0;
    bool spinning_ = false;
    bool halt_noted_ = false;
};

}  // namespace tesmar::sim
