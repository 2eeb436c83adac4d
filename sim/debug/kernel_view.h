// The kernel's threads as a debugger sees them, read from chip RAM by ELF
// symbol: the thread records (kernel_threads, kernel_thread_count; layout in
// kernel/thread_record.h), which context the CPU runs (port_current), the
// saved context of every other thread (port_saved_sp: a frame on the
// thread's stack, layout in kernel/port_mips32.h), and what a blocked
// thread waits on (the mutex or semaphore whose wait queue holds it).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tesmar::sim {

class IssCpu;
class Engine;

// GDB's MIPS register numbers: r0..r31, then these, then f0..f31, fcsr, fir.
namespace gdb_reg {
constexpr int kStatus = 32, kLo = 33, kHi = 34, kBadVAddr = 35, kCause = 36, kPc = 37;
constexpr int kFirstFp = 38, kFcsr = 70, kFir = 71, kCount = 72;
constexpr int kSp = 29;
}  // namespace gdb_reg

struct KernelThread {
    int id = 0;               // the debugger's thread id (> 0)
    int context = -1;         // the port's context number
    uint32_t record = 0;      // address of the thread record (0: the start-up context)
    std::string name;
    uint32_t priority = 0;
    bool running = false;     // its registers are the CPU's
    std::string extra;        // "<name>, priority <p>, <state>"
};

class KernelView {
public:
    KernelView(const IssCpu &cpu, const Engine &engine);
    // Every thread, in creation order; before the kernel starts (or while
    // the start-up context runs) one thread, "start-up", for the CPU.
    std::vector<KernelThread> threads() const;
    // The thread whose registers the CPU holds.
    int running_id() const;
    // Registers of thread `id` in GDB's numbering; false for no such thread.
    // A thread that is not running: from its saved frame (registers the
    // frame does not keep read 0).
    bool registers(int id, std::array<uint32_t, gdb_reg::kCount> *regs) const;
    // The CPU's own registers.
    std::array<uint32_t, gdb_reg::kCount> cpu_registers() const;
    static constexpr int kStartupId = 17;   // after KERNEL_MAX_THREADS ids

private:
    uint32_t word(uint32_t address) const;
    uint32_t symbol_word(const char *name, uint32_t fallback = 0) const;
    std::string state_text(uint32_t record, uint32_t state, const std::vector<uint32_t> &records) const;
    std::string waited_object(uint32_t record, const std::vector<uint32_t> &records) const;
    std::string interrupt_text() const;

    const IssCpu &cpu_;
    const Engine &engine_;
};

}  // namespace tesmar::sim
