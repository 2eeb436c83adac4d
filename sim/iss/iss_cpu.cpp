#include "iss/iss_cpu.h"

#include <unicorn/unicorn.h>

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace tesmar::sim {

namespace {

constexpr uint32_t kRamPhys = 0x00000000u, kRamSize = 32 * 1024;
constexpr uint32_t kFlashPhys = 0x1D000000u, kFlashSize = 512 * 1024;
constexpr uint32_t kBootPhys = 0x1FC00000u, kBootSize = 12 * 1024;
constexpr uint32_t kStubPhys = 0x1E000000u, kStubSize = 4096;
constexpr uint32_t kSfrPhys = 0x1F800000u, kSfrSize = 1024 * 1024;
constexpr uint32_t kSfrVirt = 0xBF800000u;
constexpr uint32_t kScratchOffset = 0x800;          // interrupted PC, read by the stub
constexpr uint32_t kWaitInstruction = 0x42000020u;
constexpr uint32_t kNeverPc = 1;                    // `until` address no PC can reach
// Devcfg words at the top of boot flash.
constexpr uint32_t kDevcfgPhys = 0x1FC02FF0u;      // DEVCFG3, 2, 1, 0
// Status bits.
constexpr uint32_t kIe = 0x1, kExl = 0x2, kErl = 0x4;
// While a predicate is active, it is checked at least this often (cycles).
constexpr Cycles kPredicatePoll = 800;   // 10 us at 80 MHz

// The interrupt stub (see iss_cpu.h): EPC <- scratch word, then jump to
// EBase + 0x180 (+ 0x80 when Cause.IV is set).
constexpr uint32_t kStub[] = {
    0x3c1abe00,   // lui   k0, 0xBE00
    0x8f5b0800,   // lw    k1, 0x800(k0)
    0x409b7000,   // mtc0  k1, EPC
    0x401b6800,   // mfc0  k1, Cause
    0x7f7b05c0,   // ext   k1, k1, 23, 1      (IV)
    0x001bd9c0,   // sll   k1, k1, 7
    0x401a7801,   // mfc0  k0, EBase
    0x001ad302,   // srl   k0, k0, 12
    0x001ad300,   // sll   k0, k0, 12
    0x035bd021,   // addu  k0, k0, k1
    0x275a0180,   // addiu k0, k0, 0x180
    0x03400008,   // jr    k0
    0x000000c0,   // ehb
};

const int kRegIds[] = {
    UC_MIPS_REG_0,  UC_MIPS_REG_1,  UC_MIPS_REG_2,  UC_MIPS_REG_3,  UC_MIPS_REG_4,  UC_MIPS_REG_5,  UC_MIPS_REG_6,
    UC_MIPS_REG_7,  UC_MIPS_REG_8,  UC_MIPS_REG_9,  UC_MIPS_REG_10, UC_MIPS_REG_11, UC_MIPS_REG_12, UC_MIPS_REG_13,
    UC_MIPS_REG_14, UC_MIPS_REG_15, UC_MIPS_REG_16, UC_MIPS_REG_17, UC_MIPS_REG_18, UC_MIPS_REG_19, UC_MIPS_REG_20,
    UC_MIPS_REG_21, UC_MIPS_REG_22, UC_MIPS_REG_23, UC_MIPS_REG_24, UC_MIPS_REG_25, UC_MIPS_REG_26, UC_MIPS_REG_27,
    UC_MIPS_REG_28, UC_MIPS_REG_29, UC_MIPS_REG_30, UC_MIPS_REG_31, UC_MIPS_REG_HI, UC_MIPS_REG_LO,
    UC_MIPS_REG_CP0_STATUS,
};
static_assert(sizeof kRegIds / sizeof kRegIds[0] == 35);

void hook_block(uc_engine *, uint64_t address, uint32_t size, void *self) {
    static_cast<IssCpu *>(self)->on_block(address, size);
}
uint64_t hook_sfr_read(uc_engine *, uint64_t offset, unsigned size, void *self) {
    return static_cast<IssCpu *>(self)->on_sfr_read(offset, size);
}
void hook_sfr_write(uc_engine *, uint64_t offset, unsigned size, uint64_t value, void *self) {
    static_cast<IssCpu *>(self)->on_sfr_write(offset, size, value);
}
void hook_intr(uc_engine *, uint32_t intno, void *self) { static_cast<IssCpu *>(self)->on_exception(intno); }

void check(uc_err err, const char *what) {
    if (err != UC_ERR_OK) throw std::runtime_error(std::string("instruction-set CPU: ") + what + ": " + uc_strerror(err));
}

// A fixed pattern for RAM at power-on: the chip's RAM holds no known value
// then, and firmware must not rely on one; a fixed one keeps runs repeatable.
void fill_power_on(std::vector<uint8_t> &ram) {
    uint32_t x = 0x2545F491u;
    for (size_t i = 0; i < ram.size(); i += 4) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        std::memcpy(&ram[i], &x, 4);
    }
}

}  // namespace

