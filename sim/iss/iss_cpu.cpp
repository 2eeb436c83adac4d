#include "iss/iss_cpu.h"

#include <unicorn/unicorn.h>


#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

#include "chip/bus_matrix.h"
#include "chip/clocks.h"
#include "chip/interrupt_controller.h"
#include "chip/memory_map.h"
#include "include/mips32_cp0.h"
#include "iss/mips_decode.h"
#include "kernel/thread_record.h"

namespace tesmar::sim {

namespace {

using memory_map::kBootPhys, memory_map::kBootSize, memory_map::kDevcfgPhys, memory_map::kFlashPhys,
    memory_map::kFlashSize, memory_map::kRamPhys, memory_map::kRamSize, memory_map::kSfrPhys, memory_map::kSfrSize,
    memory_map::kSfrVirt;
constexpr uint32_t kStubPhys = 0x1E000000u, kStubSize = 4096;
constexpr uint32_t kNeverPc = 1;                    // `until` address no PC can reach

// CP0 Status bits (include/mips32_cp0.h, which the kernel's port shares).
constexpr uint32_t kIe = CP0_STATUS_IE, kExl = CP0_STATUS_EXL, kErl = CP0_STATUS_ERL, kUm = CP0_STATUS_UM,
                   kImIpl = CP0_STATUS_IPL_MASK, kIm10 = CP0_STATUS_IM10;
constexpr uint32_t kBev = CP0_STATUS_BEV, kCu0 = CP0_STATUS_CU0;
// The bits reset leaves undefined: IE, EXL, UM, IM7..IM0 (IPL), CU0.
constexpr uint32_t kStatusUndefined = kIe | kExl | kUm | kImIpl | kIm10 | kCu0;
// Cause bits.
constexpr uint32_t kCauseBd = CP0_CAUSE_BD, kCauseIv = CP0_CAUSE_IV, kCauseIpRipl = CP0_CAUSE_RIPL_MASK,
                   kCauseExc = CP0_CAUSE_EXC_MASK;
// Status.IPL (EIC mode) and Cause.RIPL: a level in the six-bit field.
constexpr uint32_t status_ipl(uint32_t status) { return (status & kImIpl) >> CP0_STATUS_IPL_SHIFT; }
constexpr uint32_t as_ripl(uint32_t level) { return (level << CP0_CAUSE_RIPL_SHIFT) & kCauseIpRipl; }
// Config3: VInt and VEIC, both set on the PIC32MX's M4K.
constexpr uint32_t kConfig3VInt = 0x20u, kConfig3Veic = 0x40u;
// Vector offsets (MIPS32 PRA, "Exception Vector Locations").
constexpr uint32_t kBevBase = 0xBFC00200u, kGeneralOffset = 0x180, kInterruptOffset = 0x200;
// QEMU's MIPS exception numbers as Unicorn's interrupt hook reports them.
enum : uint32_t {
    kQemuAdEL = 12, kQemuAdES = 13, kQemuIBE = 15, kQemuSyscall = 17, kQemuBreak = 18, kQemuCpU = 19,
    kQemuRI = 20, kQemuOverflow = 21, kQemuTrap = 22, kQemuDBE = 28,
};
// What is watched of the image's moves to CP0.
constexpr uint32_t kWriteCause = 1, kWriteIntCtl = 2, kWriteEBase = 3;
// The two-speed start-up: the primary oscillator's start-up timer counts
// 1024 of its cycles, then the PLL locks within TLOCK (2 ms at most).
constexpr uint64_t kFrcHz = 8'000'000;
constexpr uint64_t kOscStartupCycles = 1024;
constexpr double kPllLockSeconds = 2e-3;
// At most this many exceptions are logged per boot (a fault loop logs once).
constexpr size_t kLoggedExceptions = 16;
constexpr size_t kKeptExceptions = 64;
// While a predicate is active, it is checked at least this often (cycles).
constexpr Cycles kPredicatePoll = 800;   // 10 us at 80 MHz

// The entry stubs (see iss_cpu.h). k1 holds the return address, k0 the vector.
constexpr uint32_t kStubEnterWithEpc = 0x000, kStubEnterKeepEpc = 0x010, kStubProbeBadVAddr = 0x020,
                   kStubSeedEpc = 0x030, kStubSlot = 0x040;
constexpr uint32_t kStubWords[] = {
    // enter, writing EPC
    0x409b7000,   // mtc0   k1, EPC
    0x03400408,   // jr.hb  k0
    0x00000000,   // nop
    0x00000000,
    // enter, EPC kept (an exception while Status.EXL is set)
    0x03400408,   // jr.hb  k0
    0x00000000,
    0x00000000,
    0x00000000,
    // probe: k0 <- BadVAddr
    0x401a4000,   // mfc0   k0, BadVAddr
    0x00000000,
    0x00000000,
    0x00000000,
    // reset: EPC and ErrorEPC <- k1
    0x409b7000,   // mtc0   k1, EPC
    0x409bf000,   // mtc0   k1, ErrorEPC
    0x00000000,
    0x00000000,
    // a delay slot for a branch left pending (see finish_pending_branch)
    0x00000000,   // nop
    0x00000000,
    0x00000000,
    0x00000000,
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
constexpr int kK0 = 26, kK1 = 27;

void hook_block(uc_engine *, uint64_t address, uint32_t size, void *self) {
    static_cast<IssCpu *>(self)->on_block(address, size);
}
void hook_code(uc_engine *, uint64_t address, uint32_t, void *self) { static_cast<IssCpu *>(self)->on_code(address); }
void hook_cp0(uc_engine *, uint64_t address, uint32_t, void *self) {
    static_cast<IssCpu *>(self)->on_cp0_access(address);
}
uint64_t hook_sfr_read(uc_engine *, uint64_t offset, unsigned size, void *self) {
    return static_cast<IssCpu *>(self)->on_sfr_read(offset, size);
}
void hook_sfr_write(uc_engine *, uint64_t offset, unsigned size, uint64_t value, void *self) {
    static_cast<IssCpu *>(self)->on_sfr_write(offset, size, value);
}
void hook_intr(uc_engine *, uint32_t intno, void *self) { static_cast<IssCpu *>(self)->on_exception(intno); }
bool hook_invalid(uc_engine *, uc_mem_type type, uint64_t address, int, int64_t, void *self) {
    return static_cast<IssCpu *>(self)->on_bad_access(static_cast<int>(type), address);
}
void hook_flash_read(uc_engine *, uc_mem_type, uint64_t, int, int64_t, void *self) {
    static_cast<IssCpu *>(self)->on_flash_read();
}
void hook_watch(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t, void *self) {
    static_cast<IssCpu *>(self)->on_watched_access(address, size, type == UC_MEM_WRITE);
}

void check(uc_err err, const char *what) {
    if (err != UC_ERR_OK) throw std::runtime_error(std::string("instruction-set CPU: ") + what + ": " + uc_strerror(err));
}

std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

bool in_range(uint32_t physical, uint32_t base, uint32_t size) { return physical >= base && physical - base < size; }

// Interrupts on: IE set, EXL and ERL clear.
bool interrupts_on(uint32_t status) { return (status & (kIe | kExl | kErl)) == kIe; }

}  // namespace

IssCpu::IssCpu(Engine &engine, const ElfFile &elf)
    : engine_(engine), elf_(elf), ram_(kRamSize), flash_(kFlashSize, 0xFF), boot_(kBootSize, 0xFF),
      stub_(kStubSize, 0), snapshot_ram_(kRamSize) {
    // Only the two flashes hold an image (not RAM, not the stub page).
    for (const ElfFile::Chunk &c : elf.chunks()) {
        const uint64_t end = uint64_t{c.physical} + c.bytes.size();
        const bool in_flash = (c.physical >= kFlashPhys && end <= uint64_t{kFlashPhys} + kFlashSize) ||
                              (c.physical >= kBootPhys && end <= uint64_t{kBootPhys} + kBootSize);
        if (!in_flash)
            throw std::runtime_error(elf.path() + ": a segment at " + hex(c.physical) + " lies outside the chip's flash");
        std::memcpy(memory(c.physical, c.bytes.size()), c.bytes.data(), c.bytes.size());
    }
    std::memcpy(stub_.data(), kStubWords, sizeof kStubWords);
    open_engine();
}

IssCpu::~IssCpu() { close_engine(); }

IssProfiler &IssCpu::start_profile() {
    if (!profiler_) profiler_ = std::make_unique<IssProfiler>(engine_, *this, elf_);
    return *profiler_;
}

std::vector<CpuLoad> IssCpu::cpu_load() { return profiler_ ? profiler_->load() : std::vector<CpuLoad>{}; }

void IssCpu::open_engine() {
    close_engine();
    watch_hooks_.clear();
    watch_generation_ = ~uint64_t{0};
    check(uc_open(UC_ARCH_MIPS, static_cast<uc_mode>(UC_MODE_MIPS32 | UC_MODE_LITTLE_ENDIAN), &uc_), "open");
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_MIPS32_4KEM), "CPU model");
    // Physical ranges, each mapped once; KSEG0 and KSEG1 addresses reach them.
    // The stub page is for fetches only: a load or store there is a bus error.
    check(uc_mem_map_ptr(uc_, kRamPhys, kRamSize, UC_PROT_ALL, ram_.data()), "RAM");
    check(uc_mem_map_ptr(uc_, kFlashPhys, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()), "program flash");
    check(uc_mem_map_ptr(uc_, kBootPhys, kBootSize, UC_PROT_READ | UC_PROT_EXEC, boot_.data()), "boot flash");
    check(uc_mem_map_ptr(uc_, kStubPhys, kStubSize, UC_PROT_EXEC, stub_.data()), "entry stubs");
    check(uc_mmio_map(uc_, kSfrPhys, kSfrSize, hook_sfr_read, this, hook_sfr_write, this), "registers");
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void *>(hook_block), this, 1, 0), "block hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void *>(hook_intr), this, 1, 0), "exception hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(hook_invalid), this, 1, 0),
          "bus error hook");
    // Data loads from flash pay its wait states: hooks on flash's virtual
    // addresses only (hook ranges are virtual; instruction fetches do not
    // reach read hooks).
    for (uint32_t segment : {memory_map::kKseg0, memory_map::kKseg1}) {
        if (!flash_read_timing_) break;
        check(uc_hook_add(uc_, &h, UC_HOOK_MEM_READ, reinterpret_cast<void *>(hook_flash_read), this,
                          segment | kFlashPhys, (segment | kFlashPhys) + kFlashSize - 1),
              "flash read hook");
        check(uc_hook_add(uc_, &h, UC_HOOK_MEM_READ, reinterpret_cast<void *>(hook_flash_read), this,
                          segment | kBootPhys, (segment | kBootPhys) + kBootSize - 1),
              "boot flash read hook");
    }
    if (precise_) {
        check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void *>(hook_code), this, 1, 0), "code hook");
    } else {
        // Only the image's CP0 moves that the back end must see or answer.
        for (uint32_t a : cause_reads_)
            check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void *>(hook_cp0), this, a, a), "CP0 hook");
        for (const auto &[a, which] : cp0_writes_)
            check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void *>(hook_cp0), this, a, a), "CP0 hook");
    }
    uint32_t config3 = 0;
    uc_reg_read(uc_, UC_MIPS_REG_CP0_CONFIG3, &config3);
    config3 |= kConfig3VInt | kConfig3Veic;
    uc_reg_write(uc_, UC_MIPS_REG_CP0_CONFIG3, &config3);
}

