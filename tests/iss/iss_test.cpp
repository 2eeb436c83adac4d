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
#include "iss/iss_cpu.h"

using namespace tesmar::sim;

namespace {

std::string program(const char *name) { return std::string(TESMAR_ISS_PROGRAMS) + "/" + name + ".elf"; }

struct Edge {
    bool level;
    Cycles when;
};

// A board running one program, with RB3's edges recorded.
struct ProgramBoard {
    explicit ProgramBoard(const char *name) : board(program(name)) {
        board.chip.portb.observe([this](int pin, bool level, Cycles when) {
            if (pin == 3) rb3.push_back({level, when});
        });
    }
    uint32_t word(const char *symbol, int index = 0) { return (&board.fw<uint32_t>(symbol))[index]; }
    IssCpu &cpu() { return *board.iss(); }
    Board board;
    std::vector<Edge> rb3;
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

TEST(IssFaults, AccessOutsideTheChipsMemoryStopsTheCoreAndSaysWhere) {
    ProgramBoard p("badaccess");
    p.board.run_for_ms(1);
    EXPECT_NE(p.cpu().fault().find("CPU fault"), std::string::npos) << p.cpu().fault();
    EXPECT_NE(p.cpu().fault().find("_reset"), std::string::npos) << p.cpu().fault();
    EXPECT_EQ(p.word("result"), 1u) << "what ran before the fault stays done";
    const uint64_t executed = p.cpu().stats().instructions;
    p.board.run_for_ms(1);
    EXPECT_EQ(p.cpu().stats().instructions, executed) << "the core stays stopped";
}

}  // namespace
