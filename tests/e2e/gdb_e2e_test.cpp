// tesmar-sim --gdb driven by Debian's gdb-multiarch in batch mode, as a
// firmware engineer drives it: the chip image's ELF, target remote, break,
// continue, bt, threads, a watchpoint, monitor commands, detach and kill.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "iss/elf_file.h"
#include "program.h"

#ifndef TESMAR_CHIP_IMAGE_DIR
#error "the GDB tests need the chip images (TESMAR_CHIP_IMAGE_DIR)"
#endif

namespace {

using namespace tesmar::test;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kDelivered = TESMAR_CHIP_IMAGE_DIR "/delivered/tesmar.elf";
const std::string kCommunicator = TESMAR_CHIP_IMAGE_DIR "/communicator/tesmar.elf";
constexpr int kLimitMs = 60000;

bool have_gdb_multiarch() { return std::system("command -v gdb-multiarch >/dev/null 2>&1") == 0; }

// tesmar-sim with the GDB server on a free port of 127.0.0.1, its files in
// `dir`, the chip held at its reset vector until GDB attaches.
struct GdbRun {
    GdbRun(const ScratchDir &dir, const std::string &elf, const std::string &tag, const std::string &run_for,
           std::vector<std::string> extra = {})
        : port(free_port()) {
        write_file(dir / (tag + ".eeprom"), eeprom_with_count(5));
        std::vector<std::string> args = {TESMAR_SIM, "--image", elf, "--gdb", "127.0.0.1:" + std::to_string(port),
                                         "--gdb-wait", "--for", run_for, "--speed", "max", "--port1", "none",
                                         "--port2", "none", "--eeprom", dir / (tag + ".eeprom"), "--log",
                                         dir / (tag + ".log"), "--capture2", dir / (tag + ".cap2")};
        args.insert(args.end(), extra.begin(), extra.end());
        sim = std::make_unique<Child>(args);
        // Ready once it says where it listens (bounded).
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (sim->running() && Clock::now() < deadline && sim->err_so_far(50).find("GDB server:") == std::string::npos) {
        }
    }
    // gdb-multiarch -nx -batch with these commands after `target remote`.
    Result gdb(const std::string &elf, const std::vector<std::string> &commands) {
        std::vector<std::string> args = {"gdb-multiarch", "-nx", "-batch", "-ex", "set pagination off", "-ex",
                                         "target remote 127.0.0.1:" + std::to_string(port)};
        for (const std::string &c : commands) {
            args.push_back("-ex");
            args.push_back(c);
        }
        args.push_back(elf);
        Child g(args);
        Result r = g.finish(kLimitMs);
        sim->pump(0);
        return r;
    }
    int port;
    std::unique_ptr<Child> sim;
};

// The address of a firmware variable in chip RAM, by its name in the source
// (a static in an unnamed namespace or a global).
uint32_t variable_address(const std::string &elf, const std::string &name) {
    tesmar::sim::ElfFile f;
    std::string error;
    if (!f.load(elf, &error)) return 0;
    for (const std::string &symbol :
         {name, "_ZN12_GLOBAL__N_1" + std::to_string(name.size()) + name + "E"})
        if (const auto *s = f.symbol(symbol)) return s->value;
    return 0;
}

class GdbE2e : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(have_gdb_multiarch())
            << "gdb-multiarch is missing: scripts/install-deps.sh installs it (make deps)";
    }
    ScratchDir dir{"gdb-e2e"};
};

