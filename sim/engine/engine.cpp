#include "engine/engine.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "engine/image.h"

namespace tesmar::sim {

namespace {

constexpr uint32_t kMapBase = 0xBF800000u;
constexpr uint32_t kMapEnd = 0xBF890000u;
constexpr size_t kHostStack = 256 * 1024;
constexpr uint8_t kHostStackFill = 0x5A;
constexpr uint32_t kIe = TESMAR_STATUS_IE;
constexpr uint32_t kExl = TESMAR_STATUS_EXL;

Engine *g_running = nullptr;

// C shims for the image's host table.
uint32_t shim_reg_read(uint32_t a) { return g_running->hook_reg_read(a); }
void shim_reg_write(uint32_t a, uint32_t v) { g_running->hook_reg_write(a, v); }
void shim_fn_enter(void *fn, void *) { g_running->hook_fn_enter(fn); }
void shim_fn_exit(void *fn, void *) { g_running->hook_fn_exit(fn); }
uint32_t shim_status() { return g_running->cpu_status(); }
void shim_set_status(uint32_t s) { g_running->hook_set_status(s); }
void shim_wait() { g_running->hook_wait(); }
int shim_ctx_create(void (*e)(void *), void *arg, const void *sym) { return g_running->hook_ctx_create(e, arg, sym); }
void shim_ctx_switch(int to) { g_running->hook_ctx_switch(to); }
void shim_kernel_call(int kind) { g_running->hook_kernel_call(kind); }
void shim_kernel_event(int k, uint32_t a, uint32_t b, const char *t) { g_running->hook_kernel_event(k, a, b, t); }

const tesmar_host_if kHostTable = {
    shim_reg_read, shim_reg_write, shim_fn_enter, shim_fn_exit, shim_status, shim_set_status,
    shim_wait,     shim_ctx_create, shim_ctx_switch, shim_kernel_call, shim_kernel_event,
};

}  // namespace

// ---------------------------------------------------------------- models

uint32_t Model::read(uint32_t address, bool) {
    char text[64];
    std::snprintf(text, sizeof text, "read of unmodelled register 0x%08X", address);
    engine_->log().add(engine_->now(), name_, text);
    return 0;
}

void Model::write(uint32_t address, uint32_t value) {
    char text[80];
    std::snprintf(text, sizeof text, "write of 0x%08X to unmodelled register 0x%08X", value, address);
    engine_->log().add(engine_->now(), name_, text);
}

void Model::schedule(Cycles at) {
    next_event_ = at;
    if (engine_) {
        engine_->next_event_dirty_ = true;
        if (at < engine_->next_event_) {
            engine_->next_event_ = at;
            engine_->update_deadline();
        }
    }
}

// Scheduled one-off actions are a model like any other.
class Engine::ActionModel : public Model {
public:
    explicit ActionModel(Engine &e) : Model("board"), e_(e) {}
    void reschedule() { schedule(e_.actions_.empty() ? kNever : e_.actions_.begin()->first); }
    void on_event(Cycles now) override {
        // An action may change anything, firmware RAM included.
        e_.bump_epoch();
        while (!e_.actions_.empty() && e_.actions_.begin()->first <= now) {
            auto fn = std::move(e_.actions_.begin()->second);
            e_.actions_.erase(e_.actions_.begin());
            fn();
        }
        reschedule();
    }

private:
    Engine &e_;
};

// ---------------------------------------------------------------- contexts

struct Engine::Context {
    ucontext_t uc{};
    uint8_t *stack = nullptr;
    size_t size = 0;
    uint32_t status = 0;
    void (*entry)(void *) = nullptr;
    void *arg = nullptr;
    const void *symbol = nullptr;
    std::string name;
    std::vector<const void *> calls;   // firmware call stack (instrumented functions)