void IssCpu::close_engine() {
    if (uc_) uc_close(uc_);
    uc_ = nullptr;
}

// The image's moves from Cause and to Cause, IntCtl and EBase, found once,
// at the first reset, in both flashes (the only memories code may run from), each under
// the KSEG0 and KSEG1 address it may be fetched from.
void IssCpu::scan_cp0_accesses() {
    cause_reads_.clear();
    cp0_writes_.clear();
    auto scan = [&](const std::vector<uint8_t> &mem, uint32_t phys) {
        for (size_t i = 0; i + 4 <= mem.size(); i += 4) {
            uint32_t w;
            std::memcpy(&w, &mem[i], 4);
            uint32_t which = mips::is_mtc0(w, 13, 0)   ? uint32_t{kWriteCause}
                             : mips::is_mtc0(w, 12, 1) ? kWriteIntCtl
                             : mips::is_mtc0(w, 15, 1) ? kWriteEBase
                                                       : 0u;
            const bool read = mips::is_mfc0(w, 13, 0);
            if (!which && !read) continue;
            for (uint32_t segment : {memory_map::kKseg0, memory_map::kKseg1}) {
                const uint32_t a = segment | (phys + static_cast<uint32_t>(i));
                if (read) cause_reads_.insert(a);
                else cp0_writes_[a] = which;
            }
        }
    };
    scan(flash_, kFlashPhys);
    scan(boot_, kBootPhys);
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

void IssCpu::write_reg(int id, uint32_t value) { uc_reg_write(uc_, id, &value); }

void IssCpu::set_reg(int n, uint32_t value) {
    if (n >= 1 && n < 34) write_reg(kRegIds[n], value);   // 32 HI, 33 LO
    ++activity_;
}

void IssCpu::set_pc(uint32_t pc) {
    pc_ = pc;
    waiting_ = spinning_ = false;
    ++activity_;
}

uint32_t IssCpu::hi() const {
    uint32_t v = 0;
    uc_reg_read(uc_, UC_MIPS_REG_HI, &v);
    return v;
}

uint32_t IssCpu::lo() const {
    uint32_t v = 0;
    uc_reg_read(uc_, UC_MIPS_REG_LO, &v);
    return v;
}

// ---------------------------------------------------------------- debugger stops

void IssCpu::set_debug_stops(DebugStops *stops) {
    if (stops && !precise_)
        throw std::logic_error("debugger stops need the precise interrupt mode (set_precise before the first run)");
    debug_ = stops;
    watch_generation_ = ~uint64_t{0};
}

// At an instruction boundary that is not a delay slot, with stops armed:
// a watched access of the instruction before, a finished step, or a
// breakpoint (passed once at the boundary the CPU resumed from).
bool IssCpu::debug_boundary(uint32_t pc) {
    DebugStops &d = *debug_;
    StopReason r;
    if (d.pending.kind != StopKind::kNone) {
        r = d.pending;
        d.pending = {};
    } else if (d.step && d.step_done) {
        r.kind = StopKind::kStep;
    } else if (pc != d.resume_pc && d.is_breakpoint(pc)) {
        r.kind = StopKind::kBreakpoint;
    }
    d.resume_pc = 1;
    if (r.kind == StopKind::kNone) return false;
    r.pc = pc;
    d.stopped = r;
    d.step = d.step_done = false;
    engine_.cpu_debug_stop();
    return true;
}

// Memory hooks on the watched ranges of RAM and flash only, under both
// their KSEG0 and KSEG1 addresses; the register window is checked in
// on_sfr_read/on_sfr_write. A word access that overlaps a range's start
// begins up to 3 bytes before it.
void IssCpu::sync_watch_hooks() {
    if (!debug_ || debug_->generation == watch_generation_) return;
    for (size_t h : watch_hooks_) uc_hook_del(uc_, static_cast<uc_hook>(h));
    watch_hooks_.clear();
    watch_generation_ = debug_->generation;
    for (const WatchRange &w : debug_->watches) {
        const uint32_t p = physical_address(w.address);
        if (in_range(p, kSfrPhys, kSfrSize) || w.length == 0) continue;
        const uint32_t first = p >= 3 ? p - 3 : 0, last = p + w.length - 1;
        int types = 0;
        if (w.kind != WatchKind::kRead) types |= UC_HOOK_MEM_WRITE;
        if (w.kind != WatchKind::kWrite) types |= UC_HOOK_MEM_READ;
        for (uint32_t segment : {memory_map::kKseg0, memory_map::kKseg1}) {
            uc_hook h;
            check(uc_hook_add(uc_, &h, types, reinterpret_cast<void *>(hook_watch), this, segment | first, segment | last),
                  "watch hook");
            watch_hooks_.push_back(static_cast<size_t>(h));
        }
    }
}

void IssCpu::on_watched_access(uint64_t address, int size, bool write) {
    if (absorbing_ || !debug_) return;
    debug_->note_access(static_cast<uint32_t>(address), static_cast<uint32_t>(size), write);
}

// The first `n` of r0..r31, HI, LO, Status, in one call.
void IssCpu::read_registers(uint32_t *regs, int n) const {
    void *ptrs[35];
    for (int i = 0; i < n; ++i) ptrs[i] = &regs[i];
    uc_reg_read_batch(uc_, const_cast<int *>(kRegIds), ptrs, n);
}

uint32_t IssCpu::status() const {
    uint32_t v = 0;
    uc_reg_read(uc_, UC_MIPS_REG_CP0_STATUS, &v);
    return v;
}

uint32_t IssCpu::cause() const {
    // In compatibility mode the IP lines show the controller's request as it
    // is now; in EIC mode RIPL holds the level of the interrupt taken.
    if (eic_mode(status())) return cause_;
    return (cause_ & ~kCauseIpRipl) | as_ripl(static_cast<uint32_t>(engine_.pending_level()));
}

// ---------------------------------------------------------------- reset

void IssCpu::reset(bool power_on) {
    // The image's CP0 moves, as the first run finds the flash (patches made
    // before it count); the flash does not change after that.
    if (!cp0_scanned_) scan_cp0_accesses();
    cp0_scanned_ = true;
    open_engine();   // a fresh core: Status = BEV | ERL, kernel mode
    std::fill(cost_cache_.begin(), cost_cache_.end(), CostEntry{});
    seed_reset_state(power_on);
    pc_ = kResetVector;
    pending_cost_ = 0;
    waiting_ = halted_ = false;
    fault_.clear();
    pending_fault_ = {};
    exceptions_.clear();
    last_exception_ = {~0u, 0, false, 0, 0};
    prev_branch_ = stop_after_slot_ = false;
    blocked_noted_ = false;
    blocked_since_ = kNever;
    early_peripheral_noted_ = false;
    reanchor(kResetVector);
    ++activity_;
    hang_begin_ = hang_end_ = 0;
    spinning_ = false;
    halt_noted_ = false;
    if (profiler_) profiler_->on_reset();

    // The clock the core starts on (DEVCFG1 FNOSC, IESO; data sheet,
    // "Oscillator Configuration"): with two-speed start-up it runs from the
    // FRC oscillator until the chosen source is ready.
    switch_at_ = engine_.now();
    slow_factor_ = 1;
    const uint32_t cfg1 = devcfg(1);
    const uint32_t fnosc = cfg1 & 7u;
    const bool two_speed = (cfg1 >> 7) & 1u;
    const bool primary = fnosc == 2 || fnosc == 3, pll = fnosc == 1 || fnosc == 3;
    if (oscillator_start_ && two_speed && (primary || pll)) {
        const double ready = (primary ? double(kOscStartupCycles) / kPrimaryOscillatorHz : 0.0) +
                             (pll ? kPllLockSeconds : 0.0);
        switch_at_ = engine_.now() + static_cast<Cycles>(ready * static_cast<double>(engine_.sysclk_hz()) + 0.5);
        slow_factor_ = static_cast<uint32_t>(std::max<uint64_t>(1, engine_.sysclk_hz() / kFrcHz));
    }
}

// What the architecture leaves undefined at reset gets a pattern drawn from
// the seed (and the boot, so that each reset differs but a run repeats):
// every general register but zero, HI and LO, EPC and ErrorEPC, Status IE,
// EXL, UM, IM/IPL and CU0, Cause BD, IV and ExcCode; at power-on all of RAM.
// Status BEV and ERL are set and IntCtl.VS and EBase have their reset
// values, as the architecture gives them.
void IssCpu::seed_reset_state(bool power_on) {
    std::mt19937_64 random(reset_seed_ * 0x9E3779B97F4A7C15ull + engine_.boots());
    auto next = [&] { return static_cast<uint32_t>(random()); };
    if (power_on) {
        for (size_t i = 0; i < ram_.size(); i += 4) {
            uint32_t x = next();
            std::memcpy(&ram_[i], &x, 4);
        }
    }
    for (int r = 1; r < 34; ++r) write_reg(kRegIds[r], next());
    // EPC and ErrorEPC can only be written by the CPU itself.
    write_reg(UC_MIPS_REG_CP0_STATUS, kBev | kErl);
    write_reg(kRegIds[kK1], next());
    absorbing_ = true;
    uc_emu_start(uc_, kStubBase + kStubSeedEpc, kStubBase + kStubSeedEpc + 8, 0, 0);
    absorbing_ = false;
    write_reg(kRegIds[kK1], next());
    write_reg(UC_MIPS_REG_CP0_STATUS, kBev | kErl | (next() & kStatusUndefined));
    cause_ = next() & (kCauseBd | kCauseIv | kCauseExc);
    intctl_vs_ = 0;
    ebase_ = 0x80000000u;
}

// ---------------------------------------------------------------- interrupts

// External-controller mode (MIPS32 PRA, "Interrupts", EIC mode): Config3.VEIC
// (set: the PIC32's M4K), Cause.IV = 1, Status.BEV = 0, IntCtl.VS != 0.
bool IssCpu::eic_mode(uint32_t status) const {
    return (cause_ & kCauseIv) && !(status & kBev) && intctl_vs_ != 0;
}

bool IssCpu::interrupt_allowed(uint32_t status) const {
    const uint32_t level = static_cast<uint32_t>(engine_.pending_level());
    if (level == 0 || !interrupts_on(status)) return false;
    if (eic_mode(status)) return level > status_ipl(status);
    // Compatibility mode: the request on the IP lines, masked by Status.IM.
    return (as_ripl(level) & status) != 0;
}

std::string IssCpu::interrupt_blocked_reason() const {
    const uint32_t st = status();
    const int level = engine_.pending_level();
    if (level == 0 || !interrupts_on(st) || interrupt_allowed(st)) return "";
    char text[240];
    if (eic_mode(st)) {
        std::snprintf(text, sizeof text, "Status.IPL is %u, above every level the controller can request",
                      status_ipl(st));
        return level > 7 || status_ipl(st) < 7 ? "" : text;
    }
    std::snprintf(text, sizeof text,
                  "the core is in interrupt compatibility mode (%s), where the controller's level %d shows on the "
                  "Cause IP lines and Status.IM (0x%02X) masks it",
                  intctl_vs_ == 0 ? "IntCtl.VS = 0" : !(cause_ & kCauseIv) ? "Cause.IV = 0" : "Status.BEV = 1", level,
                  (st >> 8) & 0xFF);
    return text;
}

// A request that the core keeps refusing while it waits or spins with
// interrupts on is logged once per boot, with the reason.
void IssCpu::note_blocked_interrupt() {
    if (blocked_noted_) return;
    std::string why = interrupt_blocked_reason();
    if (why.empty()) return;
    blocked_noted_ = true;
    const std::string text = "interrupt level " + std::to_string(engine_.pending_level()) +
                             " requested and never taken: " + why;
    engine_.log().add(engine_.now(), "cpu", text);
    std::fprintf(stderr, "tesmar: %s\n", text.c_str());
}

// Exception entry (MIPS32 PRA, "General Exception Processing"): EPC and
// Cause.BD only when Status.EXL was clear; EXL set; the vector.
void IssCpu::enter(uint32_t vector, uint32_t epc, bool write_epc) {
    write_reg(kRegIds[kK0], vector);
    if (write_epc) write_reg(kRegIds[kK1], epc);
    write_reg(UC_MIPS_REG_CP0_STATUS, status() | kExl);
    pc_ = kStubBase + (write_epc ? kStubEnterWithEpc : kStubEnterKeepEpc);
    waiting_ = false;
    prev_branch_ = false;
    charge(costs_.exception_entry);
    ++activity_;
}

void IssCpu::deliver_interrupt(uint32_t epc, bool delay_slot) {
    const uint32_t st = status();
    const uint32_t level = static_cast<uint32_t>(engine_.pending_level());
    uint32_t vector;
    if (st & kBev) vector = kBevBase + ((cause_ & kCauseIv) ? kInterruptOffset : kGeneralOffset);
    else if (eic_mode(st)) {
        // The controller's vector number times the spacing (IntCtl.VS x 32
        // bytes); in single-vector mode the PIC32's controller gives 0.
        const uint32_t number = intc_ && intc_->multi_vector() ? static_cast<uint32_t>(intc_->pending_vector()) : 0;
        vector = ebase_ + kInterruptOffset + number * (intctl_vs_ << 5);
    } else vector = ebase_ + ((cause_ & kCauseIv) ? kInterruptOffset : kGeneralOffset);
    if (profiler_) profiler_->on_interrupt(epc);
    cause_ = (cause_ & ~(kCauseBd | kCauseExc | kCauseIpRipl)) | (delay_slot ? kCauseBd : 0) |
             as_ripl(level);
    enter(vector, epc, true);
    engine_.cpu_interrupt_taken();
    if (debug_ && debug_->step) debug_->step_done = true;   // a step that meets a due interrupt enters its handler
    ++stats_.interrupts;
    if (delay_slot) ++stats_.delay_slot_interrupts;
    blocked_since_ = kNever;
}

// At the run loop's instruction boundaries (never a delay slot).
bool IssCpu::try_interrupt() {
    if (!interrupt_allowed(status())) return false;
    deliver_interrupt(pc_, false);
    return true;
}

// ---------------------------------------------------------------- exceptions

void IssCpu::take_exception(uint32_t code, uint32_t epc, bool delay_slot, uint32_t address) {
    const uint32_t st = status();
    const bool write_epc = !(st & kExl);
    const uint32_t vector = (st & kBev) ? kBevBase + kGeneralOffset : ebase_ + kGeneralOffset;
    cause_ = (cause_ & ~kCauseExc) | ((code << CP0_CAUSE_EXC_SHIFT) & kCauseExc);
    if (write_epc) cause_ = (cause_ & ~kCauseBd) | (delay_slot ? kCauseBd : 0);
    ++stats_.exceptions;
    if (code == mips::kExcAdEL || code == mips::kExcAdES) bad_vaddr_ = address;
    const uint32_t where = delay_slot ? epc + 4 : epc;
    if (exceptions_.size() < kKeptExceptions) exceptions_.push_back({code, epc, delay_slot, address, engine_.now()});
    if (exceptions_.size() <= kLoggedExceptions) {
        std::string text = std::string("exception: ") + mips::exception_name(code) + " at " + hex(where) + " (" +
                           elf_.symbol_at(where) + ")";
        if (delay_slot) text += ", in the delay slot of the branch at " + hex(epc);
        if (code == mips::kExcAdEL || code == mips::kExcAdES || code == mips::kExcIBE || code == mips::kExcDBE)
            text += ", address " + hex(address);
        engine_.log().add(engine_.now(), "cpu", text);
    }
    // The same exception at the same place again while the one before it is
    // being handled (Status.EXL set, so EPC is not replaced): the core goes
    // round the vector for ever. Say so and stop.
    const bool again = !write_epc && last_exception_.code == code && last_exception_.address == address &&
                       last_exception_.epc == where;
    last_exception_ = {code, where, delay_slot, address, engine_.now()};
    if (again) {
        halt(std::string("CPU fault: ") + mips::exception_name(code) + " at " + hex(where) + " (" +
             elf_.symbol_at(where) + ") again while handling the one before it: the core takes it for ever");
        pc_ = where;
        return;
    }
    if (profiler_) profiler_->on_exception(epc, mips::exception_name(code));
    enter(vector, epc, write_epc);
}

// A fault the hooks recorded, or an error of the engine, becomes the
// exception the core would take there.
void IssCpu::fault_after_run(int engine_error) {
    const uc_err err = static_cast<uc_err>(engine_error);
    PendingFault f = pending_fault_;
    pending_fault_ = {};
    if (!f.valid) {
        halt(std::string("CPU fault the back end cannot place: ") + uc_strerror(err) + " in the block at " +
             hex(last_block_) + " (" + elf_.symbol_at(last_block_) + ")");
        pc_ = last_block_;
        return;
    }
    uint32_t epc = 0;
    bool slot = false;
    bool found = locate_fault(f, &epc, &slot);
    if (found && slot) finish_pending_branch(epc);
    if (f.code == mips::kExcAdEL || f.code == mips::kExcAdES) {
        // QEMU has set BadVAddr; the CPU reads it (k0 is the handler's anyway).
        absorbing_ = true;
        uc_emu_start(uc_, kStubBase + kStubProbeBadVAddr, kStubBase + kStubProbeBadVAddr + 4, 0, 0);
        absorbing_ = false;
        f.address = reg(kK0);
        if (!found && f.code == mips::kExcAdEL) {
            // No load explains it: the fetch of a misaligned target.
            epc = f.address;
            found = true;
        }
    }
    if (!found) {
        halt(std::string("CPU fault: ") + mips::exception_name(f.code) + " in the block at " + hex(last_block_) + " (" +
             elf_.symbol_at(last_block_) + "), instruction not found");
        pc_ = last_block_;
        return;
    }
    take_exception(f.code, epc, slot, f.address);
}

// Unicorn does not run QEMU's exception entry, which forgets the branch
// whose delay slot faulted; left pending, it would make the next instruction
// run its delay slot. It is finished on a nop of the stub page, stopping
// where it goes, before anything there runs.
void IssCpu::finish_pending_branch(uint32_t branch_pc) {
    uint32_t regs[32] = {};
    read_registers(regs, 32);
    uint32_t target = 0;
    const uint32_t slot = kStubBase + kStubSlot;
    const bool taken = mips::branch_taken(read_word(branch_pc), branch_pc, regs, &target);
    absorbing_ = true;
    uc_emu_start(uc_, slot, taken ? target : slot + 4, 0, 0);
    absorbing_ = false;
}

// Where the faulting instruction is. In the precise mode the code hook knows.
// Otherwise the fault is in the block that ran last, and the registers are as
// the faulting instruction found them: the first instruction of the block
// that raises this exception with these registers is the one. A fetch fault
// is at the address fetched.
bool IssCpu::locate_fault(const PendingFault &f, uint32_t *epc, bool *delay_slot) const {
    *delay_slot = false;
    if (f.fetch) {
        *epc = f.address;
        return true;
    }
    uint32_t regs[32] = {};
    read_registers(regs, 32);
    if (precise_) {
        // An address error no load here explains is the fetch of a misaligned target.
        if (f.code == mips::kExcAdEL && !raises(f.code, read_word(current_pc_), regs, f.address)) return false;
        *delay_slot = current_in_slot_;
        *epc = current_in_slot_ ? current_pc_ - 4 : current_pc_;
        return true;
    }
    const uint32_t n = last_block_size_ / 4;
    const uint8_t *code = memory(last_block_, last_block_size_);
    if (!code || n == 0) return false;
    auto word = [&](uint32_t i) {
        uint32_t w;
        std::memcpy(&w, code + 4 * i, 4);
        return w;
    };
    auto place = [&](uint32_t i) {
        *delay_slot = i > 0 && mips::has_delay_slot(word(i - 1));
        *epc = last_block_ + 4 * (*delay_slot ? i - 1 : i);
        return true;
    };
    for (uint32_t i = 0; i < n; ++i)
        if (raises(f.code, word(i), regs, f.address)) return place(i);
    // Reserved instructions, system calls and breakpoints end their block.
    if (f.code == mips::kExcRI || f.code == mips::kExcSys || f.code == mips::kExcBp) return place(n - 1);
    return false;
}

// Whether the instruction `w` raises exception `code` with these registers
// (the bus error: its access reaches `address`).
bool IssCpu::raises(uint32_t code, uint32_t w, const uint32_t regs[32], uint32_t address) {
    const mips::Access acc = mips::data_access(w);
    const uint32_t first = regs[mips::rs(w)];
    const uint32_t second = mips::opcode(w) == 0 ? regs[mips::rt(w)] : static_cast<uint32_t>(mips::simm16(w));
    const uint32_t ea = first + static_cast<uint32_t>(mips::simm16(w));
    switch (code) {
    case mips::kExcAdEL:
    case mips::kExcAdES:
        return acc.size && acc.store == (code == mips::kExcAdES) && acc.aligned_only && (ea & (acc.size - 1));
    case mips::kExcDBE: return acc.size && (ea & ~3u) == (address & ~3u);
    case mips::kExcTr: return mips::is_trap(w) && mips::trap_fires(w, first, second);
    case mips::kExcOv: return mips::is_overflow_checked(w) && mips::overflows(w, first, second);
    case mips::kExcCpU: return mips::is_coprocessor_1_3(w);
    default: return false;
    }
}

void IssCpu::on_exception(uint32_t intno) {
    uint32_t code;
    switch (intno) {
    case kQemuAdEL: code = mips::kExcAdEL; break;
    case kQemuAdES: code = mips::kExcAdES; break;
    case kQemuIBE: code = mips::kExcIBE; break;
    case kQemuDBE: code = mips::kExcDBE; break;
    case kQemuSyscall: code = mips::kExcSys; break;
    case kQemuBreak: code = mips::kExcBp; break;
    case kQemuRI: code = mips::kExcRI; break;
    case kQemuCpU: code = mips::kExcCpU; break;
    case kQemuOverflow: code = mips::kExcOv; break;
    case kQemuTrap: code = mips::kExcTr; break;
    default: code = 0xFF; break;
    }
    if (!pending_fault_.valid) pending_fault_ = {code != 0xFF, code, 0, false};
    uc_emu_stop(uc_);
}

// Unimplemented addresses, and the stub page for loads and stores: the bus
// matrix answers with a bus error (PIC32MX data sheet, bus matrix; the
// BMXCON.BMXERRxx enables reset to 1).
bool IssCpu::on_bad_access(int type, uint64_t address) {
    const bool fetch = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
    if (!pending_fault_.valid)
        pending_fault_ = {true, fetch ? mips::kExcIBE : mips::kExcDBE, static_cast<uint32_t>(address), fetch};
    return false;
}

void IssCpu::on_flash_read() {
    charge(costs_.flash_data_wait - std::min(costs_.flash_data_wait, costs_.data_access));
    ++stats_.flash_reads;
}

// ---------------------------------------------------------------- running

void IssCpu::halt(const std::string &why) {
    halted_ = true;
    if (profiler_) profiler_->on_halt();
    fault_ = why;
    engine_.log().add(engine_.now(), "cpu", why);
    std::fprintf(stderr, "tesmar: %s\n", why.c_str());
}

void IssCpu::update_limit() {
    limit_ = engine_.cpu_deadline();
    if (engine_.cpu_predicate_polled()) limit_ = std::min(limit_, next_predicate_poll_);
}

// CPU cycles as board time: until the clock switch each costs slow_factor_.
void IssCpu::charge(Cycles cycles) {
    if (cycles == 0) return;
    const Cycles now = engine_.now();
    if (slow_factor_ <= 1 || now >= switch_at_) {
        engine_.cpu_charge(cycles);
        return;
    }
    const Cycles slow = cycles * slow_factor_;
    if (now + slow <= switch_at_) {
        engine_.cpu_charge(slow);
        return;
    }
    const Cycles before = switch_at_ - now;
    engine_.cpu_charge(before + (cycles - before / slow_factor_));
}

void IssCpu::run() {
    ++activity_;   // the host may have changed RAM or devices since the last run
    if (debug_) sync_watch_hooks();
    while (!engine_.cpu_must_return()) {
        if (halted_) {
            // A stopped core: time passes, the models (the watchdog among
            // them) go on; nothing executes.
            engine_.cpu_idle_to_next_event();
            continue;
        }
        if (waiting_ || spinning_ || (spinning_ = in_hung_thread(pc_))) {
            // Asleep in `wait`, or stuck: time passes from event to event
            // until an interrupt can be taken (its EPC is where the CPU is).
            if (try_interrupt()) {
                spinning_ = false;
                continue;
            }
            note_blocked_interrupt();
            engine_.cpu_idle_to_next_event();
            continue;
        }
        try_interrupt();
        if (engine_.cpu_predicate_polled() && engine_.now() >= next_predicate_poll_) {
            next_predicate_poll_ = engine_.now() + kPredicatePoll;
            if (engine_.cpu_service()) break;
        }
        update_limit();
        if (engine_.now() >= limit_) {
            if (engine_.cpu_service()) break;
            continue;
        }
        stop_requested_ = false;
        pending_fault_ = {};
        prev_branch_ = false;
        uc_err err = uc_emu_start(uc_, pc_, kNeverPc, 0, 0);
        ++stats_.stops;
        // The block (or instruction) that ended the run has executed: charge it.
        charge(pending_cost_);
        pending_cost_ = 0;
        if (halted_) continue;
        if (pending_fault_.valid || err != UC_ERR_OK) {
            fault_after_run(err);
            continue;
        }
        if (stop_requested_) {
            pc_ = stop_pc_;
            if (engine_.debug_stopped()) break;
            if (engine_.now() >= engine_.cpu_deadline()) engine_.cpu_service();
            if (instruction_stop_reached_ && engine_.cpu_check_predicate()) break;
            continue;
        }
        uint32_t pc = 0;
        uc_reg_read(uc_, UC_MIPS_REG_PC, &pc);
        pc_ = pc;
        if (read_word(pc - 4) == mips::kWait) {
            ++stats_.waits;
            waiting_ = true;
            if (profiler_) profiler_->on_wait();
            ++activity_;
            note_halt(pc - 4);
            continue;
        }
        halt("CPU stopped for no known reason at " + hex(pc));
    }
}

// What fetching an instruction costs where it lies (nothing in the stubs),
// and what its data access adds (the RAM wait state; flash loads add the
// rest in the read hook).
uint32_t IssCpu::fetch_cost(uint32_t address) const {
    const uint32_t p = physical_address(address);
    if (in_range(p, kStubPhys, kStubSize)) return 0;
    return in_range(p, kRamPhys, kRamSize) ? costs_.ram_fetch : costs_.flash_fetch;
}

uint32_t IssCpu::access_cost(uint32_t word) const { return mips::data_access(word).size ? costs_.data_access : 0; }

uint32_t IssCpu::instruction_cost(uint32_t address) const {
    const uint32_t fetch = fetch_cost(address);
    return fetch ? fetch + access_cost(read_word(address)) : 0;
}

// A block lies in one memory.
uint32_t IssCpu::block_cost(uint32_t address, uint32_t size) const {
    const uint32_t fetch = fetch_cost(address), n = size / 4;
    const uint8_t *code = memory(address, size);
    if (fetch == 0 || !code) return n * fetch;
    uint32_t cost = n * fetch;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t w;
        std::memcpy(&w, code + 4 * i, 4);
        cost += access_cost(w);
    }
    return cost;
}