// Break at a firmware function, continue to it, bt, every thread of the
// delivered image by name, a step, registers; detach: the board runs on to
// the end of its run with the same console bytes as without GDB.
TEST_F(GdbE2e, BreakThreadsStepDetachAndTheRunEndsAsWithout) {
    GdbRun run(dir, kDelivered, "gdb", "1s");
    ASSERT_TRUE(run.sim->running()) << run.sim->err_so_far();
    const Result g = run.gdb(kDelivered, {"info registers pc", "break Main", "continue", "bt", "break escuchaU2",
                                          "continue", "info threads", "thread 2", "bt", "thread 4", "stepi", "info registers pc sp ra status",
                                          "x/4xb 0xBF806230", "detach"});
    EXPECT_EQ(g.status, 0) << g.err;
    EXPECT_THAT(g.out, HasSubstr("0xbfc00000"));   // held at the reset vector
    EXPECT_THAT(g.out, HasSubstr("hit Breakpoint 1, 0x"));
    EXPECT_THAT(g.out, HasSubstr("in Main()"));
    EXPECT_THAT(g.out, HasSubstr("#0  0x"));
    EXPECT_THAT(g.out, HasSubstr("hit Breakpoint 2, 0x"));
    // Every thread main.cpp creates, named, with its priority and state.
    // (At this stop the workers still run at Main's priority, which they
    // inherited; each sets its own later.)
    for (const char *t : {"\\(idle, priority 0, ready\\)", "\\(Main, priority 3, sleeping until 0\\.[0-9]{6} s\\)",
                          "\\(maniobra, priority [0-9]+, [a-z]", "\\(puertoSerie1, priority [0-9]+, blocked on mutex [a-zA-Z]",
                          "\\(escuchaU2, priority [0-9]+, running\\)"})
        EXPECT_THAT(g.out, ::testing::ContainsRegex(t)) << g.out;
    // A thread that is not running, from the context it saved: Main sleeps.
    EXPECT_THAT(g.out, ::testing::ContainsRegex("Switching to thread 2 \\(Thread 2\\)[^\n]*\n#0  0x[0-9a-f]+ in nanosleep \\(\\)"));
    EXPECT_THAT(g.out, HasSubstr("[Inferior 1 (Remote target) detached]"));
    const Result s = run.sim->finish(kLimitMs);
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_THAT(s.err, HasSubstr("--- tesmar-sim summary ---"));
    const std::string log = read_file(dir / "gdb.log");
    for (const char *line : {"gdb      GDB attached from 127.0.0.1:", "the chip halts at 0x", ": breakpoint",
                             "the chip resumes at", "gdb      GDB detached"})
        EXPECT_THAT(log, HasSubstr(line));

    // The same run without GDB (the precise interrupt mode --gdb uses).
    write_file(dir / "plain.eeprom", eeprom_with_count(5));
    Child plain({TESMAR_SIM, "--image", kDelivered, "--precise-interrupts", "--for", "1s", "--speed", "max",
                 "--port1", "none", "--port2", "none", "--eeprom", dir / "plain.eeprom", "--capture2",
                 dir / "plain.cap2"});
    EXPECT_EQ(plain.finish(kLimitMs).status, 0);
    const std::string with = read_file(dir / "gdb.cap2"), without = read_file(dir / "plain.cap2");
    EXPECT_GT(without.size(), 20u);
    EXPECT_EQ(with, without);
}