IssCpu::IssCpu(Engine &engine, const ElfFile &elf)
    : engine_(engine), elf_(elf), ram_(kRamSize), flash_(kFlashSize, 0xFF), boot_(kBootSize, 0xFF),
      stub_(kStubSize, 0), snapshot_ram_(kRamSize) {
    for (const ElfFile::Chunk &c : elf.chunks()) {
        uint8_t *to = memory(c.physical, c.bytes.size());
        if (!to || c.physical < kFlashPhys)
            throw std::runtime_error(elf.path() + ": a segment at 0x" + [&] {
                char b[16];
                std::snprintf(b, sizeof b, "%08X", c.physical);
                return std::string(b);
            }() + " lies outside the chip's flash");
        std::memcpy(to, c.bytes.data(), c.bytes.size());
    }
    std::memcpy(stub_.data(), kStub, sizeof kStub);
    fill_power_on(ram_);
    open_engine();
}

IssCpu::~IssCpu() { close_engine(); }

void IssCpu::open_engine() {
    close_engine();
    check(uc_open(UC_ARCH_MIPS, static_cast<uc_mode>(UC_MODE_MIPS32 | UC_MODE_LITTLE_ENDIAN), &uc_), "open");
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_MIPS32_4KEM), "CPU model");
    // Physical ranges, each mapped once; KSEG0 and KSEG1 addresses reach them.
    check(uc_mem_map_ptr(uc_, kRamPhys, kRamSize, UC_PROT_ALL, ram_.data()), "RAM");
    check(uc_mem_map_ptr(uc_, kFlashPhys, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()), "program flash");
    check(uc_mem_map_ptr(uc_, kBootPhys, kBootSize, UC_PROT_READ | UC_PROT_EXEC, boot_.data()), "boot flash");
    check(uc_mem_map_ptr(uc_, kStubPhys, kStubSize, UC_PROT_ALL, stub_.data()), "interrupt stub");
    check(uc_mmio_map(uc_, kSfrPhys, kSfrSize, hook_sfr_read, this, hook_sfr_write, this), "registers");
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void *>(hook_block), this, 1, 0), "block hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void *>(hook_intr), this, 1, 0), "exception hook");
}

void IssCpu::close_engine() {
    if (uc_) uc_close(uc_);
    uc_ = nullptr;
}

uint8_t *IssCpu::memory(uint32_t address, size_t size) {
    return const_cast<uint8_t *>(static_cast<const IssCpu *>(this)->memory(address, size));
}

const uint8_t *IssCpu::memory(uint32_t address, size_t size) const {
    uint32_t p = physical_address(address);
    auto in = [&](uint32_t base, const std::vector<uint8_t> &m) -> const uint8_t * {
        if (p < base || p - base > m.size() || size > m.size() - (p - base)) return nullptr;
        return m.data() + (p - base);
    };
    if (auto *r = in(kRamPhys, ram_)) return r;
    if (auto *r = in(kFlashPhys, flash_)) return r;
    if (auto *r = in(kBootPhys, boot_)) return r;
    return in(kStubPhys, stub_);
}