// Whether a hook has nothing to do: the host runs a stub of its own, or an
// exception is pending (Unicorn goes on to the next block or instruction
// before it stops: nothing more runs, and the faulting block stays the last).
bool IssCpu::hooks_stand_aside() {
    if (absorbing_) return true;
    if (!pending_fault_.valid) return false;
    uc_emu_stop(uc_);
    return true;
}

void IssCpu::on_block(uint64_t address, uint32_t size) {
    if (hooks_stand_aside()) return;
    charge(pending_cost_);
    pending_cost_ = 0;
    const uint32_t a = static_cast<uint32_t>(address);
    const uint32_t p = physical_address(a);
    if (in_range(p, kStubPhys, kStubSize)) return;
    if (in_range(p, kRamPhys, kRamSize) && !(bmx_ && bmx_->kernel_program(p - kRamPhys))) {
        // Outside the bus matrix's kernel program partition (none at reset):
        // the fetch is an instruction bus error.
        pending_fault_ = {true, mips::kExcIBE, a, true};
        uc_emu_stop(uc_);
        return;
    }
    if (loop_skipping_) {
        if (a == anchor_) loop_visit();
        else if (++since_visit_ > kAnchorTimeout) reanchor(a);
    }
    last_block_ = a;
    last_block_size_ = size;
    ++stats_.blocks;
    if (profiler_) profiler_->on_block(a, size);
    if (precise_) return;   // costs, stops and interrupts go per instruction (on_code)
    if (instructions_executed() >= instruction_stop_) {
        instruction_stop_ = kNoInstructionStop;
        instruction_stop_reached_ = true;
        stop_requested_ = true;
        stop_pc_ = a;
        uc_emu_stop(uc_);
        return;
    }
    if (engine_.now() >= limit_ || (engine_.pending_level() != 0 && interrupt_allowed(status())) ||
        in_hung_thread(a)) {
        stop_requested_ = true;
        stop_pc_ = a;
        uc_emu_stop(uc_);
        return;
    }
    CostEntry &known = cost_cache_[(a >> 2) & (kCostCache - 1)];
    if (known.address != a || known.size != size) known = {a, size, block_cost(a, size)};
    pending_cost_ = known.cost;
    stats_.instructions += size / 4;
}