// A write watchpoint on the start-up counter's variable: hit by the start-up's
// zeroing of RAM, then by the start-up that records the count. Monitor
// commands switch a fault (its effect in the event log), tell the time and
// refuse bad input; kill ends the run with its summary.
TEST_F(GdbE2e, WatchpointMonitorAndKill) {
    const uint32_t counter = variable_address(kCommunicator, "arranquesRegistrados");
    ASSERT_NE(counter, 0u);
    char watch[80];
    std::snprintf(watch, sizeof watch, "watch *(unsigned int *)0x%08x", counter);
    GdbRun run(dir, kCommunicator, "watch", "20s");
    ASSERT_TRUE(run.sim->running()) << run.sim->err_so_far();
    const Result g = run.gdb(kCommunicator, {watch, "continue", "continue", "bt", "delete", "monitor time",
                                             "monitor fault rtc-absent on", "monitor fault no-such-fault",
                                             "monitor send 3 x", "monitor log 5", "kill"});
    EXPECT_EQ(g.status, 0) << g.err;
    EXPECT_THAT(g.out, HasSubstr("Hardware watchpoint 1: *(unsigned int *)"));
    EXPECT_THAT(g.out, HasSubstr("New value = 0"));   // the start-up clears RAM
    // The count from the EEPROM (5 + 1 for this boot).
    EXPECT_THAT(g.out, HasSubstr("New value = 6"));
    EXPECT_THAT(g.out, HasSubstr("in MainComunicador()"));   // the root thread's start-up, in bt
    EXPECT_THAT(g.out + g.err, ::testing::ContainsRegex("board time 0\\.[0-9]{6} s \\([0-9]+ cycles\\)"));
    EXPECT_THAT(g.out + g.err, HasSubstr("fault rtc-absent on"));
    EXPECT_THAT(g.out + g.err, HasSubstr("unknown fault 'no-such-fault'"));
    EXPECT_THAT(g.out + g.err, HasSubstr("send: the port is 1 or 2, not '3'"));
    const Result s = run.sim->finish(kLimitMs);
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_THAT(s.err, HasSubstr("--- tesmar-sim summary ---"));
    const std::string log = read_file(dir / "watch.log");
    EXPECT_THAT(log, HasSubstr("watchpoint on 0x"));
    EXPECT_THAT(log, HasSubstr("monitor: fault rtc-absent on"));
    EXPECT_THAT(log, HasSubstr("i2c-bus  fault: clock absent"));
    EXPECT_THAT(log, HasSubstr("GDB asked to end the run"));
    // Killed long before --for's 20 s.
    EXPECT_THAT(s.err, ::testing::ContainsRegex("board time [0-9.]+ ms"));
}

// What gdb printed between `echo @@NAME\n` and the next `echo @@/\n`.
std::string block(const std::string &out, const std::string &name) {
    const std::string start = "@@" + name + "\n";
    const size_t a = out.find(start);
    if (a == std::string::npos) return "(no block " + name + ")";
    const size_t b = out.find("@@/\n", a);
    return out.substr(a + start.size(), b == std::string::npos ? std::string::npos : b - a - start.size());
}

// What each stop is compared by: every register, words on the stack, a
// word of chip RAM the kernel writes, and Timer 1's count and UART2's
// status (the models' state, peeked).
std::vector<std::string> look(const std::string &name) {
    return {"echo @@" + name + "\\n", "info registers", "x/8xw $sp", "x/4xw 0x80000000", "x/xw 0xBF800610",
            "x/xw 0xBF806210", "echo @@/\\n"};
}

// Forward stepi by stepi well into the run (interrupts on, threads
// switching), each stop looked at; then reverse-stepi back over the same
// stops: each gives back what was seen there on the way forward.
TEST_F(GdbE2e, ReverseStepiGivesBackEveryRegisterAndMemoryWord) {
    GdbRun run(dir, kDelivered, "rstep", "2s");
    ASSERT_TRUE(run.sim->running()) << run.sim->err_so_far();
    constexpr int kSteps = 6;
    std::vector<std::string> c = {"break nanosleep", "continue", "continue", "continue", "delete"};
    for (int k = 0; k < kSteps; ++k) {
        for (const std::string &l : look("F" + std::to_string(k))) c.push_back(l);
        c.push_back("stepi");
    }
    for (const std::string &l : look("F" + std::to_string(kSteps))) c.push_back(l);
    for (int k = kSteps - 1; k >= 0; --k) {
        c.push_back("reverse-stepi");
        for (const std::string &l : look("B" + std::to_string(k))) c.push_back(l);
    }
    c.push_back("kill");
    const Result g = run.gdb(kDelivered, c);
    EXPECT_EQ(g.status, 0) << g.err;
    for (int k = 0; k < kSteps; ++k) {
        const std::string f = block(g.out, "F" + std::to_string(k)), b = block(g.out, "B" + std::to_string(k));
        EXPECT_THAT(f, HasSubstr(" pc\n")) << f;
        EXPECT_EQ(b, f) << "stop " << k << " on the way back";
    }
    // The steps moved: the stops are not all one.
    EXPECT_NE(block(g.out, "F0"), block(g.out, "F" + std::to_string(kSteps)));
    EXPECT_THAT(g.err, ::testing::Not(HasSubstr("Target does not support")));
    run.sim->finish(kLimitMs);
    const std::string log = read_file(dir / "rstep.log");
    EXPECT_THAT(log, HasSubstr("the chip goes back to 0x"));
    EXPECT_THAT(log, HasSubstr(": reverse step"));
}

