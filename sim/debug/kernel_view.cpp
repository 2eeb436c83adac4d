#include "debug/kernel_view.h"

#include <cstdio>

#include "iss/iss_cpu.h"
#include "kernel/port_mips32.h"
#include "kernel/thread_record.h"

namespace tesmar::sim {

namespace {

constexpr const char *kTicks = KERNEL_SYMBOL_TICKS;
constexpr const char *kTickNs = KERNEL_SYMBOL_TICK_NS;
constexpr const char *kSleepers = KERNEL_SYMBOL_SLEEPERS;
constexpr const char *kIsrTable = KERNEL_SYMBOL_ISR_TABLE;
// Wait-queue heads inside the kernel's objects (platform/include/sys/types.h):
// a mutex is owner, locked, waiters; a semaphore count, waiters.
constexpr uint32_t kMutexBytes = 12, kMutexWaiters = 8, kSemaphoreBytes = 8, kSemaphoreWaiters = 4;
constexpr uint32_t kIsrEntryBytes = 8;   // handler, argument

std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

}  // namespace

KernelView::KernelView(const IssCpu &cpu, const Engine &engine) : cpu_(cpu), engine_(engine) {}

uint32_t KernelView::word(uint32_t address) const { return cpu_.read_word(address); }

uint32_t KernelView::symbol_word(const char *name, uint32_t fallback) const {
    const ElfFile::Symbol *s = cpu_.elf().symbol(name);
    return s ? word(s->value) : fallback;
}

std::vector<KernelThread> KernelView::threads() const {
    std::vector<KernelThread> out;
    const ElfFile &elf = cpu_.elf();
    const ElfFile::Symbol *table = elf.symbol(KERNEL_SYMBOL_THREADS);
    const int current = static_cast<int>(symbol_word("port_current"));
    int count = table ? static_cast<int>(symbol_word(KERNEL_SYMBOL_THREAD_COUNT)) : 0;
    if (count < 0 || count > KERNEL_MAX_THREADS) count = 0;
    std::vector<uint32_t> records;
    for (int i = 0; i < count; ++i) {
        const uint32_t r = word(table->value + 4u * static_cast<uint32_t>(i));
        if (!cpu_.memory(r, THREAD_RECORD_BYTES)) break;
        records.push_back(r);
    }
    for (size_t i = 0; i < records.size(); ++i) {
        const uint32_t r = records[i];
        KernelThread t;
        t.id = static_cast<int>(i) + 1;
        t.record = r;
        t.context = static_cast<int>(word(r + THREAD_RECORD_CONTEXT));
        t.name = i == 0 ? "idle" : source_name(elf.symbol_at(word(r + THREAD_RECORD_ENTRY)));
        if (t.name.empty()) t.name = hex(word(r + THREAD_RECORD_ENTRY));
        t.priority = word(r + THREAD_RECORD_PRIORITY);
        t.running = t.context == current;
        std::string state = t.running ? "running" + interrupt_text()
                                      : state_text(r, word(r + THREAD_RECORD_STATE), records);
        t.extra = t.name + ", priority " + std::to_string(t.priority) + ", " + state;
        out.push_back(t);
    }
    if (out.empty() || current == 0) {
        KernelThread t;
        t.id = kStartupId;
        t.context = 0;
        t.name = "start-up";
        t.running = true;
        t.extra = "start-up, priority 0, running" + interrupt_text();
        out.push_back(t);
    }
    return out;
}

int KernelView::running_id() const {
    for (const KernelThread &t : threads())
        if (t.running) return t.id;
    return kStartupId;
}

std::string KernelView::state_text(uint32_t record, uint32_t state,
                                   const std::vector<uint32_t> &records) const {
    switch (state) {
    case THREAD_STATE_READY: return "ready";
    case THREAD_STATE_BLOCKED: return "blocked on " + waited_object(record, records);
    case THREAD_STATE_ENDED: return "ended";
    case THREAD_STATE_SLEEPING: {
        // Only a thread on the sleep list has a wake tick (a zero interval
        // leaves it off the list: nothing wakes it).
        bool listed = false;
        uint32_t s = symbol_word(kSleepers);
        for (int n = 0; s && n < KERNEL_MAX_THREADS && !listed; ++n, s = word(s + THREAD_RECORD_SLEEP_NEXT))
            listed = s == record;
        if (!listed) return "sleeping for ever";
        const int32_t left = static_cast<int32_t>(word(record + THREAD_RECORD_WAKE_TICK) - symbol_word(kTicks));
        const uint64_t tick_ns = symbol_word(kTickNs, 10'000'000);
        const double at = engine_.to_seconds(engine_.now()) + (left > 0 ? left : 0) * double(tick_ns) * 1e-9;
        char text[64];
        std::snprintf(text, sizeof text, "sleeping until %.6f s", at);
        return text;
    }
    default: return "state " + std::to_string(state);
    }
}

// The head of the wait queue that holds `record` (queues link blocked
// threads through their `next` slot), then the object whose waiters field
// holds that head: a static object is named by its symbol.
std::string KernelView::waited_object(uint32_t record, const std::vector<uint32_t> &records) const {
    uint32_t head = record;
    for (int n = 0; n < KERNEL_MAX_THREADS; ++n) {
        uint32_t before = 0;
        for (uint32_t r : records)
            if (word(r + THREAD_RECORD_STATE) == THREAD_STATE_BLOCKED && word(r + THREAD_RECORD_NEXT) == head) before = r;
        if (!before) break;
        head = before;
    }
    const ElfFile &elf = cpu_.elf();
    const uint32_t ram = memory_map::kKseg0 | memory_map::kRamPhys;
    std::string heap_place, inside;
    for (uint32_t a = ram; a < ram + memory_map::kRamSize; a += 4) {
        if (word(a) != head) continue;
        const std::string name = elf.symbol_at(a);
        const ElfFile::Symbol *s = name.empty() ? nullptr : elf.symbol(name);
        if (!s) {
            // In the heap or on a stack: a thread's next slot, or a local copy.
            bool in_record = false;
            for (uint32_t r : records) in_record |= a == r + THREAD_RECORD_NEXT;
            if (!in_record && heap_place.empty()) heap_place = "the wait queue at " + hex(a);
            continue;
        }
        const uint32_t offset = a - s->value;
        if (s->size == kMutexBytes && offset == kMutexWaiters) return "mutex " + source_name(name);
        if (s->size == kSemaphoreBytes && offset == kSemaphoreWaiters) return "semaphore " + source_name(name);
        // The kernel's and the port's own lists, and the linker's markers
        // (the heap: stacks holding a thread's handle) say nothing.
        if (name == KERNEL_SYMBOL_THREADS || name.find("GLOBAL__N") != std::string::npos || name.rfind("port_", 0) == 0 ||
            (name[0] == '_' && name.rfind("_Z", 0) != 0))
            continue;
        if (inside.empty()) inside = source_name(name) + "+" + std::to_string(offset);
    }
    return !inside.empty() ? inside : !heap_place.empty() ? heap_place : "an unknown object";
}

// ", in interrupt handler F" while an interrupt is being handled: the
// recorded handler whose code holds the PC or the return address, else
// the function at the PC.
std::string KernelView::interrupt_text() const {
    if (static_cast<int32_t>(symbol_word("port_interrupt_nesting")) <= 0) return "";
    const ElfFile &elf = cpu_.elf();
    const uint32_t pc = cpu_.pc(), ra = cpu_.reg(31);
    std::string handler;
    if (const ElfFile::Symbol *table = elf.symbol(kIsrTable)) {
        for (uint32_t e = table->value; e + kIsrEntryBytes <= table->value + table->size && handler.empty();
             e += kIsrEntryBytes) {
            const std::string name = elf.symbol_at(word(e));
            const ElfFile::Symbol *f = name.empty() ? nullptr : elf.symbol(name);
            if (!f) continue;
            for (uint32_t at : {pc, ra})
                if (at >= f->value && at < f->value + f->size) handler = name;
        }
    }
    if (handler.empty()) handler = elf.symbol_at(pc);
    return ", in interrupt handler " + (handler.empty() ? hex(pc) : source_name(handler));
}

std::array<uint32_t, gdb_reg::kCount> KernelView::cpu_registers() const {
    std::array<uint32_t, gdb_reg::kCount> r{};
    for (int i = 1; i < 32; ++i) r[i] = cpu_.reg(i);
    r[gdb_reg::kStatus] = cpu_.status();
    r[gdb_reg::kLo] = cpu_.lo();
    r[gdb_reg::kHi] = cpu_.hi();
    r[gdb_reg::kBadVAddr] = cpu_.bad_vaddr();
    r[gdb_reg::kCause] = cpu_.cause();
    r[gdb_reg::kPc] = cpu_.pc();
    return r;
}

bool KernelView::registers(int id, std::array<uint32_t, gdb_reg::kCount> *regs) const {
    for (const KernelThread &t : threads()) {
        if (t.id != id) continue;
        if (t.running) {
            *regs = cpu_registers();
            return true;
        }
        const ElfFile::Symbol *saved = cpu_.elf().symbol("port_saved_sp");
        if (!saved || t.context < 0 || t.context >= PORT_CONTEXTS) return false;
        const uint32_t sp = word(saved->value + 4u * static_cast<uint32_t>(t.context));
        std::array<uint32_t, gdb_reg::kCount> r{};
        if (cpu_.memory(sp, PORT_FRAME_BYTES)) {
            for (int n = 1; n <= 25; ++n) r[n] = word(sp + 4u * static_cast<uint32_t>(n - 1));
            r[28] = word(sp + PORT_FRAME_GP);
            r[30] = word(sp + PORT_FRAME_FP);
            r[31] = word(sp + PORT_FRAME_RA);
            r[gdb_reg::kHi] = word(sp + PORT_FRAME_HI);
            r[gdb_reg::kLo] = word(sp + PORT_FRAME_LO);
            r[gdb_reg::kStatus] = word(sp + PORT_FRAME_STATUS);
            r[gdb_reg::kPc] = word(sp + PORT_FRAME_EPC);
            r[gdb_reg::kSp] = sp + PORT_FRAME_BYTES;
        }
        *regs = r;
        return true;
    }
    return false;
}

}  // namespace tesmar::sim