// The precise mode: every instruction, before it executes. The boundary
// before it is where a due interrupt is taken; a delay slot's boundary is
// decided at its branch (an interrupt there returns to the branch, Cause.BD
// set), since the core cannot be stopped or redirected inside a delay slot.
void IssCpu::on_code(uint64_t address) {
    if (hooks_stand_aside()) return;
    charge(pending_cost_);
    pending_cost_ = 0;
    const uint32_t a = static_cast<uint32_t>(address);
    if (in_range(physical_address(a), kStubPhys, kStubSize)) {
        prev_branch_ = false;
        return;
    }
    const bool slot = prev_branch_ && a == prev_pc_ + 4;
    const uint32_t w = read_word(a);
    const bool branch = mips::has_delay_slot(w);
    current_pc_ = a;
    current_in_slot_ = slot;
    prev_pc_ = a;
    prev_branch_ = branch;
    if (slot) {
        // Its boundary was handled at the branch; CP0 moves are watched.
        ++stats_.instructions;
        pending_cost_ = instruction_cost(a);
        on_cp0_access(a);
        return;
    }
    auto stop_here = [&] {
        stop_requested_ = true;
        stop_pc_ = a;
        prev_branch_ = false;
        uc_emu_stop(uc_);
    };
    if (stop_after_slot_) {
        stop_after_slot_ = false;
        stop_here();
        return;
    }
    if (instructions_executed() >= instruction_stop_) {
        instruction_stop_ = kNoInstructionStop;
        instruction_stop_reached_ = true;
        stop_here();
        return;
    }
    // A debugger's stop comes before the events due here: a run that ends
    // at this boundary's board time (a replay applying an input recorded
    // here) stops for the debugger first, as the live run did before the
    // input entered.
    const uint32_t resume_pc = debug_ ? debug_->resume_pc : 1;
    if (debug_ && debug_->armed() && debug_boundary(a)) {
        stop_here();
        return;
    }
    if (engine_.now() >= limit_) {
        if (engine_.cpu_service()) {
            // Not passed yet: the breakpoint resumed from is passed when it runs on.
            if (debug_) debug_->resume_pc = resume_pc;
            stop_here();
            return;
        }
        update_limit();
    }
    if (in_hung_thread(a)) {
        stop_here();
        return;
    }
    if (engine_.pending_level() != 0 && interrupt_allowed(status())) {
        deliver_interrupt(a, false);
        uc_reg_write(uc_, UC_MIPS_REG_PC, &pc_);
        return;
    }
    if (debug_ && debug_->step) debug_->step_done = true;
    ++stats_.instructions;
    if (branch) {
        // The boundary between the branch and its delay slot: the branch
        // has executed when an interrupt is taken there.
        charge(instruction_cost(a));
        bool must_return = false;
        if (engine_.now() >= limit_) {
            must_return = engine_.cpu_service();
            update_limit();
        }
        if (!must_return && engine_.pending_level() != 0 && interrupt_allowed(status())) {
            deliver_interrupt(a, true);
            uc_reg_write(uc_, UC_MIPS_REG_PC, &pc_);
            return;
        }
        stop_after_slot_ = must_return;
        return;
    }
    pending_cost_ = instruction_cost(a);
    on_cp0_access(a);
}