// A breakpoint hit twice; reverse-continue lands on the first hit with its
// registers, a second one at the start of the run (GDB says the history
// has no more); continue from there hits the first again, and the run then
// goes on to its end with the same console bytes as a run without GDB: the
// bytes sent before are not sent again, those after are not lost.
TEST_F(GdbE2e, ReverseContinueLandsOnTheEarlierHitAndTheRunGoesOnAsBefore) {
    GdbRun run(dir, kDelivered, "rcont", "1s");
    ASSERT_TRUE(run.sim->running()) << run.sim->err_so_far();
    const Result g = run.gdb(kDelivered, {"break nanosleep", "continue", "echo @@H1\\n", "info registers", "echo @@/\\n",
                                          "continue", "echo @@H2\\n", "info registers", "echo @@/\\n",
                                          "reverse-continue", "echo @@R1\\n", "info registers", "echo @@/\\n",
                                          "monitor send 2 abc", "set var *(unsigned int *)0x80000000 = 1",
                                          "reverse-continue", "echo @@R0\\n", "info registers pc", "echo @@/\\n",
                                          "continue", "echo @@A1\\n", "info registers", "echo @@/\\n",
                                          "delete", "continue"});
    EXPECT_EQ(g.status, 0) << g.err;
    const std::string h1 = block(g.out, "H1");
    EXPECT_THAT(h1, HasSubstr(" pc\n"));
    EXPECT_NE(h1, block(g.out, "H2"));
    EXPECT_EQ(block(g.out, "R1"), h1);
    // In the history, what would part the board from the recording is refused.
    EXPECT_THAT(g.out + g.err, HasSubstr("send: the board re-runs its recorded history"));
    EXPECT_THAT(g.err, HasSubstr("Cannot access memory at address 0x80000000"));
    EXPECT_THAT(g.out, HasSubstr("No more reverse-execution history."));
    EXPECT_THAT(block(g.out, "R0"), HasSubstr("0xbfc00000"));
    EXPECT_EQ(block(g.out, "A1"), h1);
    EXPECT_THAT(g.out, HasSubstr("exited normally"));
    const Result s = run.sim->finish(kLimitMs);
    EXPECT_EQ(s.status, 0) << s.err;
    const std::string log = read_file(dir / "rcont.log");
    EXPECT_THAT(log, HasSubstr(": reverse continue, the start of the run"));
    EXPECT_THAT(log, HasSubstr("the board is past its recorded history: live again"));

    write_file(dir / "plain.eeprom", eeprom_with_count(5));
    Child plain({TESMAR_SIM, "--image", kDelivered, "--precise-interrupts", "--for", "1s", "--speed", "max",
                 "--port1", "none", "--port2", "none", "--eeprom", dir / "plain.eeprom", "--capture2",
                 dir / "plain.cap2"});
    EXPECT_EQ(plain.finish(kLimitMs).status, 0);
    const std::string with = read_file(dir / "rcont.cap2"), without = read_file(dir / "plain.cap2");
    EXPECT_GT(without.size(), 20u);
    EXPECT_EQ(with, without);
    // The EEPROM file as the plain run left it.
    EXPECT_EQ(read_file(dir / "rcont.eeprom"), read_file(dir / "plain.eeprom"));
}

