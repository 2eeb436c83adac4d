#include "engine/native_cpu.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace tesmar::sim {

namespace {

constexpr size_t kHostStack = 256 * 1024;
constexpr size_t kGuard = 4096;
constexpr uint8_t kHostStackFill = 0x5A;
constexpr uint32_t kIe = TESMAR_STATUS_IE;
constexpr uint32_t kExl = TESMAR_STATUS_EXL;

NativeCpu &cpu(void *context) { return *static_cast<NativeCpu *>(context); }

// The host table's entries: each hands the call to the board it belongs to.
uint32_t shim_reg_read(void *c, uint32_t a) { return cpu(c).hook_reg_read(a); }
void shim_reg_write(void *c, uint32_t a, uint32_t v) { cpu(c).hook_reg_write(a, v); }
void shim_fn_enter(void *c, void *fn, void *) { cpu(c).hook_fn_enter(fn); }
void shim_fn_exit(void *c, void *, void *) { cpu(c).hook_fn_exit(); }
uint32_t shim_status(void *c) { return cpu(c).status(); }
void shim_set_status(void *c, uint32_t s) { cpu(c).hook_set_status(s); }
void shim_wait(void *c) { cpu(c).hook_wait(); }
int shim_ctx_create(void *c, void (*e)(void *), void *arg, const void *sym) { return cpu(c).hook_ctx_create(e, arg, sym); }
void shim_ctx_switch(void *c, int to) { cpu(c).hook_ctx_switch(to); }
void shim_kernel_call(void *c, int kind) { cpu(c).hook_kernel_call(kind); }
void shim_kernel_event(void *c, int k, uint32_t a, uint32_t b, const char *t) { cpu(c).hook_kernel_event(k, a, b, t); }

}  // namespace

struct NativeCpu::Context {
    ucontext_t uc{};
    uint8_t *stack = nullptr;
    size_t size = 0;
    uint32_t status = 0;
    void (*entry)(void *) = nullptr;
    void *arg = nullptr;
    std::string name;
    std::string load_name;             // its row of the CPU load
    int load_row = -1;                 // (-1: not looked up since load_name was set)
    std::vector<const void *> calls;   // firmware call stack (instrumented functions)

    ~Context() {
        if (stack) munmap(stack - kGuard, size + kGuard);
    }

    // makecontext passes int-sized arguments: the context's address in two halves.
    static void trampoline(unsigned hi, unsigned lo) {
        const uint64_t p = (uint64_t{hi} << 32) | lo;
        auto *self = reinterpret_cast<Context *>(static_cast<uintptr_t>(p));
        self->entry(self->arg);
        std::fprintf(stderr, "tesmar: a firmware context returned\n");
        std::abort();
    }
};

NativeCpu::NativeCpu(Engine &engine, const std::string &path) : engine_(engine) {
    std::string error;
    image_ = Image::acquire(path, &error);
    if (!image_) throw std::runtime_error(error);
    host_table_ = tesmar_host_if{
        this,          shim_reg_read,   shim_reg_write,   shim_fn_enter,    shim_fn_exit,      shim_status,
        shim_set_status, shim_wait,     shim_ctx_create,  shim_ctx_switch,  shim_kernel_call,  shim_kernel_event,
    };
}

NativeCpu::~NativeCpu() { teardown_contexts(); }

// ---- reset and running

void NativeCpu::teardown_contexts() {
    contexts_.clear();
    current_ctx_ = -1;
    hung_ctx_ = -1;
    engine_.cpu_hold_deadline(false);
}

void NativeCpu::reset(bool) {
    // Natively every reset is from power-on as far as RAM goes: the
    // image's data back to its values at load.
    teardown_contexts();
    image_->restore_ram();
    image_->attach(&host_table_);
    masked_by_ = nullptr;
    irq_depth_ = 0;
    interrupt_load_.clear();
    load_switch(load_row("start-up"));
    int ctx = hook_ctx_create([](void *img) { static_cast<Image *>(img)->start(); }, image_.get(), nullptr);
    contexts_[ctx]->status = 0;   // reset: interrupts off
    current_ctx_ = ctx;
    status_ = 0;
}

void NativeCpu::run() {
    Context *c = contexts_[current_ctx_].get();
    swapcontext(&host_uc_, &c->uc);
}

void NativeCpu::yield_to_host() {
    if (current_ctx_ < 0) return;
    Context *self = contexts_[current_ctx_].get();
    self->status = status_;
    swapcontext(&self->uc, &host_uc_);
    // Resumed by run().
}