// The image's moves to Cause, IntCtl and EBase are watched (they decide the
// interrupt mode and the vectors); its moves from Cause are answered with
// the Cause the back end keeps, then skipped. A move from Cause in a delay
// slot cannot be skipped; the image has none (the run says so if it does).
void IssCpu::on_cp0_access(uint64_t address) {
    const uint32_t a = static_cast<uint32_t>(address);
    const uint32_t w = read_word(a);
    if (auto it = cp0_writes_.find(a); it != cp0_writes_.end()) {
        const uint32_t v = reg(static_cast<int>(mips::rt(w)));
        switch (it->second) {
        case kWriteCause: cause_ = (cause_ & ~(kCauseIv | kIm10)) | (v & (kCauseIv | kIm10)); break;
        case kWriteIntCtl: intctl_vs_ = (v >> 5) & 0x1F; break;
        case kWriteEBase: ebase_ = 0x80000000u | (v & 0x3FFFF000u); break;
        }
        ++activity_;
        return;
    }
    if (!cause_reads_.count(a)) return;
    const bool in_slot = precise_ ? current_in_slot_ : mips::has_delay_slot(read_word(a - 4));
    if (in_slot) {
        if (!halted_) halt("the image reads Cause in a branch delay slot at " + hex(a) + ", which this back end cannot answer");
        uc_emu_stop(uc_);
        return;
    }
    if (mips::rt(w) != 0) write_reg(kRegIds[mips::rt(w)], cause());
    const uint32_t next = a + 4;
    // (In the precise mode on_code has charged it as any instruction.)
    if (!precise_ && a >= last_block_ && a < last_block_ + last_block_size_) {
        // The block ends here; what follows runs as a block of its own.
        pending_cost_ = block_cost(last_block_, a + 4 - last_block_);
        stats_.instructions -= (last_block_ + last_block_size_ - next) / 4;
    }
    prev_branch_ = false;
    uc_reg_write(uc_, UC_MIPS_REG_PC, &next);
}

