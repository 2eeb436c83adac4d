#include "iss/iss_profiler.h"

#include <algorithm>
#include <cstdio>

#include "iss/iss_cpu.h"
#include "iss/mips_decode.h"
#include "kernel/thread_record.h"

namespace tesmar::sim {

namespace {

// What the kernel keeps in RAM by symbol (platform/kernel/kernel.cpp): the
// running thread's record ((anonymous namespace)::current) and the records
// in creation order; and the function that calls the handler recorded for
// an interrupt's vector.
constexpr const char *kCurrentThread = KERNEL_SYMBOL_CURRENT;
constexpr const char *kDispatcher = KERNEL_SYMBOL_INTERRUPT_ENTRY;
constexpr const char *kInterrupt = "interrupt";

constexpr const char *kStartUp = "start-up";
// Deeper than any stack the chip's RAM can hold: code that never returns
// the usual way (a longjmp) cannot make a shadow stack grow for ever.
constexpr size_t kMaxFrames = 1024;

std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

}  // namespace

IssProfiler::IssProfiler(const Engine &engine, const IssCpu &cpu, const ElfFile &elf)
    : engine_(engine), cpu_(cpu), elf_(elf) {
    nodes_.push_back(Node{});
    names_.emplace_back();
    if (const ElfFile::Symbol *s = elf.symbol(kCurrentThread)) current_thread_var_ = s->value;
    if (const ElfFile::Symbol *s = elf.symbol(KERNEL_SYMBOL_THREADS)) threads_var_ = s->value;
    if (const ElfFile::Symbol *s = elf.symbol(KERNEL_SYMBOL_THREAD_COUNT)) thread_count_var_ = s->value;
    if (const ElfFile::Symbol *s = elf.function(kDispatcher)) {
        dispatcher_ = s->value;
        dispatcher_end_ = s->value + s->size;
    }
    started_ = last_ = engine_.now();
    on_reset();
}

uint32_t IssProfiler::name_id(const std::string &name) {
    auto [it, added] = name_ids_.emplace(name, static_cast<uint32_t>(names_.size()));
    if (added) names_.push_back(name);
    return it->second;
}

uint32_t IssProfiler::child(uint32_t parent, uint32_t name) {
    const uint64_t key = (uint64_t{parent} << 32) | name;
    auto [it, added] = children_.emplace(key, static_cast<uint32_t>(nodes_.size()));
    if (added) nodes_.push_back(Node{parent, name, 0});
    return it->second;
}

// The function a block lies in: its name as written in the source, or its
// address when no symbol covers it.
uint32_t IssProfiler::function_at(uint32_t address) {
    FunctionEntry &e = function_cache_[(address >> 2) & (kFunctionCache - 1)];
    if (e.address != address) {
        std::string symbol = elf_.symbol_at(address);
        e = {address, name_id(symbol.empty() ? hex(address) : source_name(symbol))};
    }
    return e.name;
}

void IssProfiler::attribute() {
    const Cycles now = engine_.now();
    nodes_[current_node_].cycles += now - last_;
    if (!interrupts_.empty() && interrupts_.back().unnamed && now != last_)
        interrupts_.back().spent.emplace_back(current_node_, now - last_);
    last_ = now;
}

// The node with the same frames as `node` (a node under `old_root`) under `new_root`.
uint32_t IssProfiler::same_path(uint32_t node, uint32_t old_root, uint32_t new_root) {
    if (node == old_root) return new_root;
    return child(same_path(nodes_[node].parent, old_root, new_root), nodes_[node].name);
}

// The dispatcher calls the level's handler: the level, and what it spent
// before, go under "interrupt HANDLER".
void IssProfiler::name_interrupt(Stack &level, uint32_t handler) {
    attribute();
    const uint32_t old_root = level.root;
    const uint32_t new_root = child(0, name_id(std::string(kInterrupt) + " " + names_[function_at(handler)]));
    for (const auto &[node, cycles] : level.spent) {
        if (path_root(node) != old_root) continue;   // (never: what the level ran is under its root)
        nodes_[node].cycles -= cycles;
        nodes_[same_path(node, old_root, new_root)].cycles += cycles;
    }
    for (Frame &f : level.frames) f.node = same_path(f.node, old_root, new_root);
    current_node_ = same_path(current_node_, old_root, new_root);
    level.root = new_root;
    level.unnamed = false;
    level.spent.clear();
}

void IssProfiler::enter_node(uint32_t node) {
    if (node == current_node_) return;
    attribute();
    current_node_ = node;
}

IssProfiler::Stack &IssProfiler::active() {
    if (!interrupts_.empty()) return interrupts_.back();
    auto [it, added] = threads_.try_emplace(thread_);
    if (added) {
        std::string name = kStartUp;
        if (thread_ != 0 && threads_var_) {
            const int n = std::min<int>(static_cast<int>(cpu_.read_word(thread_count_var_)), KERNEL_MAX_THREADS);
            for (int i = 0; i < n; ++i)
                if (cpu_.read_word(threads_var_ + 4u * static_cast<uint32_t>(i)) == thread_)
                    name = kernel_thread_name(
                        i, source_name(elf_.symbol_at(cpu_.read_word(thread_ + THREAD_RECORD_ENTRY))));
        }
        it->second.root = child(0, name_id(name));
    }
    return it->second;
}

void IssProfiler::on_reset() {
    // Whatever ran until the reset keeps its time; the new boot starts afresh.
    attribute();
    threads_.clear();
    interrupts_.clear();
    thread_ = 0;
    block_size_ = 0;
    current_node_ = active().root;
}

// The thread an eret leaving the last interrupt resumes: the kernel's
// current thread once it has one of its records there (before, the
// start-up's code, whose RAM may still hold anything).
void IssProfiler::resume_thread() {
    thread_ = 0;
    if (!current_thread_var_ || !threads_var_) return;
    const uint32_t record = cpu_.read_word(current_thread_var_);
    const int n = std::min<int>(static_cast<int>(cpu_.read_word(thread_count_var_)), KERNEL_MAX_THREADS);
    for (int i = 0; i < n && record != 0; ++i)
        if (cpu_.read_word(threads_var_ + 4u * static_cast<uint32_t>(i)) == record) thread_ = record;
}

// How the block that ran last ended, now that the code goes on at
// `destination`: a call, a return, or an eret.
void IssProfiler::follow_block_end(uint32_t destination) {
    if (block_size_ == 0) return;
    const uint32_t end = block_ + block_size_;
    block_size_ = 0;
    // Going on inside the block: it was cut short (an instruction the back
    // end answers and skips, an exception) before its end ran.
    if (destination > block_ && destination < end) return;
    const uint32_t last = cpu_.read_word(end - 4);
    if (last == mips::kEret) {
        attribute();   // the level's last stretch is its own
        if (!interrupts_.empty()) interrupts_.pop_back();
        if (interrupts_.empty()) resume_thread();
        // A thread that gave the processor away resumes by returning from
        // the switch it called.
        Stack &s = active();
        if (!s.frames.empty() && s.frames.back().return_address == destination) s.frames.pop_back();
        return;
    }
    if (end - block_ < 8) return;
    const uint32_t branch_pc = end - 8, branch = cpu_.read_word(branch_pc);
    if (mips::is_call(branch)) {
        // Taken, and not a block that stopped early (a skipped instruction,
        // an exception) before its branch ran.
        uint32_t target = 0;
        const bool taken = mips::static_call_target(branch, branch_pc, &target)
                               ? destination == target && destination != end
                               : destination != end && (destination < block_ || destination >= end);
        Stack &s = active();
        if (taken && s.frames.size() < kMaxFrames) s.frames.push_back(Frame{end, current_node_});
        if (taken && s.unnamed && branch_pc >= dispatcher_ && branch_pc < dispatcher_end_ &&
            mips::opcode(branch) == 0)   // the dispatcher's call through the handler table (jalr)
            name_interrupt(s, destination);
    } else if (mips::is_return(branch)) {
        Stack &s = active();
        for (size_t i = s.frames.size(); i-- > 0;)
            if (s.frames[i].return_address == destination) {
                s.frames.resize(i);
                break;
            }
    }
}

void IssProfiler::on_block(uint32_t address, uint32_t size) {
    follow_block_end(address);
    block_ = address;
    block_size_ = size;
    const Stack &s = active();
    enter_node(child(base(s), function_at(address)));
}

void IssProfiler::on_interrupt(uint32_t epc) {
    // The block stopped at its start has not run: nothing of it to follow.
    if (epc == block_) block_size_ = 0;
    follow_block_end(epc);
    attribute();   // what ran so far is the interrupted code's
    interrupts_.push_back(Stack{child(0, name_id(kInterrupt)), {}, dispatcher_ != 0, {}});
    current_node_ = interrupts_.back().root;
}

void IssProfiler::on_exception(uint32_t epc, const char *name) {
    if (epc == block_) block_size_ = 0;
    follow_block_end(epc);
    attribute();
    interrupts_.push_back(Stack{child(0, name_id(std::string("exception ") + name)), {}, false, {}});
    current_node_ = interrupts_.back().root;
}

void IssProfiler::on_wait() { enter_node(child(current_node_, name_id("wait"))); }

void IssProfiler::on_halt() { enter_node(child(current_node_, name_id("halted"))); }

uint32_t IssProfiler::path_root(uint32_t node) const {
    while (node != 0 && nodes_[node].parent != 0) node = nodes_[node].parent;
    return node;
}

std::string IssProfiler::collapsed() {
    attribute();
    std::string out;
    std::vector<uint32_t> path;
    for (uint32_t n = 1; n < nodes_.size(); ++n) {
        if (nodes_[n].cycles == 0) continue;
        path.clear();
        for (uint32_t p = n; p != 0; p = nodes_[p].parent) path.push_back(nodes_[p].name);
        std::string line;
        for (size_t i = path.size(); i-- > 0;) {
            line += names_[path[i]];
            if (i) line += ';';
        }
        out += line + ' ' + std::to_string(nodes_[n].cycles) + '\n';
    }
    return out;
}

std::vector<CpuLoad> IssProfiler::load() {
    attribute();
    std::vector<CpuLoad> out;
    std::unordered_map<uint32_t, size_t> row;   // root node -> row
    for (uint32_t n = 1; n < nodes_.size(); ++n) {
        const uint32_t root = path_root(n);
        auto [it, added] = row.emplace(root, out.size());
        if (added) out.push_back(CpuLoad{names_[nodes_[root].name], 0});
        out[it->second].cycles += nodes_[n].cycles;
    }
    out.erase(std::remove_if(out.begin(), out.end(), [](const CpuLoad &l) { return l.cycles == 0; }), out.end());
    return out;
}

Cycles IssProfiler::total() {
    attribute();
    return last_ - started_;
}

}  // namespace tesmar::sim
