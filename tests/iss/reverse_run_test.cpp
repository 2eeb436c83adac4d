// Reverse execution in process, on the delivered chip image: a live board
// driven as the GDB server drives it (single steps of the debugger's stops,
// run slices, typing on port 2 through the inputs' door, recorded in
// memory) is stepped forward boundary by boundary through interrupt entries
// and branches with their delay slots; ReverseRun then steps it back one
// boundary at a time, and each board it hands over must be, at every
// boundary, what the live board was there: every CPU register, the
// position, board time, chip RAM, registers of the models (peeked) and the
// event log. Continue back lands on the last breakpoint hit before the
// live position, or at power-on with the start of the history said; a
// board that goes forward again from a reverse step makes the same run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "board.h"
#include "debug/debug_stops.h"
#include "iss/iss_cpu.h"
#include "iss/mips_decode.h"
#include "replay/recorder.h"
#include "replay/reverse_run.h"
#include "replay/sha256.h"

#ifndef TESMAR_CHIP_IMAGE_DIR
#error "the reverse execution tests need the chip images (TESMAR_CHIP_IMAGE_DIR)"
#endif

namespace tesmar::sim {
namespace {

const char *const kDelivered = TESMAR_CHIP_IMAGE_DIR "/delivered/tesmar.elf";
// Timer 1's count, UART2's status, IFS0 and IFS1: models whose state moves
// with every instruction's time.
constexpr uint32_t kPeeked[] = {0xBF800610u, 0xBF806210u, 0xBF881030u, 0xBF881040u};

// The board as far as a boundary must match.
struct Boundary {
    RunPosition position;
    Cycles time = 0;
    std::vector<uint32_t> cpu;   // r0..r31, hi, lo, pc, status, cause
    std::string ram;             // SHA-256 of chip RAM
    std::vector<uint32_t> peeked;
    uint64_t log_total = 0, log_digest = 0;
    bool operator==(const Boundary &) const = default;
};

Boundary boundary_of(Board &b) {
    IssCpu &cpu = *b.iss();
    Boundary s;
    s.position = ReverseRun::position_of(b);
    s.time = b.engine.now();
    for (int r = 0; r < 32; ++r) s.cpu.push_back(cpu.reg(r));
    s.cpu.insert(s.cpu.end(), {cpu.hi(), cpu.lo(), cpu.pc(), cpu.status(), cpu.cause()});
    const uint8_t *ram = cpu.memory(0xA0000000u, 32 * 1024);
    s.ram = Sha256::hex_of(std::string(reinterpret_cast<const char *>(ram), 32 * 1024));
    for (uint32_t a : kPeeked) s.peeked.push_back(b.engine.bus_peek(a));
    s.log_total = b.log().total();
    s.log_digest = b.log().digest();
    return s;
}

std::string describe(const Boundary &s) {
    char text[160];
    std::snprintf(text, sizeof text, "pc 0x%08x, instruction %llu, interrupt %llu, cycle %llu", s.cpu[34],
                  static_cast<unsigned long long>(s.position.instructions),
                  static_cast<unsigned long long>(s.position.interrupts), static_cast<unsigned long long>(s.time));
    return text;
}

void PrintTo(const Boundary &s, std::ostream *os) {
    *os << describe(s) << ", RAM " << s.ram.substr(0, 12) << ", log " << s.log_total << " entries, peeked";
    for (uint32_t v : s.peeked) *os << " " << std::hex << v << std::dec;
    *os << ", registers";
    for (uint32_t v : s.cpu) *os << " " << std::hex << v << std::dec;
}

// tesmar-sim's part: the live board (replaced when ReverseRun hands one
// over), its inputs recorded in memory, the debugger's stops.
struct Rig {
    std::unique_ptr<Board> first;
    std::unique_ptr<Replayer> adopted;
    Board *live = nullptr;
    std::unique_ptr<Recorder> recorder;
    std::unique_ptr<BoardInputs> inputs;
    DebugStops stops;
    std::unique_ptr<ReverseRun> reverse;
    int adoptions = 0;