uint64_t IssCpu::on_sfr_read(uint64_t offset, unsigned size) {
    charge(costs_.peripheral_access);
    uint32_t address = kSfrVirt + static_cast<uint32_t>(offset);
    if (debug_ && !debug_->watches.empty()) debug_->note_access(address, size, false);
    bool effect = false;
    uint32_t word = engine_.bus_read(address & ~3u, &effect);
    uint32_t value = size >= 4 ? word : (word >> (8 * (address & 3))) & (size == 1 ? 0xFFu : 0xFFFFu);
    if (effect) ++activity_;
    return value;
}

void IssCpu::on_sfr_write(uint64_t offset, unsigned size, uint64_t value) {
    charge(costs_.peripheral_access);
    uint32_t address = kSfrVirt + static_cast<uint32_t>(offset);
    if (debug_ && !debug_->watches.empty()) debug_->note_access(address, size, true);
    if (!early_peripheral_noted_ && engine_.now() < switch_at_) {
        // The models time the peripherals at the final PBCLK.
        early_peripheral_noted_ = true;
        engine_.log().add(engine_.now(), "cpu",
                          "a peripheral register is written before the clock switch to the PLL (" + hex(address) +
                              "); the models time it at the final clock");
    }
    uint32_t v = static_cast<uint32_t>(value);
    // A byte or halfword store reaches its lanes of the word; on the
    // SET/CLR/INV companions the other lanes, zero, change nothing.
    if (size < 4) v = (v & (size == 1 ? 0xFFu : 0xFFFFu)) << (8 * (address & 3));
    engine_.bus_write(address & ~3u, v);
    ++activity_;
    // The write may have scheduled an earlier event.
    update_limit();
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
    snap_instructions_ = stats_.instructions;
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
    read_registers(regs, 35);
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
    // The instructions of the stretches jumped over count as executed; a
    // stop at an instruction count is not jumped past.
    const uint64_t per_span = stats_.instructions - snap_instructions_;
    if (per_span && instruction_stop_ != kNoInstructionStop)
        whole = std::min<Cycles>(
            whole, instruction_stop_ > instructions_executed() ? (instruction_stop_ - instructions_executed()) / per_span : 0);
    if (whole == 0) return;
    skipped_instructions_ += whole * per_span;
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
// The thread record's layout (kernel/thread_record.h, which the kernel checks
// its records against); a pointer's 8-byte slot holds the chip's 4-byte
// pointer in its low word.
constexpr uint32_t kRecordEntry = THREAD_RECORD_ENTRY, kRecordStack = THREAD_RECORD_STACK,
                   kRecordStackSize = THREAD_RECORD_STACK_SIZE, kRecordPriority = THREAD_RECORD_PRIORITY;
constexpr uint32_t kRecordBytes = THREAD_RECORD_BYTES;
constexpr uint8_t kStackFill = KERNEL_STACK_FILL;
constexpr int kMaxThreads = KERNEL_MAX_THREADS;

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
        // What the image's own fault path recorded.
        const ElfFile::Symbol *cause = elf_.symbol("_fault_cause"), *epc = elf_.symbol("_fault_epc");
        const uint32_t c = cause ? read_word(cause->value) : 0, e = epc ? read_word(epc->value) : 0;
        const uint32_t at = (c & kCauseBd) ? e + 4 : e;
        const uint32_t code = (c & kCauseExc) >> CP0_CAUSE_EXC_SHIFT;
        why = std::string("CPU exception: ") + mips::exception_name(code) + " at " + hex(at) + " (" +
              elf_.symbol_at(at) + "), Cause " + hex(c) + ", EPC " + hex(e);
        if (c & kCauseBd) why += " (in a branch delay slot)";
    }
    fault_ = why;
    engine_.log().add(engine_.now(), "kernel", "SYSTEM HALTED: " + why);
    std::fprintf(stderr, "tesmar: kernel halted the system: %s\n", why.c_str());
}