// gdb builds reverse-finish and reverse-next (in code without line
// information: "until exit from function") out of breakpoints, reverse
// continues and reverse steps. The EEPROM read calls the bus's lock, which
// tail-jumps to the kernel's mutex: going back out of the mutex lands on
// that jump with the registers the way forward had there, and out of the
// lock in the function that called it.
TEST_F(GdbE2e, ReverseFinishAndReverseNextLeaveFunctionsBackwards) {
    GdbRun run(dir, kDelivered, "rfinish", "1s");
    ASSERT_TRUE(run.sim->running()) << run.sim->err_so_far();
    // gdb puts the breakpoint past what it takes for the lock's prologue: on its jump.
    const Result g = run.gdb(kDelivered, {"break capturaI2C", "continue", "delete", "echo @@JUMP\\n", "info registers",
                                          "echo @@/\\n", "stepi", "stepi", "echo @@IN\\n", "info symbol $pc", "echo @@/\\n",
                                          "reverse-finish", "echo @@F1\\n", "info registers", "echo @@/\\n",
                                          "reverse-stepi", "echo @@ENTRY\\n", "info symbol $pc", "echo @@/\\n",
                                          "stepi", "stepi", "stepi", "reverse-next", "echo @@N1\\n", "info symbol $pc",
                                          "echo @@/\\n", "reverse-finish", "echo @@F2\\n", "info symbol $pc", "x/i $pc",
                                          "echo @@/\\n", "kill"});
    EXPECT_EQ(g.status, 0) << g.err;
    EXPECT_THAT(block(g.out, "JUMP"), HasSubstr(" pc\n"));
    // Two instructions on (the jump and its delay slot): in the kernel's mutex.
    EXPECT_THAT(block(g.out, "IN"), HasSubstr("pthread_mutex_lock"));
    // Back out of the mutex: on the lock's jump, every register as on the way forward.
    EXPECT_EQ(block(g.out, "F1"), block(g.out, "JUMP"));
    // One more step back: the lock's first instruction.
    EXPECT_THAT(block(g.out, "ENTRY"), HasSubstr("capturaI2C() in section .text"));
    EXPECT_THAT(block(g.out, "N1"), HasSubstr("capturaI2C() + 4 in section .text"));
    // Out of the lock: on the call to it, in the function that called it.
    const std::string f2 = block(g.out, "F2");
    EXPECT_TRUE(std::regex_search(f2, std::regex("jal\\s+0x[0-9a-f]+ <_Z10capturaI2Cv>"))) << f2;
    EXPECT_THAT(f2.substr(0, f2.find('\n')), Not(HasSubstr("capturaI2C"))) << f2;
    run.sim->finish(kLimitMs);
}

// A write watchpoint going backwards: reverse-continue from past the
// start-up's clearing of the word stops at that store, and gdb (stepping
// back once more, as it does for MIPS watchpoints) shows the value the
// word held before it, the one it showed as old going forward.
TEST_F(GdbE2e, ReverseContinueStopsAtTheWatchedStoreWithTheValueBefore) {
    const uint32_t counter = variable_address(kCommunicator, "arranquesRegistrados");
    ASSERT_NE(counter, 0u);
    char watch[80];
    std::snprintf(watch, sizeof watch, "watch *(unsigned int *)0x%08x", counter);
    GdbRun run(dir, kCommunicator, "rwatch", "1s");
    ASSERT_TRUE(run.sim->running()) << run.sim->err_so_far();
    const Result g = run.gdb(kCommunicator, {watch, "continue", "stepi", "stepi", "stepi", "reverse-continue",
                                             "echo @@W\n", "info registers pc", "echo @@/\n", "reverse-continue", "kill"});
    EXPECT_EQ(g.status, 0) << g.err;
    std::smatch fwd, back;
    ASSERT_TRUE(std::regex_search(g.out, fwd, std::regex("Old value = ([0-9]+)\nNew value = 0\n"))) << g.out;
    ASSERT_TRUE(std::regex_search(g.out, back, std::regex("Old value = 0\nNew value = ([0-9]+)\n"))) << g.out;
    EXPECT_EQ(back[1].str(), fwd[1].str());
    EXPECT_THAT(block(g.out, "W"), HasSubstr("0xbfc0"));   // in the start-up's clearing loop
    EXPECT_THAT(g.out, HasSubstr("No more reverse-execution history."));
    run.sim->finish(kLimitMs);
}

