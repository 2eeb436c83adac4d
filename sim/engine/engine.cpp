#include "engine/engine.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace tesmar::sim {

// ---------------------------------------------------------------- models

uint32_t Model::read(uint32_t address, bool peek) {
    if (peek) return 0;   // a debugger's look leaves no trace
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

// ---------------------------------------------------------------- engine

Engine::Engine() : action_model_(std::make_unique<ActionModel>(*this)) {
    map_.resize((kMapEnd - kMapBase) / 4);
    add_model(action_model_.get());
}

Engine::~Engine() = default;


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
    if (hold_deadline_ || (predicate_ && predicate_every_step_)) deadline_ = cycles_;
}

void Engine::cpu_idle_to_next_event() {
    if (next_event_dirty_) recompute_next_event();
    Cycles target = std::min(next_event_, stop_at_);
    if (power_back_) target = std::min(target, power_back_);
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

// ---- the register bus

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

uint32_t Engine::bus_peek(uint32_t address, bool *mapped) const {
    const Mapping *m = find(address);
    if (mapped) *mapped = m != nullptr;
    if (!m || m->op != 0) return 0;
    return m->model->read(address, true);
}

void Engine::bus_write(uint32_t address, uint32_t value) {
    bump_epoch();
    if (!write_observers_.empty()) write_observers_.notify(address, value);   // most runs have none: keep writes cheap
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

void Engine::hang_thread(const std::string &entry_name, Cycles at) {
    this->at(at, [this, entry_name] {
        bool found = cpu_ && cpu_->hang_thread(entry_name);
        log_.add(cycles_, "fault", "thread " + entry_name + (found ? " stops running" : " not found"));
    });
}

// ---- running

// What a chip reset does on either back end, before the CPU's own reset: the
// chip's reset observers, every model back to its reset state, and the boot
// counted and logged with its cause.
void Engine::reset_chip() {
    chip_reset_.notify();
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
    if (!cpu_) throw std::logic_error("no CPU to run the firmware");
    const bool power_on = cold_boot_;   // the first boot, or power back after a cut: RAM holds nothing known
    reset_chip();
    cpu_->reset(power_on);
    powered_ = true;
}

void Engine::power_cut(Cycles back) {
    if (power_back_) return;   // already off
    power_back_ = std::max(back, cycles_ + 1);
    log_.add(cycles_, "board", "power lost");
    power_.notify(false);
    request_reset("power cut");
}

// Power is off: only what the board does not power has events (far ends,
// scheduled actions); the chip's models were reset and are silent.
void Engine::run_unpowered() {
    while (power_back_ && cycles_ < stop_at_) {
        cpu_idle_to_next_event();
        if (cycles_ >= power_back_) {
            power_back_ = 0;
            log_.add(cycles_, "board", "power back");
            power_.notify(true);
            cold_boot_ = true;
        }
    }
}

void Engine::run_until(Cycles until) {
    stop_at_ = until;
    debug_stop_ = false;
    while (true) {
        if (!reset_pending_.empty()) {
            reset_causes_.push_back(reset_pending_);
            log_.add(cycles_, "board", "reset: " + reset_pending_);
            reset_pending_.clear();
            powered_ = false;
            if (power_back_) {
                // The chip stops where it is: its threads and state are gone.
                cpu_->power_off();
                for (Model *m : models_)
                    if (m != action_model_.get()) m->reset();
                next_event_dirty_ = true;
            }
        }
        if (power_back_) run_unpowered();
        if (power_back_) break;   // still off at the end of this run
        if (!powered_) boot();
        if (cycles_ >= stop_at_ || predicate_met_ || stalled_ || debug_stop_) break;
        if (next_event_dirty_) recompute_next_event();
        update_deadline();
        bump_epoch();   // the host may have changed firmware RAM or devices meanwhile
        cpu_->run();
        if (reset_pending_.empty() && (cycles_ >= stop_at_ || predicate_met_ || stalled_ || debug_stop_)) break;
    }
}

bool Engine::run_until_cpu_stop(const std::function<bool()> &predicate, Cycles limit) {
    predicate_polled_ = false;
    const bool met = run_until(predicate, limit);
    predicate_polled_ = true;
    return met;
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

}  // namespace tesmar::sim