std::vector<ThreadStats> IssCpu::thread_stats() const {
    std::vector<ThreadStats> out;
    const ElfFile::Symbol *threads = elf_.symbol(KERNEL_SYMBOL_THREADS), *count = elf_.symbol(KERNEL_SYMBOL_THREAD_COUNT);
    if (!threads || !count) return out;
    const int n = std::min(static_cast<int>(read_word(count->value)), kMaxThreads);
    for (int i = 0; i < n; ++i) {
        uint32_t record = read_word(threads->value + 4u * static_cast<uint32_t>(i));
        if (!memory(record, kRecordBytes)) continue;
        ThreadStats t;
        t.context = i;
        uint32_t entry = read_word(record + kRecordEntry);
        t.entry = source_name(elf_.symbol_at(entry));
        t.name = kernel_thread_name(i, t.entry);
        t.priority = read_word(record + kRecordPriority);
        uint32_t stack = read_word(record + kRecordStack), size = read_word(record + kRecordStackSize);
        t.stack_size = size;
        t.stack_used = size - untouched(stack, size);
        out.push_back(t);
    }
    if (const ElfFile::Symbol *isr = elf_.symbol(KERNEL_SYMBOL_ISR_STACK); isr && isr->size) {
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

// In the code of the stopped thread's entry function, not in a handler.
bool IssCpu::in_hung_thread(uint32_t pc) const {
    return pc >= hang_begin_ && pc < hang_end_ && interrupts_on(status());
}

}  // namespace tesmar::sim