uint32_t IssCpu::read_word(uint32_t address) const {
    const uint8_t *p = memory(address, 4);
    uint32_t v = 0;
    if (p) std::memcpy(&v, p, 4);
    return v;
}

uint32_t IssCpu::devcfg(int n) const { return read_word(kDevcfgPhys + 4 * static_cast<uint32_t>(3 - n)); }

uint32_t IssCpu::reg(int n) const {
    uint32_t v = 0;
    if (n >= 0 && n < 32) uc_reg_read(uc_, kRegIds[n], &v);
    return v;
}

uint32_t IssCpu::status() const {
    uint32_t v = 0;
    uc_reg_read(uc_, UC_MIPS_REG_CP0_STATUS, &v);
    return v;
}

// ---------------------------------------------------------------- reset

void IssCpu::reset(bool power_on) {
    // A reset leaves RAM as it was (the start-up initialises what it uses);
    // at power-on it holds no known value.
    if (power_on) fill_power_on(ram_);
    open_engine();   // a fresh core: Status = BEV | ERL, kernel mode
    pc_ = kResetVector;
    pending_cost_ = 0;
    waiting_ = halted_ = false;
    fault_.clear();
    reanchor(kResetVector);
    ++activity_;
    hang_begin_ = hang_end_ = 0;
    spinning_ = false;
    halt_noted_ = false;
}

// ---------------------------------------------------------------- running

bool IssCpu::interrupt_allowed(uint32_t status) const {
    int level = engine_.pending_level();
    if (level == 0 || (status & (kIe | kExl | kErl)) != kIe) return false;
    return level > static_cast<int>((status >> 10) & 0x3F);
}

bool IssCpu::try_interrupt() {
    uint32_t st = status();
    if (!interrupt_allowed(st)) return false;
    // Deliver through the stub: EPC from the scratch word, Status.EXL now.
    std::memcpy(stub_.data() + kScratchOffset, &pc_, 4);
    st |= kExl;
    uc_reg_write(uc_, UC_MIPS_REG_CP0_STATUS, &st);
    pc_ = kStubBase;
    waiting_ = false;
    engine_.cpu_charge(costs_.exception_entry);
    engine_.cpu_interrupt_taken();
    ++stats_.interrupts;
    ++activity_;
    return true;
}

void IssCpu::halt(const std::string &why) {
    halted_ = true;
    fault_ = why;
    engine_.log().add(engine_.now(), "cpu", why);
    std::fprintf(stderr, "tesmar: %s\n", why.c_str());
}

void IssCpu::update_limit() {
    limit_ = engine_.cpu_deadline();
    if (engine_.cpu_predicate_active()) limit_ = std::min(limit_, next_predicate_poll_);
}

void IssCpu::run() {
    ++activity_;   // the host may have changed RAM or devices since the last run
    while (!engine_.cpu_must_return()) {
        if (halted_) {
            // A stopped core: time passes, the models (the watchdog among
            // them) go on; nothing executes.
            engine_.cpu_idle_to_next_event();
            continue;
        }
        if (waiting_ || spinning_ || (spinning_ = spin_here())) {
            // Asleep in `wait`, or stuck: time passes from event to event
            // until an interrupt can be taken (its EPC is where the CPU is).
            if (try_interrupt()) {
                spinning_ = false;
                continue;
            }
            engine_.cpu_idle_to_next_event();
            continue;
        }
        try_interrupt();
        if (engine_.cpu_predicate_active() && engine_.now() >= next_predicate_poll_) {
            next_predicate_poll_ = engine_.now() + kPredicatePoll;
            if (engine_.cpu_service()) break;
        }
        update_limit();
        if (engine_.now() >= limit_) {
            if (engine_.cpu_service()) break;
            continue;
        }
        stop_requested_ = false;
        exception_seen_ = false;
        uc_err err = uc_emu_start(uc_, pc_, kNeverPc, 0, 0);
        ++stats_.stops;
        // The block that ended the run (wait, fault) has executed: charge it.
        engine_.cpu_charge(pending_cost_);
        pending_cost_ = 0;
        uint32_t pc = 0;
        uc_reg_read(uc_, UC_MIPS_REG_PC, &pc);
        if (err != UC_ERR_OK || exception_seen_) {
            char text[160];
            std::snprintf(text, sizeof text, "CPU fault: %s (exception %u) in the block at 0x%08X (%s)",
                          err != UC_ERR_OK ? uc_strerror(err) : "exception", exception_, last_block_,
                          elf_.symbol_at(last_block_).c_str());
            pc_ = last_block_;
            halt(text);
            continue;
        }
        pc_ = pc;
        if (stop_requested_) {
            if (engine_.now() >= engine_.cpu_deadline()) engine_.cpu_service();
            continue;
        }
        if (read_word(pc - 4) == kWaitInstruction) {
            ++stats_.waits;
            waiting_ = true;
            ++activity_;
            note_halt(pc - 4);
            continue;
        }
        char text[96];
        std::snprintf(text, sizeof text, "CPU stopped for no known reason at 0x%08X", pc);
        halt(text);
    }
}