// --record beside reverse execution: bytes scheduled by --send and sent by
// the monitor, a reverse-continue back over both, the run forward to its
// end. The console saw each byte's echo once, and the recording replays to
// the same console bytes.
TEST_F(GdbE2e, ARecordingMadeAcrossReverseRequestsReplaysTheRun) {
    GdbRun run(dir, kDelivered, "rrec", "1s", {"--record", dir / "rrec.rec", "--send", "2@0.05s:help\\r"});
    ASSERT_TRUE(run.sim->running()) << run.sim->err_so_far();
    const Result g = run.gdb(kDelivered, {"break nanosleep", "continue", "continue", "continue", "monitor send 2 ver\\r",
                                          "continue", "reverse-continue", "reverse-continue", "delete", "continue"});
    EXPECT_EQ(g.status, 0) << g.err;
    EXPECT_THAT(g.out, HasSubstr("exited normally"));
    EXPECT_EQ(run.sim->finish(kLimitMs).status, 0);
    const std::string live = read_file(dir / "rrec.cap2");
    for (const char *echo : {"caracter: h", "caracter: v"}) {
        const size_t first = live.find(echo);
        EXPECT_NE(first, std::string::npos) << echo;
        EXPECT_EQ(live.find(echo, first + 1), std::string::npos) << echo << " twice";
    }
    Child replay({TESMAR_SIM, "--replay", dir / "rrec.rec", "--capture2", dir / "replay.cap2", "--quiet"});
    EXPECT_EQ(replay.finish(kLimitMs).status, 0);
    EXPECT_EQ(read_file(dir / "replay.cap2"), live);
}

// With an output that follows one board only (here --trace), reverse
// execution is not offered: GDB hears no ReverseStep, the log says why.
TEST_F(GdbE2e, ReverseExecutionIsNotOfferedWithATrace) {
    GdbRun run(dir, kDelivered, "rtrace", "10ms", {"--trace", dir / "rtrace.vcd"});
    ASSERT_TRUE(run.sim->running()) << run.sim->err_so_far();
    const Result g = run.gdb(kDelivered, {"stepi", "reverse-stepi", "kill"});
    EXPECT_THAT(g.out + g.err, HasSubstr("does not support"));
    run.sim->finish(kLimitMs);
    EXPECT_THAT(read_file(dir / "rtrace.log"), HasSubstr("reverse execution is off with --trace"));
}

// --gdb needs a chip image; --gdb-wait needs --gdb: clear errors, exit 2.
TEST(GdbOptions, RefusedWithoutAChipImageOrServer) {
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"--image", "delivered", "--gdb", "0"}, "--gdb goes with a chip image (--image FILE.elf)"},
        {{"--image", kDelivered, "--gdb-wait"}, "--gdb-wait goes with --gdb"},
        {{"--image", kDelivered, "--gdb", "127.0.0.1:99999"}, "the port must be a number from 0 to 65535"},
        {{"--image", kDelivered, "--gdb", "localhost:0"}, "'localhost' is not an IPv4 address"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {TESMAR_SIM, "--for", "1ms", "--port1", "none", "--port2", "none"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Child sim(args);
        const Result r = sim.finish(kLimitMs);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_THAT(r.err, HasSubstr(c.message));
    }
}

}  // namespace
