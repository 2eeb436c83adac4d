// The chip image's profile (iss_profiler.h): exact stacks and cycles on a
// hand-written program with known calls and an interrupt, and the delivered
// image's functions under the threads and handlers that run them.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "board.h"
#include "collapsed_stacks.h"
#include "iss/iss_cpu.h"

using namespace tesmar::sim;
using tesmar::test::CollapsedStacks;
using tesmar::test::parse_collapsed;

namespace {

std::string program(const char *name) { return std::string(TESMAR_ISS_PROGRAMS) + "/" + name + ".elf"; }

ChipOptions full_speed() {
    ChipOptions o;
    o.oscillator_start = false;   // the FRC start-up has a test of its own
    return o;
}

uint64_t at(const CollapsedStacks &p, const std::string &stack) {
    auto it = p.counts.find(stack);
    return it == p.counts.end() ? 0 : it->second;
}

// calls.S, counted by hand from its instructions and IssCosts: every
// instruction is fetched from flash, loads and stores add the RAM wait
// state, register stores the peripheral bus, an interrupt its entry.
TEST(IssProfile, CallsGiveExactStacksAndCycles) {
    for (bool precise : {false, true}) {
        SCOPED_TRACE(precise ? "precise interrupts" : "interrupts at block starts");
        ChipOptions options = full_speed();
        options.precise = precise;
        Board board(program("calls"), options);
        IssProfiler &profiler = board.iss()->start_profile();
        board.power_on();
        // 1.012 ms: between two Timer 1 interrupts (every 25 us), so none is half done.
        board.engine.run_for(board.engine.from_ns(1'012'000));
        const IssCosts c = board.iss()->costs();
        const uint64_t fetch = c.flash_fetch, ram = c.data_access, sfr = c.data_access + c.peripheral_access;
        const uint64_t interrupts = board.fw<uint32_t>("count_t1");
        ASSERT_GE(interrupts, 39u);
        ASSERT_EQ(board.iss()->fault(), "");

        const CollapsedStacks p = parse_collapsed(profiler.collapsed());
        ASSERT_EQ(p.error, "");
        // _reset: 6 instructions to the call, then 3 (one RAM store), Timer 1's
        // set-up (27, five register stores) and the jump to idle_loop (4).
        EXPECT_EQ(at(p, "start-up;_reset"), 40 * fetch + ram + 5 * sfr);
        // outer: called by jalr; 4 + 2 + 2 + 3 instructions, a store and a load.
        EXPECT_EQ(at(p, "start-up;_reset;outer"), 11 * fetch + 2 * ram);
        // inner, called three times (jal, jal, bal): 3 instructions each.
        EXPECT_EQ(at(p, "start-up;_reset;outer;inner"), 3 * 3 * fetch);
        // idle_loop is jumped to: no frame of _reset under it. ei, ehb, wait,
        // and after each interrupt b, nop, wait.
        EXPECT_EQ(at(p, "start-up;idle_loop"), (3 + 3 * interrupts) * fetch);
        // Taking each interrupt (the root's own line), then the handler: 10
        // instructions, a load, a store, a register store.
        EXPECT_EQ(at(p, "interrupt"), interrupts * c.exception_entry);
        EXPECT_EQ(at(p, "interrupt;timer_vector"), interrupts * (10 * fetch + 2 * ram + sfr));
        // The rest of the board time is spent in wait, and nothing is lost.
        EXPECT_GT(at(p, "start-up;idle_loop;wait"), 0u);
        EXPECT_EQ(p.counts.size(), 7u) << profiler.collapsed();
        EXPECT_EQ(p.total(), board.engine.now());
        EXPECT_EQ(profiler.total(), board.engine.now());

        // The load table is the profile's roots.
        const std::vector<CpuLoad> load = board.engine.cpu_load();
        ASSERT_EQ(load.size(), 2u);
        for (const CpuLoad &l : load) EXPECT_EQ(l.cycles, p.roots().at(l.name)) << l.name;
    }
}

// Through resets (the watchdog's), exceptions of every kind, nested
// interrupts and waits: every line parses and every cycle is accounted for.
TEST(IssProfile, EveryCycleAccountedThroughResetsExceptionsAndNesting) {
    const struct {
        const char *program;
        const char *root;   // a root the run must show
    } cases[] = {
        {"watchdog", "start-up"},
        {"exceptions", "exception address error on a load or instruction fetch"},
        {"interrupts", "interrupt"},
        {"wait", "interrupt"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.program);
        Board board(program(c.program), full_speed());
        IssProfiler &profiler = board.iss()->start_profile();
        board.power_on();
        board.engine.run_for(board.engine.from_ns(5'000'000));
        const CollapsedStacks p = parse_collapsed(profiler.collapsed());
        ASSERT_EQ(p.error, "");
        EXPECT_EQ(p.total(), board.engine.now());
        EXPECT_TRUE(p.roots().count(c.root)) << profiler.collapsed();
    }
}

TEST(IssProfile, NothingIsTrackedUnlessAsked) {
    Board board(program("calls"), full_speed());
    board.power_on();
    board.engine.run_for(board.engine.from_ns(100'000));
    EXPECT_EQ(board.iss()->profiler(), nullptr);
    EXPECT_TRUE(board.engine.cpu_load().empty());
}

// The delivered image with typing on both ports: its threads' functions
// under their threads, its handlers' under "interrupt HANDLER", a line for
// every thread, and every cycle of the run accounted for.
TEST(IssProfile, DeliveredImageFunctionsUnderTheirThreadsAndHandlers) {
    const std::string image = std::string(TESMAR_CHIP_IMAGE_DIR) + "/delivered/tesmar.elf";
    if (!std::filesystem::exists(image)) GTEST_SKIP() << "no chip image at " << image << " (make target)";
    Board board(image);
    IssProfiler &profiler = board.iss()->start_profile();
    board.power_on();
    for (int i = 0; i < 4; ++i) {
        board.serial.far_end(2).send("ab\r", board.engine.from_ns(300'000'000ull * (i + 1)));
        board.serial.far_end(1).send("xy", board.engine.from_ns(300'000'000ull * (i + 1) + 50'000'000));
    }
    board.engine.run_for(board.engine.from_ns(1'500'000'000));

    const CollapsedStacks p = parse_collapsed(profiler.collapsed());
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.total(), board.engine.now());

    // Which root each function is seen under.
    std::map<std::string, std::set<std::string>> roots_of;
    for (const auto &[stack, n] : p.counts) {
        const std::string root = stack.substr(0, stack.find(';'));
        for (size_t from = stack.find(';'); from != std::string::npos;) {
            const size_t to = stack.find(';', from + 1);
            roots_of[stack.substr(from + 1, to == std::string::npos ? std::string::npos : to - from - 1)].insert(root);
            from = to;
        }
    }
    const struct {
        const char *function;
        const char *root;
    } expected[] = {
        {"serHitU1", "puertoSerie1"},                                   // the port-1 monitor's poll
        {"leeReloj", "maniobra"},                                       // the maneuver thread reads the clock
        {"T1InterruptBody", "interrupt T1InterruptBody"},               // the tick
        {"interrupcionSerieU2", "interrupt interrupcionSerieU2"},       // the console's receive handler
        {"interrupcionSerieU1", "interrupt interrupcionSerieU1"},       // port 1's
    };
    for (const auto &e : expected) {
        SCOPED_TRACE(e.function);
        EXPECT_EQ(roots_of[e.function], std::set<std::string>{e.root});
    }
    // Every thread is a root; so are the handlers and the start-up.
    const std::map<std::string, uint64_t> roots = p.roots();
    for (const ThreadStats &t : board.engine.thread_stats())
        if (t.context >= 0) {
            EXPECT_TRUE(roots.count(t.name)) << t.name;
        }
    EXPECT_TRUE(roots.count("start-up"));
    EXPECT_GT(at(p, "idle;kernel_idle;port_wait;wait"), 0u);
    for (const CpuLoad &l : board.engine.cpu_load()) EXPECT_EQ(l.cycles, roots.at(l.name)) << l.name;
}

}  // namespace