uint32_t IssCpu::block_cost(uint32_t address, uint32_t size) const {
    const uint8_t *code = memory(address, size);
    uint32_t p = physical_address(address);
    uint32_t fetch = p >= kStubPhys && p < kStubPhys + kStubSize ? 0
                     : p < kRamPhys + kRamSize                   ? costs_.ram_fetch
                                                                 : costs_.flash_fetch;
    uint32_t n = size / 4, cost = n * fetch;
    if (!code || fetch == 0) return cost;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t w;
        std::memcpy(&w, code + 4 * i, 4);
        uint32_t op = w >> 26;
        // lb lh lwl lw lbu lhu lwr, sb sh swl sw swr, ll sc
        if ((op >= 0x20 && op <= 0x26) || (op >= 0x28 && op <= 0x2B) || op == 0x2E || op == 0x30 || op == 0x38)
            cost += costs_.data_access;
    }
    return cost;
}

void IssCpu::on_block(uint64_t address, uint32_t size) {
    engine_.cpu_charge(pending_cost_);
    pending_cost_ = 0;
    const uint32_t a = static_cast<uint32_t>(address);
    if (loop_skipping_) {
        if (a == anchor_) loop_visit();
        else if (++since_visit_ > kAnchorTimeout) reanchor(a);
    }
    if (engine_.now() >= limit_ || (engine_.pending_level() != 0 && interrupt_allowed(status())) ||
        (a >= hang_begin_ && a < hang_end_ && (status() & (kIe | kExl | kErl)) == kIe)) {
        stop_requested_ = true;
        uc_emu_stop(uc_);
        return;
    }
    last_block_ = a;
    pending_cost_ = block_cost(a, size);
    stats_.instructions += size / 4;
    ++stats_.blocks;
}

uint64_t IssCpu::on_sfr_read(uint64_t offset, unsigned size) {
    engine_.cpu_charge(costs_.peripheral_access);
    uint32_t address = kSfrVirt + static_cast<uint32_t>(offset);
    bool effect = false;
    uint32_t word = engine_.bus_read(address & ~3u, &effect);
    uint32_t value = size >= 4 ? word : (word >> (8 * (address & 3))) & (size == 1 ? 0xFFu : 0xFFFFu);
    if (effect) ++activity_;
    return value;
}

void IssCpu::on_sfr_write(uint64_t offset, unsigned size, uint64_t value) {
    engine_.cpu_charge(costs_.peripheral_access);
    uint32_t address = kSfrVirt + static_cast<uint32_t>(offset);
    uint32_t v = static_cast<uint32_t>(value);
    // A byte or halfword store reaches its lanes of the word; on the
    // SET/CLR/INV companions the other lanes, zero, change nothing.
    if (size < 4) v = (v & (size == 1 ? 0xFFu : 0xFFFFu)) << (8 * (address & 3));
    engine_.bus_write(address & ~3u, v);
    ++activity_;
    // The write may have scheduled an earlier event.
    update_limit();
}