void NativeCpu::slow_path() {
    // A hung thread stops at its first hook with interrupts on.
    if (current_ctx_ == hung_ctx_ && irq_depth_ == 0 && (status_ & kIe)) hang_here();
    engine_.cpu_process_events();
    take_interrupts();
    if (engine_.cpu_check_predicate()) yield_to_host();
}

void NativeCpu::take_requested_interrupts() {
    if (engine_.reset_pending()) return;   // the chip is going down: no handler runs
    while ((status_ & (kIe | kExl)) == kIe) {
        int level = engine_.pending_level();
        int ipl = static_cast<int>((status_ & TESMAR_STATUS_IPL_MASK) >> TESMAR_STATUS_IPL_SHIFT);
        if (level <= ipl) return;
        uint32_t saved = status_;
        status_ |= kExl;
        ++irq_depth_;
        const int interrupted = load_row_;
        load_switch(kUnnamed);
        interrupt_load_.push_back(InterruptLoad{interrupted});
        engine_.cpu_interrupt_taken();
        engine_.cpu_charge(costs_.interrupt_entry);
        image_->interrupt();
        engine_.cpu_charge(costs_.interrupt_exit);
        if (load_row_ == kUnnamed) name_interrupt_load(nullptr);
        load_switch(interrupt_load_.back().resume_row);
        interrupt_load_.pop_back();
        status_ = saved;
        --irq_depth_;
        engine_.bump_epoch();
        if (irq_depth_ == 0) image_->interrupt_exit();
        if (engine_.reset_pending()) return;
    }
}

// ---- hooks

uint32_t NativeCpu::hook_reg_read(uint32_t address) {
    charge(costs_.register_access);
    bool effect = false;
    uint32_t value = engine_.bus_read(address, &effect);
    if (!effect && engine_.is_mapped(address)) {
        poll_signature_ = (poll_signature_ ^ address ^ (uint64_t{value} << 32)) * 1099511628211ull;
        poll_detect(address);
    }
    return value;
}

void NativeCpu::hook_reg_write(uint32_t address, uint32_t value) {
    charge(costs_.register_access);
    engine_.bus_write(address, value);
    take_interrupts();
}

void NativeCpu::hook_fn_enter(void *fn) {
    if (load_row_ == kUnnamed) name_interrupt_load(fn);
    if (current_ctx_ >= 0) contexts_[current_ctx_]->calls.push_back(fn);
    charge(costs_.function_entry);
    poll_signature_ = (poll_signature_ ^ reinterpret_cast<uintptr_t>(fn)) * 1099511628211ull;
    poll_detect(reinterpret_cast<uintptr_t>(fn));
}

void NativeCpu::hook_fn_exit() {
    if (current_ctx_ >= 0 && !contexts_[current_ctx_]->calls.empty()) contexts_[current_ctx_]->calls.pop_back();
    charge(costs_.function_exit);
}

void NativeCpu::note_status_change(uint32_t old_status, uint32_t new_status) {
    if (irq_depth_ != 0) return;
    bool was_on = (old_status & kIe) != 0, on = (new_status & kIe) != 0;
    if (was_on && !on) {
        masked_since_ = engine_.now();
        masked_by_ = nullptr;
        if (current_ctx_ >= 0 && !contexts_[current_ctx_]->calls.empty()) masked_by_ = contexts_[current_ctx_]->calls.back();
    } else if (!was_on && on && masked_by_) {
        MaskedInterval &mi = masked_[masked_by_];
        mi.longest = std::max(mi.longest, engine_.now() - masked_since_);
        ++mi.count;
        masked_by_ = nullptr;
    }
}

void NativeCpu::hook_set_status(uint32_t status) {
    charge(costs_.kernel_pure);
    note_status_change(status_, status);
    status_ = status;
    take_interrupts();
}

void NativeCpu::hook_wait() {
    // The CPU sleeps until an interrupt is taken: time passes from event to event.
    ++hooks_;
    const uint64_t taken_before = engine_.interrupts_taken();
    for (;;) {
        take_interrupts();
        if (engine_.interrupts_taken() != taken_before) return;
        if (engine_.reset_pending() || engine_.cpu_predicate_met()) {
            yield_to_host();
            continue;
        }
        engine_.cpu_idle_to_next_event();
        if (engine_.cpu_must_return()) yield_to_host();
    }
}

void NativeCpu::hang_here() {
    // The thread spins: time passes, events and interrupts are served; if the
    // kernel runs another thread and comes back, the spinning goes on.
    for (;;) {
        engine_.cpu_idle_to_next_event();
        if (!engine_.stalled()) take_interrupts();
        if (engine_.cpu_must_return()) yield_to_host();
    }
}