    Rig() {
        ChipOptions o;
        o.precise = true;
        first = std::make_unique<Board>(kDelivered, o);
        live = first.get();
        recorder = std::make_unique<Recorder>(header_of(*live, kDelivered), true);
        inputs = std::make_unique<BoardInputs>(*live, recorder.get());
        live->iss()->set_debug_stops(&stops);
        ReverseRun::Hooks h;
        h.live = [this]() -> Board & { return *live; };
        h.adopt = [this](std::unique_ptr<Replayer> r) {
            live->iss()->set_debug_stops(nullptr);
            live = &r->board();
            live->iss()->set_debug_stops(&stops);
            inputs->rebind(*live);
            adopted = std::move(r);
            first.reset();
            ++adoptions;
        };
        reverse = std::make_unique<ReverseRun>(*recorder, stops, std::move(h));
        live->power_on();
    }
    // A run slice of tesmar-sim's run loop, at most `ms` long: recorded
    // while live; through the recorded history after a reverse request.
    void slice(double ms) {
        Cycles target = live->engine.now() + live->cycles_ms(ms);
        const bool history = reverse->in_history();
        target = reverse->history_slice(target);
        if (!history || !reverse->in_history()) recorder->slice(live->engine.now(), target);
        live->engine.run_until(target);
    }
    void run_ms(double ms) {
        const Cycles end = live->engine.now() + live->cycles_ms(ms);
        while (live->engine.now() < end) slice(1);
    }
    // The server's `s`: one boundary on (an instruction, a branch with its
    // slot, or an interrupt's entry, which stops at the vector).
    void step() {
        stops.resume_pc = live->iss()->pc();
        stops.step = true;
        stops.step_done = false;
        stops.pending = {};
        while (!live->engine.debug_stopped()) slice(1);
        live->engine.clear_debug_stop();
    }
    // The server's `c` to the next breakpoint.
    void go_on() {
        stops.resume_pc = live->iss()->pc();
        stops.step = false;
        stops.pending = {};
        while (!live->engine.debug_stopped()) slice(1);
        live->engine.clear_debug_stop();
    }
};

TEST(ReverseRun, StepsBackThroughInterruptEntriesAndDelaySlotsToEveryBoundaryPassed) {
    Rig rig;
    rig.run_ms(300);
    rig.inputs->send(2, "ab\r");   // typed: the re-execution must apply it where it entered
    rig.run_ms(20);
    // Forward boundary by boundary until the window holds an interrupt's
    // entry and a branch with its delay slot (bounded).
    std::vector<Boundary> forward{boundary_of(*rig.live)};
    bool entry = false, branch = false;
    for (int n = 0; n < 200000 && !(entry && branch && forward.size() >= 12); ++n) {
        IssCpu &cpu = *rig.live->iss();
        const bool at_branch = mips::has_delay_slot(cpu.read_word(cpu.pc()));
        rig.step();
        Boundary b = boundary_of(*rig.live);
        const Boundary &before = forward.back();
        if (b.position.interrupts > before.position.interrupts) entry = true;
        else if (at_branch && b.position.instructions == before.position.instructions + 2) branch = true;
        forward.push_back(b);
        // Keep a window: the last 12 boundaries until both were seen in it.
        if (!(entry && branch) && forward.size() > 12) {
            forward.erase(forward.begin());
            entry = branch = false;
            for (size_t i = 1; i < forward.size(); ++i) {
                entry |= forward[i].position.interrupts > forward[i - 1].position.interrupts;
                branch |= forward[i].position.instructions == forward[i - 1].position.instructions + 2;
            }
        }
    }
    ASSERT_TRUE(entry && branch) << "no interrupt entry with a branch near it";
    // Back one boundary at a time: each is the live board's earlier one.
    for (size_t i = forward.size() - 1; i > 0; --i) {
        ReverseStop stop;
        ASSERT_EQ(rig.reverse->step_back(&stop), "") << describe(forward[i]);
        EXPECT_EQ(stop.reason.kind, StopKind::kStep);
        EXPECT_FALSE(stop.history_start);
        const Boundary back = boundary_of(*rig.live);
        ASSERT_EQ(back, forward[i - 1]) << "back from " << describe(forward[i]) << ": " << describe(back) << " instead of "
                                        << describe(forward[i - 1]);
    }
    EXPECT_EQ(rig.adoptions, static_cast<int>(forward.size() - 1));
    // Forward again from there: the same boundaries (the recorded typing
    // replayed, not lost).
    for (size_t i = 1; i < forward.size(); ++i) {
        rig.step();
        ASSERT_EQ(boundary_of(*rig.live), forward[i]) << "forward again, step " << i;
    }
}

TEST(ReverseRun, ContinuesBackToTheLastBreakpointHitOrThePowerOn) {
    Rig rig;
    const ElfFile::Symbol *sym = rig.live->iss()->elf().function("nanosleep");
    ASSERT_NE(sym, nullptr);
    const uint32_t at = sym->value;   // (the first board, and its ELF, go with the first reverse request)
    rig.stops.add_breakpoint(at);
    std::vector<Boundary> hits;
    for (int i = 0; i < 3; ++i) {
        rig.go_on();
        EXPECT_EQ(rig.stops.stopped.kind, StopKind::kBreakpoint);
        hits.push_back(boundary_of(*rig.live));
    }
    rig.inputs->send(2, "x\r");
    rig.go_on();
    hits.push_back(boundary_of(*rig.live));
    ASSERT_LT(hits[0].position, hits[1].position);
    // Back: the hit before, twice; then power-on, said as the history's start.
    for (size_t i = hits.size() - 1; i > 0; --i) {
        ReverseStop stop;
        ASSERT_EQ(rig.reverse->continue_back(&stop), "");
        EXPECT_EQ(stop.reason.kind, StopKind::kBreakpoint);
        EXPECT_EQ(stop.reason.pc, at);
        EXPECT_FALSE(stop.history_start);
        EXPECT_EQ(boundary_of(*rig.live), hits[i - 1]) << "back from hit " << i;
        EXPECT_EQ(rig.reverse->runs_last(), 2);
    }
    ReverseStop stop;
    ASSERT_EQ(rig.reverse->continue_back(&stop), "");
    EXPECT_TRUE(stop.history_start);
    EXPECT_EQ(ReverseRun::position_of(*rig.live), RunPosition{});
    EXPECT_EQ(rig.live->iss()->pc(), IssCpu::kResetVector);
    // A step back at power-on stays there and says so.
    ASSERT_EQ(rig.reverse->step_back(&stop), "");
    EXPECT_TRUE(stop.history_start);
    // Forward again: the same hits, the typing where it was.
    for (const Boundary &h : hits) {
        rig.go_on();
        EXPECT_EQ(boundary_of(*rig.live), h);
    }
}

// A debugger's write is refused while the board re-runs its history (it
// would part the board from the recording), and once the board is live
// again it is let through and ends reverse execution (a re-execution from
// power-on could not repeat it).
TEST(ReverseRun, ADebuggersWriteIsRefusedInTheHistoryAndEndsItWhenLive) {
    Rig rig;
    rig.run_ms(5);
    for (int i = 0; i < 3; ++i) rig.step();
    ReverseStop stop;
    ASSERT_EQ(rig.reverse->step_back(&stop), "");
    EXPECT_TRUE(rig.reverse->in_history());
    EXPECT_THAT(rig.reverse->write_refusal(), ::testing::HasSubstr("re-runs its recorded history"));
    rig.step();
    rig.slice(1);   // at the frontier: live again
    EXPECT_FALSE(rig.reverse->in_history());
    EXPECT_EQ(rig.reverse->write_refusal(), "");
    const int adoptions = rig.adoptions;
    EXPECT_THAT(rig.reverse->step_back(&stop), ::testing::HasSubstr("the debugger wrote registers or memory"));
    EXPECT_EQ(rig.adoptions, adoptions);
}

}  // namespace
}  // namespace tesmar::sim