void IssCpu::on_exception(uint32_t intno) {
    exception_ = intno;
    exception_seen_ = true;
    uc_emu_stop(uc_);
}

// ---------------------------------------------------------------- idle-loop skipping
//
// The block hook keeps an anchor: a block address it waits to see again.
// When the anchor does not come round within kAnchorTimeout blocks, the
// code has moved on and the current block becomes the anchor. At each visit
// of the anchor the machine state may be compared with a snapshot taken at
// an earlier visit: when nothing happened since the snapshot (no register
// write, no register read with an effect, no interrupt, no model event) and
// the whole state (general registers, HI/LO, Status, all of RAM) is what it
// was, the CPU is at a fixed point: the models have not changed, so the
// stretch since the snapshot would repeat exactly, again and again, until a
// model event changes what the code reads. Time then jumps whole stretches to
// just before the next event, which the loop sees at exactly the cycle it
// would have seen it stepping.
//
// Loops that are busy (their registers or RAM change) would pay for a
// comparison at every pass; after each failed comparison the next one waits
// twice as many visits, up to kMaxBackoff, until the code moves on.

void IssCpu::reanchor(uint32_t address) {
    anchor_ = address;
    since_visit_ = 0;
    visits_ = 0;
    backoff_ = 1;
    have_snapshot_ = false;
    ram_snapshot_ = false;
    new_baseline();
}

void IssCpu::new_baseline() {
    snap_cycles_ = engine_.now();
    snap_activity_ = activity_;
    snap_events_ = engine_.events_processed();
}

void IssCpu::loop_visit() {
    since_visit_ = 0;
    const bool clean = snap_activity_ == activity_ && engine_.events_processed() == snap_events_;
    if (!clean) {
        have_snapshot_ = ram_snapshot_ = false;
        new_baseline();
        return;
    }
    if (++visits_ % backoff_ != 0) return;
    uint32_t regs[35];
    void *ptrs[35];
    for (int i = 0; i < 35; ++i) ptrs[i] = &regs[i];
    uc_reg_read_batch(uc_, const_cast<int *>(kRegIds), ptrs, 35);
    // Registers first (cheap); RAM only once they repeat.
    if (!have_snapshot_ || std::memcmp(regs, snapshot_regs_, sizeof regs) != 0) {
        if (have_snapshot_) backoff_ = std::min(backoff_ * 2, kMaxBackoff);
        std::memcpy(snapshot_regs_, regs, sizeof regs);
        have_snapshot_ = true;
        ram_snapshot_ = false;
        new_baseline();
        return;
    }
    if (!ram_snapshot_ || std::memcmp(ram_.data(), snapshot_ram_.data(), kRamSize) != 0) {
        if (ram_snapshot_) backoff_ = std::min(backoff_ * 2, kMaxBackoff);
        std::memcpy(snapshot_ram_.data(), ram_.data(), kRamSize);
        ram_snapshot_ = true;
        new_baseline();
        return;
    }
    // A fixed point: jump whole stretches to just before the next event.
    const Cycles now = engine_.now(), span = now - snap_cycles_;
    Cycles target = std::min(engine_.next_event_time(), limit_);
    if (span == 0 || target == kNever || target <= now) return;
    Cycles whole = (target - now - 1) / span;
    if (whole == 0) return;
    engine_.cpu_skip(whole * span);
    ++stats_.loops_skipped;
    stats_.skipped_cycles += whole * span;
    new_baseline();
}

// ---------------------------------------------------------------- the kernel's records
//
// What the kernel keeps in RAM by name (docs/architecture.md, "The chip
// image"): kernel_threads, pointers to the thread records in creation order
// (0 = idle), kernel_thread_count, the interrupt stack kernel_isr_stack, and
// for a halt the fault stop _fault_stop with kernel_halt_reason (a string),
// _fault_cause and _fault_epc.