void NativeCpu::hook_kernel_call(int kind) {
    if (kind == TESMAR_KCALL_PURE) {
        charge(costs_.kernel_pure);
    } else {
        engine_.bump_epoch();
        charge(costs_.kernel_call);
    }
}

void NativeCpu::hook_kernel_event(int kind, uint32_t a, uint32_t b, const char *text) {
    char buf[160];
    switch (kind) {
    case TESMAR_KEVENT_THREAD_CREATED: {
        tesmar_thread_info info{};
        std::string name = "?";
        if (image_->thread_info(static_cast<int>(a), &info)) name = Image::symbol_name(info.entry);
        if (info.context >= 0 && info.context < static_cast<int>(contexts_.size())) {
            contexts_[info.context]->name = name;
            contexts_[info.context]->load_name = kernel_thread_name(static_cast<int>(a), name);
            contexts_[info.context]->load_row = -1;
        }
        std::snprintf(buf, sizeof buf, "thread %u created: %s, priority %u, stack %u bytes", a, name.c_str(), b,
                      info.stack_size);
        break;
    }
    case TESMAR_KEVENT_THREAD_PRIORITY:
        std::snprintf(buf, sizeof buf, "thread %u priority %u", a, b);
        break;
    case TESMAR_KEVENT_HALT:
        std::snprintf(buf, sizeof buf, "SYSTEM HALTED: %s", text ? text : "");
        std::fprintf(stderr, "tesmar: kernel halted the system: %s\n", text ? text : "");
        break;
    case TESMAR_KEVENT_UNHANDLED_IRQ:
        std::snprintf(buf, sizeof buf, "interrupt on vector %u with no handler: its sources switched off", a);
        break;
    case TESMAR_KEVENT_WARNING:
        std::snprintf(buf, sizeof buf, "WARNING: thread %u: %s", a, text ? text : "");
        break;
    case TESMAR_KEVENT_CLOCK_INIT:
        std::snprintf(buf, sizeof buf, "clock_init: clock %u, tick %u ns", a, b);
        break;
    case TESMAR_KEVENT_KERNEL_START:
        std::snprintf(buf, sizeof buf, "kernel started");
        break;
    default:
        std::snprintf(buf, sizeof buf, "kernel event %d (%u, %u)", kind, a, b);
    }
    engine_.log().add(engine_.now(), "kernel", buf);
}

int NativeCpu::hook_ctx_create(void (*entry)(void *), void *arg, const void *symbol) {
    auto ctx = std::make_unique<Context>();
    void *mem = mmap(nullptr, kHostStack + kGuard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) throw std::runtime_error("out of memory for a thread stack");
    mprotect(mem, kGuard, PROT_NONE);   // guard page below the stack
    ctx->stack = static_cast<uint8_t *>(mem) + kGuard;
    ctx->size = kHostStack;
    std::memset(ctx->stack, kHostStackFill, kHostStack);
    ctx->entry = entry;
    ctx->arg = arg;
    ctx->status = kIe;   // threads start with interrupts on, level 0
    ctx->name = symbol ? Image::symbol_name(symbol) : "start-up";
    ctx->load_name = ctx->name;
    getcontext(&ctx->uc);
    ctx->uc.uc_stack.ss_sp = ctx->stack;
    ctx->uc.uc_stack.ss_size = ctx->size;
    ctx->uc.uc_link = nullptr;
    const uint64_t p = reinterpret_cast<uintptr_t>(ctx.get());
    makecontext(&ctx->uc, reinterpret_cast<void (*)()>(Context::trampoline), 2, static_cast<unsigned>(p >> 32),
                static_cast<unsigned>(p & 0xFFFFFFFFu));
    contexts_.push_back(std::move(ctx));
    return static_cast<int>(contexts_.size()) - 1;
}

void NativeCpu::hook_ctx_switch(int to) {
    if (to < 0 || to >= static_cast<int>(contexts_.size()) || to == current_ctx_) return;
    charge(costs_.context_switch);
    engine_.bump_epoch();
    Context *from = contexts_[current_ctx_].get();
    Context *next = contexts_[to].get();
    from->status = status_;
    if (next->load_row < 0) next->load_row = load_row(next->load_name);
    load_switch(next->load_row);   // (the kernel switches only outside handlers)
    current_ctx_ = to;
    status_ = next->status;
    swapcontext(&from->uc, &next->uc);
    // Resumed: whoever switched back restored our status.
}

// ---- idle-loop detection
//
// A thread that repeats the same stretch of code (same hook at the same cycle
// distance) without writing a register, calling the kernel, or being
// interrupted can only be waiting for an event: nothing it reads changes
// until one happens. Time then jumps whole loop periods to just before the
// next event, so the loop sees the event at exactly the cycle it would have
// seen it stepping.

