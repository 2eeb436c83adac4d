// GDB's monitor commands on a board (tesmar-sim --gdb): each one's answer,
// its effect on the board, and the refusals that change nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "board.h"
#include "faults.h"
#include "gdb_monitor.h"
#include "replay/recorder.h"
#include "root_thread.h"

using namespace tesmar;
using namespace tesmar::cli;
using ::testing::HasSubstr;

namespace {

bool logged(sim::Board &board, const std::string &text) {
    for (const sim::LogEntry &e : board.log().entries())
        if (e.text.find(text) != std::string::npos) return true;
    return false;
}

TEST(GdbMonitor, CommandsAnswerAndRefuseInATable) {
    struct Case {
        const char *command;
        bool ok;
        const char *output;
    } cases[] = {
        {"help", true, "fault NAME [on|off]"},
        {"", true, "monitor commands of the virtual board"},
        {"time", true, "board time 0.0100"},
        {"time now", false, "usage: monitor time"},
        {"log 2", true, "kernel started"},
        {"log many", false, "usage: monitor log [N]"},
        {"log 1001", false, "usage: monitor log [N]"},
        {"fault", false, "usage: monitor fault NAME [on|off]; faults: eeprom-absent"},
        {"fault no-such", false, "unknown fault 'no-such'"},
        {"fault rtc-absent maybe", false, "usage: monitor fault NAME [on|off]"},
        {"fault modem-silent on", false, "needs --modem"},
        {"fault power-cut off", false, "power-cut ends by itself"},
        {"send 3 x", false, "send: the port is 1 or 2, not '3'"},
        {"send 2", false, "usage: monitor send PORT TEXT"},
        {"send 2 \\xZZ", false, "send: "},
        {"power-cut 0", false, "usage: monitor power-cut [MS]"},
        {"power-cut 60001", false, "usage: monitor power-cut [MS]"},
        {"frobnicate", false, "unknown monitor command 'frobnicate'"},
    };
    sim::Board board("delivered");
    board.run_for_ms(10);
    const FaultTarget target{board, nullptr, root_thread_entry(board)};
    const uint64_t entries = board.log().total();
    for (const Case &c : cases) {
        const MonitorOutcome m = run_monitor_command(c.command, target);
        EXPECT_EQ(m.ok, c.ok) << c.command;
        EXPECT_THAT(m.output, HasSubstr(c.output)) << c.command;
    }
    EXPECT_EQ(board.log().total(), entries);   // nothing refused or read changed the board
}

// What they start happens on the board, with a log line each.
TEST(GdbMonitor, FaultSendResetAndPowerCutActOnTheBoard) {
    sim::Board board("delivered");
    board.run_for_ms(300);
    const FaultTarget target{board, nullptr, root_thread_entry(board)};
    EXPECT_TRUE(run_monitor_command("fault rtc-absent on", target).ok);
    EXPECT_TRUE(logged(board, "monitor: fault rtc-absent on"));
    EXPECT_TRUE(logged(board, "fault: clock absent"));
    EXPECT_TRUE(run_monitor_command("fault rtc-absent off", target).ok);
    const uint64_t sent = board.serial.far_end(2).sent_count();
    const MonitorOutcome s = run_monitor_command("send 2 ab\\x41", target);
    EXPECT_TRUE(s.ok);
    EXPECT_EQ(s.output, "3 bytes into port 2");
    board.run_for_ms(5);   // at the line's pace
    EXPECT_EQ(board.serial.far_end(2).sent_count(), sent + 3);
    EXPECT_TRUE(run_monitor_command("reset", target).ok);
    board.run_for_ms(1);
    EXPECT_EQ(board.engine.boots(), 2u);
    EXPECT_EQ(board.engine.reset_causes().back(), "reset by the debugger");
    board.run_for_ms(300);
    EXPECT_TRUE(run_monitor_command("power-cut 5", target).ok);
    board.run_for_ms(1);
    EXPECT_FALSE(run_monitor_command("power-cut", target).ok);   // off already
    EXPECT_FALSE(run_monitor_command("reset", target).ok);
    board.run_for_ms(20);
    EXPECT_TRUE(logged(board, "power lost"));
    EXPECT_TRUE(logged(board, "power back"));
    EXPECT_EQ(board.engine.boots(), 3u);
}

// Given the inputs' door, the commands that change the board enter through
// it: recorded like any input from outside (a re-execution under reverse
// execution applies them again), in order, with their board time; with a
// reason to refuse changes (the board re-runs its history) they are
// refused, nothing recorded, while the ones that only look still answer.
TEST(GdbMonitor, ChangesEnterThroughTheInputsDoorOrAreRefused) {
    sim::Board board("delivered");
    sim::Recorder recorder(sim::header_of(board, "delivered"), true);
    sim::BoardInputs inputs(board, &recorder);
    const FaultTarget target{board, nullptr, root_thread_entry(board)};
    inputs.set_external(external_inputs(target));
    board.run_for_ms(300);
    const sim::Cycles at = board.engine.now();
    for (const char *c : {"fault rtc-absent on", "send 2 ab", "fault rtc-absent off", "reset"})
        EXPECT_TRUE(run_monitor_command(c, target, &inputs).ok) << c;
    board.run_for_ms(5);
    const std::vector<sim::Input> &in = recorder.recording().inputs;
    ASSERT_EQ(in.size(), 4u);
    EXPECT_EQ(in[0].kind, sim::Input::kFault);
    EXPECT_EQ(in[0].data, "rtc-absent");
    EXPECT_EQ(in[0].number, 1u);
    EXPECT_EQ(in[1].kind, sim::Input::kPortBytes);
    EXPECT_EQ(in[1].data, "ab");
    EXPECT_EQ(in[2].number, 0u);
    EXPECT_EQ(in[3].kind, sim::Input::kReset);
    for (const sim::Input &i : in) EXPECT_EQ(i.at, at);
    EXPECT_TRUE(logged(board, "fault: clock absent"));
    EXPECT_EQ(board.engine.boots(), 2u);
    const uint64_t entries = board.log().total();
    for (const char *c : {"fault rtc-absent on", "send 2 ab", "reset", "power-cut 5"}) {
        const MonitorOutcome m = run_monitor_command(c, target, &inputs, "the board re-runs its recorded history");
        EXPECT_FALSE(m.ok) << c;
        EXPECT_THAT(m.output, HasSubstr("the board re-runs its recorded history")) << c;
    }
    EXPECT_TRUE(run_monitor_command("time", target, &inputs, "the board re-runs its recorded history").ok);
    EXPECT_EQ(recorder.recording().inputs.size(), 4u);
    EXPECT_EQ(board.log().total(), entries);
}

}  // namespace
