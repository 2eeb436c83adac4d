// The delivered chip image's start-up against the strict instruction-set
// back end: as built it takes interrupts from any reset state; with one of
// its start-up fixes taken back out (the image patched in flash before it
// runs) it takes none, and the run says why.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board.h"
#include "iss/elf_file.h"
#include "iss/iss_cpu.h"
#include "reset_code.h"

#ifndef TESMAR_CHIP_IMAGE_DIR
#error "the chip start-up tests need the chip images (TESMAR_CHIP_IMAGE_DIR)"
#endif

using namespace tesmar::sim;

namespace {

const char *const kDelivered = TESMAR_CHIP_IMAGE_DIR "/delivered/tesmar.elf";

// IntCtl.VS = 0, as the start-up once wrote it: the core stays in interrupt
// compatibility mode.
bool take_out_vector_spacing(IssCpu &cpu) { return ResetCode(cpu).zero_mtc0(12, 1); }

// Status cleared only in its bits 12:10 and 4:0 (and BEV at the end), as the
// start-up once did: bits 15:13 keep what reset left there.
bool take_out_whole_status_writes(IssCpu &cpu) {
    ResetCode code(cpu, 0x200);
    const int first = code.find_mtc0(12, 0);
    const int last = code.find_mtc0(12, 0, true, 0);   // mtc0 zero, Status
    if (first < 2 || last < 5 || first == last || *code.words[last - 5] != 0x400C8000u)   // mfc0 t4, Config
        return false;
    const uint32_t partial[] = {0x400C6000u,    // mfc0 t4, Status
                                0x7C0C6284u,    // ins  t4, zero, 10, 3
                                0x7C0C2004u,    // ins  t4, zero, 0, 5
                                0x408C6000u};   // mtc0 t4, Status
    for (int k = 0; k < 4; ++k) *code.words[first - 2 + k] = partial[k];
    const uint32_t leave_bev[] = {0x400C6000u, 0x7C0CB584u /* ins t4, zero, 22, 1 */, 0x408C6000u, 0, 0, 0};
    for (int k = 0; k < 6; ++k) *code.words[last - 5 + k] = leave_bev[k];
    return true;
}

// A reset seed whose Status comes up with IPL bits 15:13 clear or set.
uint64_t seed_with_high_ipl(bool set) {
    for (uint64_t seed = 1; seed < 200; ++seed) {
        ChipOptions o;
        o.reset_seed = seed;
        Board b(kDelivered, o);
        b.power_on();
        if (((b.iss()->status() & 0xE000u) != 0) == set) return seed;
    }
    return 0;
}

struct Outcome {
    uint64_t interrupts;
    size_t console_bytes;
    std::string cpu_log;
};

Outcome run(uint64_t seed, bool (*patch)(IssCpu &)) {
    ChipOptions o;
    o.reset_seed = seed;
    Board board(kDelivered, o);
    if (patch) {
        EXPECT_TRUE(patch(*board.iss())) << "the reset code is not laid out as the patch expects";
    }
    board.run_for_ms(3000);
    Outcome r{board.engine.interrupts_taken(), board.serial.console.text().size(), ""};
    for (const LogEntry &e : board.log().entries())
        if (e.source == "cpu") r.cpu_log += e.text + "\n";
    return r;
}

TEST(ChipStartUp, TakesInterruptsFromAnyResetStateAndNoneWithAFixTakenOut) {
    const uint64_t clear = seed_with_high_ipl(false), set = seed_with_high_ipl(true);
    ASSERT_NE(clear, 0u);
    ASSERT_NE(set, 0u);
    struct Case {
        const char *what;
        uint64_t seed;
        bool (*patch)(IssCpu &);
        const char *reason;   // nullptr: the board runs
    };
    const Case cases[] = {
        {"as built, IPL 15:13 clear at reset", clear, nullptr, nullptr},
        {"as built, IPL 15:13 set at reset", set, nullptr, nullptr},
        {"IntCtl.VS = 0", clear, take_out_vector_spacing, "compatibility mode (IntCtl.VS = 0)"},
        {"partial Status clear, IPL 15:13 clear at reset", clear, take_out_whole_status_writes, nullptr},
        {"partial Status clear, IPL 15:13 set at reset", set, take_out_whole_status_writes,
         "above every level the controller can request"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome r = run(c.seed, c.patch);
        if (!c.reason) {
            EXPECT_GT(r.interrupts, 1000u) << r.cpu_log;
            EXPECT_GT(r.console_bytes, 20u);
            EXPECT_EQ(r.cpu_log.find("never taken"), std::string::npos) << r.cpu_log;
        } else {
            EXPECT_EQ(r.interrupts, 0u);
            EXPECT_NE(r.cpu_log.find("never taken"), std::string::npos) << r.cpu_log;
            EXPECT_NE(r.cpu_log.find(c.reason), std::string::npos) << r.cpu_log;
        }
    }
}

// A fault in the image goes through the image's own fault path (EBase +
// 0x180, _fault_record, _fault_stop), whose record the run reports; the
// board goes on around the stopped core. Here the first read of the clock meets
// a reserved instruction.
TEST(ChipStartUp, AnExceptionRunsTheImagesOwnFaultPathAndTheRunReportsItsRecord) {
    Board board(kDelivered);
    const ElfFile::Symbol *clock_read = board.iss()->elf().function("leeReloj");
    ASSERT_NE(clock_read, nullptr);
    *reinterpret_cast<uint32_t *>(board.iss()->memory(clock_read->value, 4)) = 0x0000000Eu;   // SPECIAL function 0x0E
    board.run_for_ms(3000);
    ASSERT_FALSE(board.iss()->exceptions().empty()) << board.serial.console.text();
    EXPECT_EQ(board.iss()->exceptions().front().code, 10u);
    EXPECT_EQ(board.iss()->exceptions().front().epc, clock_read->value);
    EXPECT_EQ((board.fw<uint32_t>("_fault_cause") >> 2) & 31, 10u) << "the image recorded Cause.ExcCode";
    EXPECT_EQ(board.fw<uint32_t>("_fault_epc"), clock_read->value) << "and EPC";
    const std::string &fault = board.iss()->fault();
    EXPECT_NE(fault.find("reserved instruction"), std::string::npos) << fault;
    EXPECT_NE(fault.find("leeReloj"), std::string::npos) << fault;
    bool halted = false;
    for (const LogEntry &e : board.log().entries()) halted |= e.text.rfind("SYSTEM HALTED: CPU exception", 0) == 0;
    EXPECT_TRUE(halted);
    const uint64_t executed = board.iss()->stats().instructions;
    board.run_for_ms(200);
    EXPECT_EQ(board.iss()->stats().instructions, executed) << "the core waits in the fault stop with interrupts off";
}

// The precise mode boots the same image to the same console.
TEST(ChipStartUp, PreciseInterruptsBootTheSameConsole) {
    std::string text[2];
    for (int precise = 0; precise < 2; ++precise) {
        ChipOptions o;
        o.precise = precise == 1;
        Board board(kDelivered, o);
        board.run_for_ms(1500);
        text[precise] = board.serial.console.text();
        EXPECT_EQ(board.iss()->fault(), "");
        if (precise) {
            EXPECT_GT(board.iss()->stats().interrupts, 500u);
        }
    }
    EXPECT_GT(text[0].size(), 20u);
    EXPECT_EQ(text[1], text[0]);
}

}  // namespace
