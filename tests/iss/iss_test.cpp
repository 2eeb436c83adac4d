// The instruction-set back end on tiny MIPS programs (tests/iss/programs):
// the memory map, register companions, instruction counting and cycle
// costs, interrupt delivery and nesting, wait, and resets.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "board.h"
#include "iss/elf_file.h"
#include "iss/iss_cpu.h"
#include "reset_code.h"

using namespace tesmar::sim;

namespace {

std::string program(const char *name) { return std::string(TESMAR_ISS_PROGRAMS) + "/" + name + ".elf"; }

struct Edge {
    bool level;
    Cycles when;
};

// The programs start at full speed: the FRC start-up has a test of its own.
ChipOptions program_options(uint64_t seed = 1, bool precise = false) {
    ChipOptions o;
    o.reset_seed = seed;
    o.precise = precise;
    o.oscillator_start = false;
    return o;
}

// A board running one program, with RB3's edges recorded.
struct ProgramBoard {
    explicit ProgramBoard(const char *name, const ChipOptions &options = program_options())
        : board(program(name), options) {
        rb3_edges = board.chip.portb.observe([this](int pin, bool level, Cycles when) {
            if (pin == 3) rb3.push_back({level, when});
        });
    }
    uint32_t word(const char *symbol, int index = 0) { return (&board.fw<uint32_t>(symbol))[index]; }
    IssCpu &cpu() { return *board.iss(); }
    // The CPU's lines of the event log, for failure messages.
    std::string cpu_log() {
        std::string out;
        for (const LogEntry &e : board.log().entries())
            if (e.source == "cpu") out += e.text + "\n";
        return out;
    }
    Board board;
    std::vector<Edge> rb3;
    Subscription rb3_edges;
};

TEST(IssMemory, RamFlashAndTheirTwoViews) {
    ProgramBoard p("memory");
    p.board.run_for_ms(1);
    EXPECT_EQ(p.cpu().fault(), "");
    EXPECT_EQ(p.word("result", 0), 0x00345678u) << "byte store through KSEG1 seen through KSEG0";
    EXPECT_EQ(p.word("result", 1), 0x12345678u) << "word stored through KSEG0 read through KSEG1";
    EXPECT_EQ(p.word("result", 2), 0x00345678u);
    EXPECT_EQ(p.word("result", 3), 0xA5A5A5A5u) << "program flash through KSEG0";
    EXPECT_EQ(p.word("result", 4), 0x5A5A5A5Au) << "program flash through KSEG1";
    EXPECT_EQ(p.word("result", 5), 0xCAFEF00Du) << "the last word of RAM";
    EXPECT_EQ(p.cpu().stats().waits, 1u) << "the program ends waiting with interrupts off, for good";
}

TEST(IssRegisters, SetClearInvertCompanionsReachTheModel) {
    ProgramBoard p("sfr");
    p.board.run_for_ms(1);
    EXPECT_EQ(p.word("result", 0), 0x00F3u) << "LATBSET";
    EXPECT_EQ(p.word("result", 1), 0x00C3u) << "LATBCLR";
    EXPECT_EQ(p.word("result", 2), 0x01C2u) << "LATBINV";
    EXPECT_EQ(p.word("result", 3), 0u) << "a companion reads as 0";
    EXPECT_EQ(p.board.chip.portb.tris(), 0u);
    EXPECT_TRUE(p.board.chip.portb.pin(3));
    ASSERT_FALSE(p.rb3.empty());
    EXPECT_TRUE(p.rb3.back().level);
}

TEST(IssTime, EveryInstructionChargesItsFetchAndAccesses) {
    ProgramBoard p("count");
    p.board.run_for_ms(1);
    ASSERT_FALSE(p.rb3.empty());
    const IssCosts c;
    // 6 instructions before the loop, 1000 passes of 4, then 4 more up to
    // the store to LATBSET, which sees the time at the start of its block.
    // Loads and stores add a RAM wait state; register accesses the bus's.
    const Cycles before_block = (6 + 1000 * 4) * c.flash_fetch + (1 + 1000) * c.data_access + c.peripheral_access;
    EXPECT_EQ(p.rb3.back().when, before_block + c.peripheral_access);
    EXPECT_EQ(p.cpu().stats().instructions, 6u + 4000 + 7);   // the last block runs up to the wait
}

TEST(IssTime, RepeatedRunsAreIdentical) {
    std::vector<Cycles> first;
    for (int run = 0; run < 2; ++run) {
        ProgramBoard p("interrupts");
        p.board.run_for_ms(2);
        std::vector<Cycles> now{p.board.engine.now(), p.word("count_t1"), p.word("count_t2"), p.word("passes"),
                                p.cpu().stats().instructions};
        if (run == 0) first = now;
        else EXPECT_EQ(now, first);
    }
}

TEST(IssInterrupts, DeliveredAndNestedWithoutDisturbingTheInterruptedCode) {
    ProgramBoard p("interrupts");
    p.board.run_for_ms(5);
    EXPECT_EQ(p.cpu().fault(), "");
    // Timer 1 every 100 us, Timer 2 every 37.5 us for 5 ms.
    EXPECT_NEAR(p.word("count_t1"), 50u, 1u);
    EXPECT_NEAR(p.word("count_t2"), 133u, 1u);
    EXPECT_GT(p.word("nested"), 10u) << "level 5 nests inside the long level-3 handler";
    EXPECT_GT(p.word("passes"), 100u);
    EXPECT_EQ(p.word("errors"), 0u) << "every register of the interrupted code survives";
    EXPECT_EQ(p.cpu().stats().interrupts, uint64_t{p.word("count_t1")} + p.word("count_t2") + (p.word("in_t1") ? 1 : 0));
}

TEST(IssWait, SleepsUntilTheNextInterruptAtItsExactTime) {
    ProgramBoard p("wait");
    p.board.run_for_ms(10);
    // Timer 1 starts a little after reset, so the 400th period ends after 10 ms.
    EXPECT_EQ(p.word("ticks"), 399u);
    ASSERT_GE(p.rb3.size(), 10u);
    // Timer 1 counts 1000 PBCLK cycles (2000 SYSCLK) per period; the CPU is
    // waiting each time, so every toggle comes the same time after its
    // interrupt and the edges are exactly one period apart.
    for (size_t i = 2; i < p.rb3.size(); ++i) EXPECT_EQ(p.rb3[i].when - p.rb3[i - 1].when, 2000u) << i;
    EXPECT_GE(p.cpu().stats().waits, 399u);
    EXPECT_GT(p.board.engine.idle_cycles(), p.board.engine.now() * 9 / 10) << "the CPU sleeps most of the time";
}

// A loop polling a register (Timer 1's flag) and one polling RAM that an
// interrupt handler sets: with and without skipping, every RB3 edge comes at
// the same cycle, while most of the waiting is skipped.
class IssSkipping : public ::testing::TestWithParam<const char *> {};

TEST_P(IssSkipping, PollingLoopIsSkippedWithoutChangingWhatTheBoardSees) {
    std::vector<Cycles> edges[2];
    uint64_t instructions[2] = {};
    for (int skipping = 0; skipping < 2; ++skipping) {
        ProgramBoard p(GetParam());
        p.cpu().set_loop_skipping(skipping == 1);
        p.board.run_for_ms(20);
        for (const Edge &e : p.rb3) edges[skipping].push_back(e.when);
        instructions[skipping] = p.cpu().stats().instructions;
        EXPECT_EQ(p.word("count"), 199u);
        if (skipping) {
            EXPECT_GT(p.cpu().stats().loops_skipped, 150u);
            EXPECT_GT(p.board.engine.skipped_cycles(), p.board.engine.now() * 7 / 10);
        } else {
            EXPECT_EQ(p.cpu().stats().loops_skipped, 0u);
        }
    }
    EXPECT_EQ(edges[1], edges[0]) << "every toggle at the same cycle";
    EXPECT_LT(instructions[1] * 4, instructions[0]);
}

INSTANTIATE_TEST_SUITE_P(Programs, IssSkipping, ::testing::Values("poll", "ramflag"));

TEST(IssReset, WatchdogRestartsAtTheResetVectorWithRamKept) {
    ProgramBoard p("watchdog");
    p.board.run_for_us(5500);
    EXPECT_EQ(p.board.engine.boots(), 6u);
    EXPECT_EQ(p.word("boots"), 6u) << "RAM survives a watchdog reset; only power-on clears the count";
    EXPECT_EQ(p.word("resets"), 5u) << "RCON.WDTO seen after each watchdog reset";
    EXPECT_EQ(p.cpu().fault(), "");
}

TEST(IssFaults, StoppedThreadSpinsWithInterruptsServedUntilTheWatchdogResets) {
    ProgramBoard p("hang");
    const Cycles hang = p.board.cycles_ms(2);
    p.board.engine.hang_thread("Main", hang);
    p.board.run_for_us(2900);
    ASSERT_FALSE(p.rb3.empty());
    EXPECT_LT(p.rb3.back().when, hang + p.board.cycles_us(25)) << "Main stops at its next pass";
    EXPECT_GT(p.rb3.back().when, hang - p.board.cycles_us(100));
    EXPECT_EQ(p.board.engine.boots(), 1u);
    const uint32_t ticks = p.word("ticks");
    EXPECT_NEAR(ticks, 115u, 1u) << "Timer 1 interrupts are still taken while Main spins";
    const Cycles reset_due = p.board.chip.watchdog.last_clear() + p.board.chip.watchdog.timeout_cycles();
    p.board.engine.run_until(reset_due + 1);
    EXPECT_EQ(p.board.engine.boots(), 2u);
    bool logged = false;
    for (const LogEntry &e : p.board.log().entries()) logged |= e.source == "fault" && e.text == "thread Main stops running";
    EXPECT_TRUE(logged);
    // After the reset Main runs again.
    const size_t edges = p.rb3.size();
    p.board.run_for_us(500);
    EXPECT_GT(p.rb3.size(), edges + 3);
}

// A copy of a program, cut or patched, in a file of our own.
std::string damaged_copy(const char *name, size_t keep, size_t patch_at = 0, uint8_t patch = 0) {
    std::ifstream in(program(name), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bytes.resize(std::min(bytes.size(), keep));
    if (patch_at) bytes[patch_at] = static_cast<char>(patch);
    static int copies = 0;
    std::string path = std::filesystem::temp_directory_path() /
                       ("iss_test_" + std::to_string(::getpid()) + "_" + std::to_string(++copies) + ".elf");
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// A copy of a program whose first loadable segment with bytes in the file
// is moved to `paddr`.
std::string relocated_copy(const char *name, uint32_t paddr) {
    std::string path = damaged_copy(name, 1 << 20);
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    uint32_t phoff = 0;
    f.seekg(28);
    f.read(reinterpret_cast<char *>(&phoff), 4);
    for (uint32_t h = phoff; f; h += 32) {
        uint32_t header[5] = {};   // type, offset, vaddr, paddr, filesz
        f.seekg(h);
        f.read(reinterpret_cast<char *>(header), sizeof header);
        if (f && header[0] == 1 && header[4] != 0) {
            f.seekp(h + 12);
            f.write(reinterpret_cast<const char *>(&paddr), 4);
            break;
        }
    }
    return path;
}

TEST(IssFaults, BadChipImagesAreRefusedWithAReason) {
    struct Case {
        std::string path;
        const char *reason;
    };
    const Case cases[] = {
        {"/nonexistent/image.elf", "cannot open"},
        {damaged_copy("memory", 20), "not an ELF file"},
        {damaged_copy("memory", 200), "segment outside the file"},
        {damaged_copy("memory", 1 << 20, 4, 2), "not a 32-bit little-endian ELF file"},
        {damaged_copy("memory", 1 << 20, 18, 3), "not a MIPS executable"},
        {relocated_copy("memory", 0xBE000000u), "segment at 0x1E000000 lies outside the chip's flash"},
        {relocated_copy("memory", 0x40000000u), "segment at 0x40000000 lies outside the chip's flash"},
        {relocated_copy("memory", 0x80000000u), "segment at 0x00000000 lies outside the chip's flash"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        try {
            Board b(c.path);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
        if (c.path.rfind("/nonexistent", 0) != 0) std::filesystem::remove(c.path);
    }
}

TEST(IssFaults, ExceptionWithoutAHandlerLoopsAtTheBootVectorAndTheRunSaysSo) {
    // badaccess installs no handler: the bus error goes to the boot vector
    // (Status.BEV is still set), from where the core runs through erased
    // flash into the configuration words, a reserved instruction, and round
    // again, for ever.
    ProgramBoard p("badaccess");
    p.board.run_for_ms(1);
    ASSERT_FALSE(p.cpu().exceptions().empty());
    const IssException &first = p.cpu().exceptions().front();
    EXPECT_EQ(first.code, 7u) << "a data bus error";
    EXPECT_EQ(first.address, 0xA0008000u);
    EXPECT_EQ(p.cpu().elf().symbol_at(first.epc).rfind("_reset", 0), 0u) << p.cpu().elf().symbol_at(first.epc);
    EXPECT_NE(p.cpu().fault().find("reserved instruction at 0xBFC02FF0"), std::string::npos) << p.cpu_log();
    EXPECT_NE(p.cpu().fault().find("for ever"), std::string::npos) << p.cpu_log();
    EXPECT_EQ(p.word("result"), 1u) << "what ran before the fault stays done";
    const uint64_t executed = p.cpu().stats().instructions;
    p.board.run_for_ms(1);
    EXPECT_EQ(p.cpu().stats().instructions, executed) << "the core stays stopped";
}

// Every exception kind through the program's own handler at EBase + 0x180,
// which records Cause, EPC and BadVAddr: the same record in both modes.
class IssExceptions : public ::testing::TestWithParam<bool> {};

TEST_P(IssExceptions, VectoredThroughTheImagesHandlerWithCauseAndEpcAsTheCoreSetsThem) {
    ProgramBoard p("exceptions", program_options(1, GetParam()));
    p.board.run_for_ms(1);
    const ElfFile &elf = p.cpu().elf();
    auto at = [&](const char *label) { return elf.symbol(label)->value; };
    const uint32_t data = 0x80000101, target = elf.symbol("target")->value;
    struct Expected {
        const char *what;
        uint32_t code, epc;
        bool delay_slot;
        uint32_t bad_address;   // BadVAddr for address errors, else not checked (0)
    };
    const Expected expected[] = {
        {"misaligned load", 4, at("f_adel"), false, data},
        {"misaligned store", 5, at("f_ades"), false, data},
        {"load past RAM", 7, at("f_dbe_load"), false, 0},
        {"load from the entry stubs' page", 7, at("f_dbe_stub"), false, 0},
        {"reserved instruction", 10, at("f_ri"), false, 0},
        {"syscall", 8, at("f_sys"), false, 0},
        {"break", 9, at("f_break"), false, 0},
        {"teq", 13, at("f_trap"), false, 0},
        {"add overflow", 12, at("f_ov"), false, 0},
        {"fault in a delay slot", 4, at("f_branch"), true, data},
        {"fetch from RAM", 6, 0x80000200u, false, 0},
        {"fetch past flash", 6, 0x9D100000u, false, 0},
        {"misaligned fetch", 4, target + 2, false, target + 2},
    };
    const size_t n = sizeof expected / sizeof expected[0];
    ASSERT_EQ(p.word("count"), n) << p.cpu_log();
    for (size_t i = 0; i < n; ++i) {
        const Expected &e = expected[i];
        SCOPED_TRACE(e.what);
        const uint32_t cause = p.word("log", static_cast<int>(4 * i)), epc = p.word("log", static_cast<int>(4 * i + 1));
        EXPECT_EQ((cause >> 2) & 31, e.code);
        EXPECT_EQ(epc, e.epc);
        EXPECT_EQ((cause >> 31) != 0, e.delay_slot) << "Cause.BD";
        if (e.bad_address) {
            EXPECT_EQ(p.word("log", static_cast<int>(4 * i + 2)), e.bad_address) << "BadVAddr";
        }
    }
    EXPECT_EQ(p.cpu().fault(), "");
    EXPECT_EQ(p.cpu().stats().exceptions, n);
}

INSTANTIATE_TEST_SUITE_P(Modes, IssExceptions, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "precise" : "fast"; });

// A read-modify-write that an interrupt can split: in the precise mode some
// interrupt lands between the load and the store and the handler's update is
// lost, and some lands in the loop's delay slot (EPC at the branch, Cause.BD);
// at block starts neither can happen.
TEST(IssPrecise, InterruptsSplitAReadModifyWriteAndLandInDelaySlots) {
    struct Outcome {
        uint64_t lost, slot_interrupts;
        uint32_t handled, slot_epc;
    };
    Outcome out[2];
    for (int precise = 0; precise < 2; ++precise) {
        ProgramBoard p("rmw", program_options(1, precise == 1));
        p.board.run_for_ms(5);
        const uint64_t expected = uint64_t{p.word("passes")} + 1000ull * p.word("handled");
        const uint64_t counter = p.word("counter");
        out[precise] = {expected - counter, p.word("slot_count"), p.word("handled"), p.word("slot_epc")};
        EXPECT_EQ(p.cpu().stats().delay_slot_interrupts, p.word("slot_count"));
        EXPECT_EQ(p.cpu().fault(), "");
    }
    EXPECT_GT(out[0].handled, 90u);
    EXPECT_EQ(out[0].lost, 0u) << "fast mode: the three instructions are one block";
    EXPECT_EQ(out[0].slot_interrupts, 0u);
    EXPECT_GT(out[1].lost, 0u) << "precise mode: some interrupt splits the update";
    // What is lost is the handler's update, whole (less one when the run
    // ended between the counter's store and the pass count's).
    EXPECT_TRUE(out[1].lost % 1000 == 0 || out[1].lost % 1000 == 999) << out[1].lost;
    EXPECT_GT(out[1].slot_interrupts, 0u);
    ProgramBoard probe("rmw");
    EXPECT_EQ(out[1].slot_epc, probe.cpu().elf().symbol("loop_branch")->value) << "EPC at the branch";
}

TEST(IssPrecise, InterruptedCodeKeepsEveryRegisterAtAnyBoundary) {
    ProgramBoard p("interrupts", program_options(1, true));
    p.board.run_for_ms(5);
    EXPECT_EQ(p.cpu().fault(), "");
    EXPECT_NEAR(p.word("count_t1"), 50u, 1u);
    EXPECT_NEAR(p.word("count_t2"), 133u, 1u);
    EXPECT_GT(p.word("nested"), 10u);
    EXPECT_EQ(p.word("errors"), 0u);
    EXPECT_GT(p.cpu().stats().delay_slot_interrupts, 0u);
}

// Interrupt compatibility mode: without IntCtl.VS or Cause.IV the core takes
// no interrupt from the controller (Status.IM is 0), and the run says why.
TEST(IssInterruptModes, CompatibilityModeTakesNoControllerInterruptAndTheRunSaysWhy) {
    struct Case {
        const char *what;
        uint32_t reg, sel;   // the write taken out (0: none)
        const char *reason;
    };
    const Case cases[] = {
        {"as written", 0, 0, nullptr},
        {"IntCtl.VS = 0", 12, 1, "IntCtl.VS = 0"},
        {"Cause.IV = 0", 13, 0, "Cause.IV = 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ProgramBoard p("wait");
        if (c.reg) {
            ASSERT_TRUE(ResetCode(p.cpu()).zero_mtc0(c.reg, c.sel)) << "no such move in the reset code";
        }
        p.board.run_for_ms(2);
        bool logged = false;
        for (const LogEntry &e : p.board.log().entries())
            logged |= e.source == "cpu" && e.text.find("compatibility mode") != std::string::npos &&
                      c.reason && e.text.find(c.reason) != std::string::npos;
        if (!c.reason) {
            EXPECT_EQ(p.word("ticks"), 79u);
            EXPECT_TRUE(p.cpu().eic_mode());
        } else {
            EXPECT_EQ(p.word("ticks"), 0u);
            EXPECT_EQ(p.cpu().stats().interrupts, 0u);
            EXPECT_FALSE(p.cpu().eic_mode());
            EXPECT_TRUE(logged);
        }
    }
}

// Compatibility mode as the core has it: the level on the IP lines, taken
// when Status.IM lets one of its bits through (Timer 1 requests level 2:
// IP3), at EBase + 0x200 with Cause.IV.
TEST(IssInterruptModes, CompatibilityModeMasksTheLevelWithStatusImBitByBit) {
    struct Case {
        uint32_t im;
        bool taken;
    };
    for (const Case &c : {Case{0xFC00, true}, Case{0x0800, true}, Case{0x0400, false}, Case{0x0000, false}}) {
        SCOPED_TRACE(c.im);
        ProgramBoard p("compat");
        uint32_t *im = reinterpret_cast<uint32_t *>(p.cpu().memory(p.cpu().elf().symbol("im_bits")->value, 4));
        *im = c.im;
        p.board.run_for_ms(1);
        EXPECT_FALSE(p.cpu().eic_mode());
        if (c.taken) {
            EXPECT_NEAR(p.word("ticks"), 39u, 1u);
        } else {
            EXPECT_EQ(p.word("ticks"), 0u);
        }
    }
}

// Multi-vector mode: the controller's vector number times the spacing.
TEST(IssInterruptModes, ExternalControllerModeVectorsByNumberTimesSpacing) {
    ProgramBoard p("multivector");
    p.board.run_for_ms(1);
    EXPECT_TRUE(p.cpu().eic_mode());
    EXPECT_NEAR(p.word("ticks"), 39u, 1u) << "Timer 1, vector 4, at EBase + 0x200 + 4 x 32";
    EXPECT_EQ(p.word("wrong"), 0u) << "nothing at the single vector";
}

// Code runs from RAM only inside the bus matrix's kernel program partition
// (BMXDKPBA); at its reset value 0 a call into RAM is an instruction bus
// error at the target.
TEST(IssMemory, RamRunsCodeOnlyInsideAKernelProgramPartition) {
    for (uint32_t base : {0x4000u, 0x0u}) {
        SCOPED_TRACE(base);
        ProgramBoard p("ramcode");
        *reinterpret_cast<uint32_t *>(p.cpu().memory(p.cpu().elf().symbol("partition")->value, 4)) = base;
        p.board.run_for_ms(1);
        if (base) {
            EXPECT_EQ(p.word("marker"), 0x600Du) << p.cpu_log();
            EXPECT_EQ(p.word("faults"), 0u);
        } else {
            EXPECT_EQ(p.word("marker"), 0u);
            EXPECT_EQ(p.word("faults"), 1u);
            EXPECT_EQ(p.word("fault_epc"), 0x80004000u);
        }
    }
}

// Reset: what the architecture leaves undefined comes from the seed, never
// zeros; the same seed gives the same state, another seed another.
TEST(IssReset, UndefinedStateComesFromTheSeed) {
    auto state = [](uint64_t seed) {
        ProgramBoard p("memory", program_options(seed));
        p.board.power_on();
        std::vector<uint32_t> s;
        for (int r = 1; r < 32; ++r) s.push_back(p.cpu().reg(r));
        s.push_back(p.cpu().status());
        s.push_back(p.word("result", 40));   // a RAM word the program never writes
        return s;
    };
    const std::vector<uint32_t> a = state(1), again = state(1), b = state(2);
    EXPECT_EQ(a, again);
    EXPECT_NE(a, b);
    for (const auto *s : {&a, &b}) {
        EXPECT_EQ(std::count(s->begin(), s->begin() + 31, 0u), 0) << "no general register starts at zero";
        const uint32_t status = (*s)[31];
        EXPECT_EQ(status & 0x00400004u, 0x00400004u) << "BEV and ERL set, as the architecture says";
    }
    EXPECT_NE((a[31] ^ b[31]) & 0xFC00u, 0u) << "IM/IPL differ between the seeds";
}

// The clock at reset: the FRC oscillator (8 MHz) until the crystal's
// start-up timer (1024 cycles: 128 us) and the PLL's lock (2 ms) are over;
// code before the switch runs ten times slower than at 80 MHz.
TEST(IssClock, TwoSpeedStartUpRunsOnTheFrcUntilThePllLocks) {
    ChipOptions fast = program_options();
    ChipOptions frc = fast;
    frc.oscillator_start = true;
    ProgramBoard at_pll("count", fast), at_frc("count", frc);
    at_pll.board.run_for_ms(5);
    at_frc.board.run_for_ms(5);
    ASSERT_FALSE(at_pll.rb3.empty());
    ASSERT_FALSE(at_frc.rb3.empty());
    const Cycles switch_at = at_frc.cpu().clock_switch_time();
    EXPECT_EQ(switch_at, at_frc.board.cycles_us(128 + 2000));
    EXPECT_EQ(at_pll.cpu().clock_switch_time(), 0u);
    // The edge comes after the switch: the code before it ran at 8 MHz, the
    // rest at 80.
    const Cycles edge_pll = at_pll.rb3.back().when;
    ASSERT_GT(edge_pll * 10, switch_at) << "the program outlasts the FRC phase";
    EXPECT_NEAR(static_cast<double>(at_frc.rb3.back().when), static_cast<double>(switch_at + edge_pll - switch_at / 10),
                10.0);
}

}  // namespace