void NativeCpu::watch_for_idle_loop(uintptr_t key) {
    const Cycles now = engine_.now();
    // Anchor on a hook; a new one after activity, or when the anchor has not
    // come round again for a while (the code moved on to another loop).
    if (anchor_epoch_ != engine_.epoch() || (key != anchor_key_ && hooks_ - anchor_hooks_ > 64)) {
        anchor_epoch_ = engine_.epoch();
        anchor_key_ = key;
        anchor_cycles_ = now;
        anchor_hooks_ = hooks_;
        anchor_events_ = engine_.events_processed();
        anchor_period_ = 0;
        poll_signature_ = anchor_signature_ = 0;
        return;
    }
    if (key != anchor_key_) return;
    anchor_hooks_ = hooks_;
    Cycles period = now - anchor_cycles_;
    uint64_t signature = poll_signature_;
    poll_signature_ = 0;
    anchor_cycles_ = now;
    // A model event inside this period may have changed values the loop read
    // before it and will read again after: only a period without events
    // shows what the loop sees now.
    bool clean = engine_.events_processed() == anchor_events_;
    anchor_events_ = engine_.events_processed();
    if (period == 0) return;
    // The same hooks at the same distance and the same register values read:
    // the loop is where it was a period ago.
    if (!clean || period != anchor_period_ || signature != anchor_signature_) {
        anchor_period_ = period;
        anchor_signature_ = signature;
        return;
    }
    // A clean period equal to the one before: the loop is waiting.
    Cycles target = engine_.cpu_next_stop();
    if (engine_.cpu_predicate_active() || target == kNever || target <= now) return;
    Cycles whole = (target - now - 1) / period;
    if (whole == 0) return;
    engine_.cpu_skip(whole * period);
    anchor_cycles_ = engine_.now();
}

bool NativeCpu::hang_thread(const std::string &entry_name) {
    for (size_t i = 0; i < contexts_.size(); ++i)
        if (contexts_[i]->name == entry_name) hung_ctx_ = static_cast<int>(i);
    if (hung_ctx_ >= 0) engine_.cpu_hold_deadline(true);   // every hook looks whether it is in the hung thread
    return hung_ctx_ >= 0;
}

// ---- statistics

int NativeCpu::load_row(const std::string &name) {
    auto [it, added] = load_rows_.emplace(name, static_cast<int>(load_.size()));
    if (added) load_.push_back(CpuLoad{name, 0});
    return it->second;
}

void NativeCpu::load_switch(int row) {
    const Cycles now = engine_.now(), spent = now - load_since_;
    if (load_row_ == kUnnamed) interrupt_load_.back().unnamed += spent;
    else if (load_row_ >= 0 && load_row_ < static_cast<int>(load_.size())) load_[load_row_].cycles += spent;
    load_since_ = now;
    load_row_ = row;
}

// The innermost interrupt's first instrumented function is its handler
// (the kernel's dispatch is not instrumented); nullptr: it had none.
void NativeCpu::name_interrupt_load(const void *handler) {
    auto [known, added] = handler_rows_.emplace(handler, 0);
    if (added) known->second = load_row(handler ? "interrupt " + Image::symbol_name(handler) : "interrupt");
    const int row = known->second;
    load_switch(row);
    load_[row].cycles += interrupt_load_.back().unnamed;
    interrupt_load_.back().unnamed = 0;
}

std::vector<CpuLoad> NativeCpu::cpu_load() {
    load_switch(load_row_);
    std::vector<CpuLoad> out;
    for (const CpuLoad &l : load_)
        if (l.cycles) out.push_back(l);
    return out;
}

std::vector<ThreadStats> NativeCpu::thread_stats() const {
    std::vector<ThreadStats> out;
    for (size_t i = 0; i < contexts_.size(); ++i) {
        const Context &c = *contexts_[i];
        size_t untouched = 0;
        while (untouched < c.size && c.stack[untouched] == kHostStackFill) ++untouched;
        ThreadStats t;
        t.context = static_cast<int>(i);
        t.name = c.name;
        t.host_stack_size = c.size;
        t.host_stack_used = c.size - untouched;
        out.push_back(t);
    }
    return out;
}

std::vector<MaskedInterval> NativeCpu::masked_intervals() const {
    std::vector<MaskedInterval> out;
    for (auto &[fn, mi] : masked_) {
        MaskedInterval m = mi;
        m.function = Image::symbol_name(fn);
        out.push_back(m);
    }
    std::sort(out.begin(), out.end(), [](auto &a, auto &b) { return a.function < b.function; });
    return out;
}

}  // namespace tesmar::sim