    ~Context() {
        if (stack) munmap(stack - 4096, size + 4096);
    }
};

namespace {
void context_trampoline(unsigned hi, unsigned lo) {
    uintptr_t p = (static_cast<uintptr_t>(hi) << 32) | lo;
    auto *pair = reinterpret_cast<std::pair<void (*)(void *), void *> *>(p);
    pair->first(pair->second);
    std::fprintf(stderr, "tesmar: a firmware context returned\n");
    std::abort();
}
}  // namespace

// ---------------------------------------------------------------- engine

Engine::Engine() : action_model_(std::make_unique<ActionModel>(*this)) {
    map_.resize((kMapEnd - kMapBase) / 4);
    map_base_ = kMapBase;
    add_model(action_model_.get());
}

Engine::~Engine() {
    if (g_running == this) g_running = nullptr;
    if (image_) image_->in_use = false;
}


void Engine::add_model(Model *model) {
    model->engine_ = this;
    models_.push_back(model);
    next_event_dirty_ = true;
}

void Engine::map_register(uint32_t address, Model *model, unsigned flags) {
    auto put = [&](uint32_t a, uint8_t op) {
        if (a < kMapBase || a >= kMapEnd) throw std::out_of_range("register outside the peripheral map");
        map_[(a - kMapBase) / 4] = Mapping{model, address, op, static_cast<uint8_t>(flags)};
    };
    put(address, 0);
    if (flags & kWithSetClrInv) {
        put(address + 4, 1);
        put(address + 8, 2);
        put(address + 12, 3);
    }
}

const Engine::Mapping *Engine::find(uint32_t address) const {
    if (address < kMapBase || address >= kMapEnd || (address & 3)) return nullptr;
    const Mapping &m = map_[(address - kMapBase) / 4];
    return m.model ? &m : nullptr;
}

void Engine::set_clocks(uint64_t sysclk_hz, uint32_t pbclk_divisor) {
    sysclk_hz_ = sysclk_hz ? sysclk_hz : 1;
    pb_divisor_ = pbclk_divisor ? pbclk_divisor : 1;
    log_.set_cycle_rate(sysclk_hz_);
}

Cycles Engine::from_ns(uint64_t ns) const {
    // Split at whole seconds so that no product overflows 64 bits.
    return ns / 1000000000u * sysclk_hz_ + ns % 1000000000u * sysclk_hz_ / 1000000000u;
}

double Engine::to_seconds(Cycles c) const { return static_cast<double>(c) / static_cast<double>(sysclk_hz_); }

void Engine::at(Cycles when, std::function<void()> action) {
    actions_.emplace(std::max(when, cycles_), std::move(action));
    action_model_->reschedule();
}

void Engine::request_reset(const std::string &cause) {
    // Taken at the next hook: the firmware leaves and run_until restarts it.
    if (reset_pending_.empty()) reset_pending_ = cause;
    deadline_ = cycles_;
}

// ---- time and events

void Engine::recompute_next_event() {
    Cycles best = kNever;
    for (Model *m : models_) best = std::min(best, m->next_event_);
    next_event_ = best;
    next_event_dirty_ = false;
}

void Engine::update_deadline() {
    deadline_ = std::min(next_event_, stop_at_);
    // Natively the predicate is checked at every hook; a CPU back end polls it
    // on its own schedule (cpu_service).
    if ((predicate_ && !cpu_) || hung_ctx_ >= 0) deadline_ = cycles_;
}

bool Engine::cpu_service() {
    process_events();
    if (predicate_ && !predicate_met_ && (*predicate_)()) predicate_met_ = true;
    return cpu_must_return();
}

void Engine::cpu_idle_to_next_event() {
    if (next_event_dirty_) recompute_next_event();
    Cycles target = std::min(next_event_, stop_at_);
    if (target == kNever) {
        stalled_ = true;   // nothing will ever happen again
        return;
    }
    if (target > cycles_) {
        idle_ += target - cycles_;
        cycles_ = target;
    }
    cpu_service();
}

void Engine::process_events() {
    for (;;) {
        // The earliest event; ties go to the model registered first.
        Model *first = nullptr;
        Cycles when = kNever;
        for (Model *m : models_)
            if (m->next_event_ < when) {
                when = m->next_event_;
                first = m;
            }
        next_event_ = when;
        next_event_dirty_ = false;
        if (when > cycles_) break;
        first->next_event_ = kNever;
        next_event_dirty_ = true;
        ++events_processed_;
        first->on_event(when);
    }
    update_deadline();
}

inline void Engine::charge(uint32_t cycles) {
    cycles_ += cycles;
    ++hooks_;
    if (cycles_ >= deadline_) slow_path();
}

void Engine::slow_path() {
    // A hung thread stops at its first hook with interrupts on.
    if (current_ctx_ == hung_ctx_ && irq_depth_ == 0 && (status_ & kIe)) hang_here();
    process_events();
    take_interrupts();
    if (predicate_ && !predicate_met_ && (*predicate_)()) predicate_met_ = true;
    if (cycles_ >= stop_at_ || predicate_met_ || !reset_pending_.empty()) yield_to_host();
}

void Engine::take_interrupts() {
    if (!pending_level_ || *pending_level_ == 0) return;   // the common case: nothing requested
    if (!reset_pending_.empty()) return;                    // the chip is going down: no handler runs
    while ((status_ & (kIe | kExl)) == kIe) {
        int level = *pending_level_;
        int ipl = static_cast<int>((status_ & TESMAR_STATUS_IPL_MASK) >> TESMAR_STATUS_IPL_SHIFT);
        if (level <= ipl) return;
        uint32_t saved = status_;
        status_ |= kExl;
        ++irq_depth_;
        ++interrupts_;
        bump_epoch();
        cycles_ += costs_.interrupt_entry;
        image_->interrupt();
        cycles_ += costs_.interrupt_exit;
        status_ = saved;
        --irq_depth_;
        bump_epoch();
        if (irq_depth_ == 0) image_->interrupt_exit();
        if (!reset_pending_.empty()) return;
    }
}

void Engine::yield_to_host() {
    if (current_ctx_ < 0) return;
    Context *self = contexts_[current_ctx_].get();
    self->status = status_;
    int me = current_ctx_;
    g_running = nullptr;
    swapcontext(&self->uc, &host_uc_);
    // Resumed by run_until.
    (void)me;
}

// ---- hooks

uint32_t Engine::bus_read(uint32_t address, bool *has_effect) {
    const Mapping *m = find(address);
    if (!m) {
        report_unmodelled("read", address, 0);
        if (has_effect) *has_effect = false;
        return 0;
    }
    // The companions (CLR/SET/INV) read as 0 on this chip.
    uint32_t value = m->op != 0 ? 0 : m->model->read(address, false);
    bool effect = (m->flags & kReadHasEffect) != 0;
    if (effect) bump_epoch();
    if (has_effect) *has_effect = effect;
    return value;
}

void Engine::bus_write(uint32_t address, uint32_t value) {
    bump_epoch();
    for (auto &fn : write_observers_) fn(address, value);
    const Mapping *m = find(address);
    if (!m) {
        report_unmodelled("write", address, value);
        return;
    }
    uint32_t v = value;
    if (m->op != 0) {
        uint32_t old = m->model->read(m->base, true);
        v = m->op == 1 ? (old & ~value) : m->op == 2 ? (old | value) : (old ^ value);
    }
    m->model->write(m->base, v);
    if (next_event_dirty_) recompute_next_event();
    update_deadline();
}

uint32_t Engine::hook_reg_read(uint32_t address) {
    charge(costs_.register_access);
    bool effect = false;
    uint32_t value = bus_read(address, &effect);
    if (!effect && find(address)) {
        poll_signature_ = (poll_signature_ ^ address ^ (uint64_t{value} << 32)) * 1099511628211ull;
        poll_detect(address);
    }
    return value;
}

void Engine::hook_reg_write(uint32_t address, uint32_t value) {
    charge(costs_.register_access);
    bus_write(address, value);
    take_interrupts();
}

void Engine::report_unmodelled(const char *what, uint32_t address, uint32_t value) {
    ++unmodelled_;
    char text[96];
    if (std::strcmp(what, "read") == 0)
        std::snprintf(text, sizeof text, "firmware read unmodelled address 0x%08X", address);
    else
        std::snprintf(text, sizeof text, "firmware wrote 0x%08X to unmodelled address 0x%08X", value, address);
    log_.add(cycles_, "chip", text);
    std::fprintf(stderr, "tesmar: %s\n", text);
}

void Engine::hook_fn_enter(void *fn) {
    if (current_ctx_ >= 0) contexts_[current_ctx_]->calls.push_back(fn);
    charge(costs_.function_entry);
    poll_signature_ = (poll_signature_ ^ reinterpret_cast<uintptr_t>(fn)) * 1099511628211ull;
    poll_detect(reinterpret_cast<uintptr_t>(fn));
}

void Engine::hook_fn_exit(void *) {
    if (current_ctx_ >= 0 && !contexts_[current_ctx_]->calls.empty()) contexts_[current_ctx_]->calls.pop_back();
    charge(costs_.function_exit);
}

void Engine::note_status_change(uint32_t old_status, uint32_t new_status) {
    if (irq_depth_ != 0) return;
    bool was_on = (old_status & kIe) != 0, on = (new_status & kIe) != 0;
    if (was_on && !on) {
        masked_since_ = cycles_;
        masked_by_ = nullptr;
        if (current_ctx_ >= 0 && !contexts_[current_ctx_]->calls.empty()) masked_by_ = contexts_[current_ctx_]->calls.back();
    } else if (!was_on && on && masked_by_) {
        MaskedInterval &mi = masked_[masked_by_];
        mi.longest = std::max(mi.longest, cycles_ - masked_since_);
        ++mi.count;
        masked_by_ = nullptr;
    }
}

void Engine::hook_set_status(uint32_t status) {
    charge(costs_.kernel_pure);
    note_status_change(status_, status);
    status_ = status;
    take_interrupts();
}

void Engine::hook_wait() {
    // The CPU sleeps until an interrupt is taken: jump from event to event.
    ++hooks_;
    const uint64_t taken_before = interrupts_;
    for (;;) {
        take_interrupts();
        if (interrupts_ != taken_before) return;
        if (!reset_pending_.empty() || predicate_met_) {
            yield_to_host();
            continue;
        }
        if (next_event_dirty_) recompute_next_event();
        Cycles target = std::min(next_event_, stop_at_);
        if (target == kNever) {
            stalled_ = true;   // nothing will ever happen again
            yield_to_host();
            continue;
        }
        if (target > cycles_) {
            idle_ += target - cycles_;
            cycles_ = target;
        }
        process_events();
        if (predicate_ && !predicate_met_ && (*predicate_)()) predicate_met_ = true;
        if (cycles_ >= stop_at_ || predicate_met_ || !reset_pending_.empty()) yield_to_host();
    }
}

void Engine::hook_kernel_call(int kind) {
    if (kind == TESMAR_KCALL_PURE) {
        charge(costs_.kernel_pure);
    } else {
        bump_epoch();
        charge(costs_.kernel_call);
    }
}

void Engine::hook_kernel_event(int kind, uint32_t a, uint32_t b, const char *text) {
    char buf[160];
    switch (kind) {
    case TESMAR_KEVENT_THREAD_CREATED: {
        tesmar_thread_info info{};
        std::string name = "?";
        if (image_ && image_->thread_info(static_cast<int>(a), &info)) name = symbol_name(info.entry);
        if (info.context >= 0 && info.context < static_cast<int>(contexts_.size())) contexts_[info.context]->name = name;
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
    log_.add(cycles_, "kernel", buf);
}

int Engine::hook_ctx_create(void (*entry)(void *), void *arg, const void *symbol) {
    auto ctx = std::make_unique<Context>();
    void *mem = mmap(nullptr, kHostStack + 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) throw std::runtime_error("out of memory for a thread stack");
    mprotect(mem, 4096, PROT_NONE);   // guard page below the stack
    ctx->stack = static_cast<uint8_t *>(mem) + 4096;
    ctx->size = kHostStack;
    std::memset(ctx->stack, kHostStackFill, kHostStack);
    ctx->entry = entry;
    ctx->arg = arg;
    ctx->symbol = symbol;
    ctx->status = kIe;   // threads start with interrupts on, level 0
    ctx->name = symbol ? symbol_name(symbol) : "start-up";
    getcontext(&ctx->uc);
    ctx->uc.uc_stack.ss_sp = ctx->stack;
    ctx->uc.uc_stack.ss_size = ctx->size;
    ctx->uc.uc_link = nullptr;
    auto *pair = new std::pair<void (*)(void *), void *>(entry, arg);
    uintptr_t p = reinterpret_cast<uintptr_t>(pair);
    makecontext(&ctx->uc, reinterpret_cast<void (*)()>(context_trampoline), 2, static_cast<unsigned>(p >> 32),
                static_cast<unsigned>(p & 0xFFFFFFFFu));
    contexts_.push_back(std::move(ctx));
    return static_cast<int>(contexts_.size()) - 1;
}

void Engine::hook_ctx_switch(int to) {
    if (to < 0 || to >= static_cast<int>(contexts_.size()) || to == current_ctx_) return;
    charge(costs_.context_switch);
    bump_epoch();
    Context *from = contexts_[current_ctx_].get();
    Context *next = contexts_[to].get();
    from->status = status_;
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

void Engine::poll_detect(uintptr_t key) {
    if (!poll_skipping_ || irq_depth_ != 0) return;
    // Anchor on a hook; a new one after activity, or when the anchor has not
    // come round again for a while (the code moved on to another loop).
    if (anchor_epoch_ != epoch_ || (key != anchor_key_ && hooks_ - anchor_hooks_ > 64)) {
        anchor_epoch_ = epoch_;
        anchor_key_ = key;
        anchor_cycles_ = cycles_;
        anchor_hooks_ = hooks_;
        anchor_events_ = events_processed_;
        anchor_period_ = 0;
        poll_signature_ = anchor_signature_ = 0;
        return;
    }
    if (key != anchor_key_) return;
    anchor_hooks_ = hooks_;
    Cycles period = cycles_ - anchor_cycles_;
    uint64_t signature = poll_signature_;
    poll_signature_ = 0;
    anchor_cycles_ = cycles_;
    // A model event inside this period may have changed values the loop read
    // before it and will read again after: only a period without events
    // shows what the loop sees now.
    bool clean = events_processed_ == anchor_events_;
    anchor_events_ = events_processed_;
    if (period == 0) return;
    // The same hooks at the same distance and the same register values read:
    // the loop is where it was a period ago.
    if (!clean || period != anchor_period_ || signature != anchor_signature_) {
        anchor_period_ = period;
        anchor_signature_ = signature;
        return;
    }
    // A clean period equal to the one before: the loop is waiting.
    if (next_event_dirty_) recompute_next_event();
    Cycles target = std::min(next_event_, stop_at_);
    if (predicate_ || target == kNever || target <= cycles_) return;
    Cycles whole = (target - cycles_ - 1) / period;
    if (whole == 0) return;
    cycles_ += whole * period;
    anchor_cycles_ = cycles_;
    skipped_ += whole * period;
}

void Engine::hang_thread(const std::string &entry_name, Cycles at) {
    this->at(at, [this, entry_name] {
        if (cpu_) {
            bool found = cpu_->hang_thread(entry_name);
            log_.add(cycles_, "fault", "thread " + entry_name + (found ? " stops running" : " not found"));
            return;
        }
        for (size_t i = 0; i < contexts_.size(); ++i)
            if (contexts_[i]->name == entry_name) hung_ctx_ = static_cast<int>(i);
        log_.add(cycles_, "fault", "thread " + entry_name + (hung_ctx_ >= 0 ? " stops running" : " not found"));
        deadline_ = cycles_;
    });
}

void Engine::hang_here() {
    // The thread spins: time passes, events and interrupts are served; if the
    // kernel runs another thread and comes back, the spinning goes on.
    for (;;) {
        if (next_event_dirty_) recompute_next_event();
        Cycles target = std::min(next_event_, stop_at_);
        if (target == kNever) {
            stalled_ = true;
            yield_to_host();
            continue;
        }
        if (target > cycles_) cycles_ = target;
        process_events();
        take_interrupts();
        if (cycles_ >= stop_at_ || predicate_met_ || !reset_pending_.empty()) yield_to_host();
    }
}

// ---- running

void Engine::teardown_contexts() {
    contexts_.clear();
    current_ctx_ = -1;
}

// What a chip reset does on either back end: the CPU state the engine keeps,
// the chip's own reset hooks, every model back to its reset state, and the
// boot counted and logged with its cause.
void Engine::reset_chip() {
    status_ = 0;
    irq_depth_ = 0;
    for (auto &fn : chip_reset_hooks_) fn();
    cold_boot_ = false;
    for (Model *m : models_)
        if (m != action_model_.get()) m->reset();
    next_event_dirty_ = true;
    ++boots_;
    bump_epoch();
    log_.add(cycles_, "board", "boot " + std::to_string(boots_) + " (" +
                                   (reset_causes_.empty() ? std::string("power-on") : reset_causes_.back()) + ")");
}

void Engine::boot() {
    if (cpu_) {
        const bool power_on = cold_boot_;   // the first boot, or power back after a cut: RAM holds nothing known
        reset_chip();
        cpu_->reset(power_on);
        powered_ = true;
        return;
    }
    if (!image_) throw std::logic_error("no firmware image");
    teardown_contexts();
    hung_ctx_ = -1;
    image_->restore_ram();
    image_->attach(&kHostTable);
    masked_by_ = nullptr;
    reset_chip();
    int ctx = hook_ctx_create(
        [](void *img) { static_cast<Image *>(img)->start(); }, image_, nullptr);
    contexts_[ctx]->status = 0;   // reset: interrupts off
    contexts_[ctx]->name = "start-up";
    current_ctx_ = ctx;
    status_ = 0;
    powered_ = true;
}

void Engine::power_cut(Cycles back) {
    if (power_back_) return;   // already off
    power_back_ = std::max(back, cycles_ + 1);
    log_.add(cycles_, "board", "power lost");
    for (auto &fn : power_hooks_) fn(false);
    request_reset("power cut");
}

// Power is off: only what the board does not power has events (far ends,
// scheduled actions); the chip's models were reset and are silent.
void Engine::run_unpowered() {
    while (power_back_ && cycles_ < stop_at_) {
        if (next_event_dirty_) recompute_next_event();
        Cycles target = std::min({next_event_, power_back_, stop_at_});
        if (target > cycles_) {
            idle_ += target - cycles_;
            cycles_ = target;
        }
        process_events();
        if (cycles_ >= power_back_) {
            power_back_ = 0;
            log_.add(cycles_, "board", "power back");
            for (auto &fn : power_hooks_) fn(true);
            cold_boot_ = true;
        }
    }
}

void Engine::run_until(Cycles until) {
    if (g_running && g_running != this) throw std::logic_error("another board is running");
    stop_at_ = until;
    while (true) {
        if (!reset_pending_.empty()) {
            reset_causes_.push_back(reset_pending_);
            log_.add(cycles_, "board", "reset: " + reset_pending_);
            reset_pending_.clear();
            powered_ = false;
            if (power_back_) {
                // The chip stops where it is: its threads and state are gone.
                teardown_contexts();
                hung_ctx_ = -1;
                for (Model *m : models_)
                    if (m != action_model_.get()) m->reset();
                next_event_dirty_ = true;
            }
        }
        if (power_back_) run_unpowered();
        if (power_back_) break;   // still off at the end of this run
        if (!powered_) boot();
        if (cycles_ >= stop_at_ || predicate_met_ || stalled_) break;
        if (next_event_dirty_) recompute_next_event();
        update_deadline();
        g_running = this;
        bump_epoch();   // the host may have changed firmware RAM or devices meanwhile
        if (cpu_) {
            cpu_->run();
        } else {
            Context *c = contexts_[current_ctx_].get();
            swapcontext(&host_uc_, &c->uc);
        }
        g_running = nullptr;
        if (reset_pending_.empty() && (cycles_ >= stop_at_ || predicate_met_ || stalled_)) break;
    }
}

bool Engine::run_until(const std::function<bool()> &predicate, Cycles limit) {
    if (predicate()) return true;
    predicate_ = &predicate;
    predicate_met_ = false;
    run_until(limit);
    bool met = predicate_met_ || predicate();
    predicate_ = nullptr;
    predicate_met_ = false;
    update_deadline();
    return met;
}

// ---- statistics

std::string Engine::symbol_name(const void *address) const {
    Dl_info info{};
    if (!address || !dladdr(address, &info) || !info.dli_sname) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%p", address);
        return buf;
    }
    int status = 0;
    char *demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : info.dli_sname;
    std::free(demangled);
    if (auto paren = name.find('('); paren != std::string::npos) name.resize(paren);
    if (name.rfind("tesmar_fw_", 0) == 0) name = name.substr(10);
    return name;
}

std::vector<ThreadStats> Engine::thread_stats() const {
    if (cpu_) return cpu_->thread_stats();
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

std::vector<MaskedInterval> Engine::masked_intervals() const {
    std::vector<MaskedInterval> out;
    for (auto &[fn, mi] : masked_) {
        MaskedInterval m = mi;
        m.function = symbol_name(fn);
        out.push_back(m);
    }
    std::sort(out.begin(), out.end(), [](auto &a, auto &b) { return a.function < b.function; });
    return out;
}

}  // namespace tesmar::sim