namespace {
// A thread record (platform/kernel/kernel.cpp), 56 bytes on every build: the
// pointers next, sleep_next, entry and stack each in an 8-byte slot (on the
// little-endian chip in its low word), then stack_size, wake_tick, priority,
// state, context, index.
constexpr uint32_t kRecordEntry = 16, kRecordStack = 24, kRecordStackSize = 32, kRecordPriority = 40;
constexpr uint32_t kRecordBytes = 56;
constexpr uint8_t kStackFill = 0xA5;
constexpr int kMaxThreads = 16;

std::string demangled(const std::string &name) {
    int status = 0;
    char *d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    std::string out = status == 0 && d ? d : name;
    std::free(d);
    if (auto paren = out.find('('); paren != std::string::npos) out.resize(paren);
    return out;
}
}  // namespace

size_t IssCpu::untouched(uint32_t address, uint32_t size) const {
    const uint8_t *p = memory(address, size);
    if (!p) return 0;
    size_t n = 0;
    while (n < size && p[n] == kStackFill) ++n;
    return n;
}

void IssCpu::note_halt(uint32_t wait_pc) {
    const ElfFile::Symbol *stop = elf_.symbol("_fault_stop");
    if (halt_noted_ || !stop || wait_pc < stop->value || wait_pc >= stop->value + std::max<uint32_t>(stop->size, 64))
        return;
    halt_noted_ = true;
    std::string why;
    if (const ElfFile::Symbol *r = elf_.symbol("kernel_halt_reason")) {
        uint32_t text = read_word(r->value);
        for (const uint8_t *c = memory(text, 1); c && *c && why.size() < 120; c = memory(++text, 1))
            why += static_cast<char>(*c);
    }
    if (why.empty()) {
        char buf[96];
        const ElfFile::Symbol *cause = elf_.symbol("_fault_cause"), *epc = elf_.symbol("_fault_epc");
        std::snprintf(buf, sizeof buf, "CPU exception, Cause 0x%08X, EPC 0x%08X", cause ? read_word(cause->value) : 0,
                      epc ? read_word(epc->value) : 0);
        why = buf;
    }
    engine_.log().add(engine_.now(), "kernel", "SYSTEM HALTED: " + why);
    std::fprintf(stderr, "tesmar: kernel halted the system: %s\n", why.c_str());
}

std::vector<ThreadStats> IssCpu::thread_stats() const {
    std::vector<ThreadStats> out;
    const ElfFile::Symbol *threads = elf_.symbol("kernel_threads"), *count = elf_.symbol("kernel_thread_count");
    if (!threads || !count) return out;
    const int n = std::min(static_cast<int>(read_word(count->value)), kMaxThreads);
    for (int i = 0; i < n; ++i) {
        uint32_t record = read_word(threads->value + 4u * static_cast<uint32_t>(i));
        if (!memory(record, kRecordBytes)) continue;
        ThreadStats t;
        t.context = i;
        uint32_t entry = read_word(record + kRecordEntry);
        t.entry = demangled(elf_.symbol_at(entry));
        t.name = i == 0 ? "idle" : t.entry;
        if (t.name.empty()) t.name = "?";
        t.priority = read_word(record + kRecordPriority);
        uint32_t stack = read_word(record + kRecordStack), size = read_word(record + kRecordStackSize);
        t.stack_size = size;
        t.stack_used = size - untouched(stack, size);
        out.push_back(t);
    }
    if (const ElfFile::Symbol *isr = elf_.symbol("kernel_isr_stack"); isr && isr->size) {
        ThreadStats t;
        t.context = -1;
        t.name = "interrupts";
        t.stack_size = isr->size;
        t.stack_used = isr->size - untouched(isr->value, isr->size);
        out.push_back(t);
    }
    return out;
}

bool IssCpu::hang_thread(const std::string &entry_name) {
    const ElfFile::Symbol *s = elf_.function(entry_name);
    if (!s || s->size == 0) return false;
    hang_begin_ = s->value;
    hang_end_ = s->value + s->size;
    return true;
}

bool IssCpu::spin_here() const {
    if (pc_ < hang_begin_ || pc_ >= hang_end_) return false;
    return (status() & (kIe | kExl | kErl)) == kIe;
}

}  // namespace tesmar::sim
