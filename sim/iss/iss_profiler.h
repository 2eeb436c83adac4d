// Where the chip image spends its board time: cycles per call stack, and per
// kernel thread and interrupt handler (the run-time statistics an RTOS
// shows). Made only when asked (IssCpu::start_profile); the back end then
// tells it of every block that runs, every interrupt or exception taken,
// and every wait, and costs nothing more otherwise.
//
// Call stacks are kept on a shadow stack per kernel thread: a call (jal,
// jalr, bal and the other linking branches) pushes its return address, a
// return (jr ra) pops to it, and the function on top is the one the block
// lies in (so a tail call shows the function that runs). The thread is the
// kernel's current thread (`current` in platform/kernel/kernel.cpp), read
// whenever an eret leaves the last interrupt (every switch between threads
// resumes its thread with eret); before the kernel runs its first thread the
// code is the start-up's. An interrupt pushes a level of its own, and its
// eret pops it; the level is named after the handler the kernel's dispatcher
// (kernel_interrupt_entry) calls, and what it spent before that call moves
// there too ("interrupt" alone where no such call comes).
//
// Time is attributed by board time: whenever the running stack changes,
// the board cycles since the last change go to the stack that ran, so what
// the back end charges in between (instructions, wait states, register
// accesses, loops skipped, the FRC start-up) all lands somewhere and the
// counts add up to the board time since the profile started. Cycles in
// `wait` go to a "wait" frame on top of the stack that waits (the idle
// thread's), those of a stopped core to a "halted" frame.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/engine.h"
#include "iss/elf_file.h"

namespace tesmar::sim {

class IssCpu;

class IssProfiler {
public:
    IssProfiler(const Engine &engine, const IssCpu &cpu, const ElfFile &elf);

    // ---- from the back end ----
    void on_reset();
    // A block at `address` of `size` bytes starts running.
    void on_block(uint32_t address, uint32_t size);
    // An interrupt or an exception is taken; `epc` is where the code goes
    // on afterwards.
    void on_interrupt(uint32_t epc);
    void on_exception(uint32_t epc, const char *name);
    // The core waits for an interrupt, or has stopped for good.
    void on_wait();
    void on_halt();

    // ---- results (attributing the time up to now first) ----
    // Collapsed stacks: "root;frame;frame cycles" a line, roots as Load names.
    std::string collapsed();
    // Board cycles per root (thread, "interrupt HANDLER", "start-up"), in
    // order of first appearance: the load table.
    std::vector<CpuLoad> load();
    // Board cycles the profile covers (since it started).
    Cycles total();

private:
    struct Frame {
        uint32_t return_address;
        uint32_t node;   // the call tree node of the caller's stack
    };
    struct Stack {
        uint32_t root = 0;   // node of the root name
        std::vector<Frame> frames;
        // An interrupt level whose handler is not known yet, and what it
        // has spent so far (node, cycles), to be moved under the right root.
        bool unnamed = false;
        std::vector<std::pair<uint32_t, Cycles>> spent;
    };
    struct Node {
        uint32_t parent = 0;
        uint32_t name = 0;
        Cycles cycles = 0;
    };

    void attribute();
    void enter_node(uint32_t node);
    uint32_t child(uint32_t parent, uint32_t name);
    uint32_t name_id(const std::string &name);
    uint32_t function_at(uint32_t address);
    Stack &active();
    uint32_t base(const Stack &s) const { return s.frames.empty() ? s.root : s.frames.back().node; }
    void follow_block_end(uint32_t destination);
    void resume_thread();
    void name_interrupt(Stack &level, uint32_t handler);
    uint32_t same_path(uint32_t node, uint32_t old_root, uint32_t new_root);
    uint32_t path_root(uint32_t node) const;

    const Engine &engine_;
    const IssCpu &cpu_;
    const ElfFile &elf_;

    // The call tree: node 0 is above the roots.
    std::vector<Node> nodes_;
    std::unordered_map<uint64_t, uint32_t> children_;   // parent << 32 | name -> node
    std::vector<std::string> names_;
    std::unordered_map<std::string, uint32_t> name_ids_;
    // Function (name id) of each block seen, direct-mapped by address.
    struct FunctionEntry {
        uint32_t address = 1, name = 0;
    };
    static constexpr size_t kFunctionCache = 4096;
    std::vector<FunctionEntry> function_cache_ = std::vector<FunctionEntry>(kFunctionCache);

    std::unordered_map<uint32_t, Stack> threads_;   // by thread record address; 0: the start-up
    uint32_t thread_ = 0;
    std::vector<Stack> interrupts_;                 // nested levels, innermost last
    uint32_t current_node_ = 0;
    Cycles started_ = 0, last_ = 0;
    uint32_t block_ = 0, block_size_ = 0;           // the block running now (size 0: none)

    // What the kernel keeps in RAM (0: not in this image).
    uint32_t current_thread_var_ = 0, threads_var_ = 0, thread_count_var_ = 0;
    uint32_t dispatcher_ = 0, dispatcher_end_ = 0;   // the kernel's function that calls the handlers
};

}  // namespace tesmar::sim
