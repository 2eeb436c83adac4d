// The port output front-ends (System/volcadoU1, System/volcadoU2) on the
// virtual board, with stand-ins of the port drivers that record each byte
// (tests/images/output_fixture.cpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "board.h"

using namespace tesmar::sim;
using ::testing::ElementsAreArray;

namespace {

constexpr unsigned kPort1 = 0x100, kPort2 = 0x200;
constexpr unsigned kInit = 0x1000, kLock = 0x2000, kUnlock = 0x3000;
enum { kByVolcadoU1 = 0, kByVolcadoU2 = 1, kByPutsU1 = 2, kByPutsU2 = 3 };

class OutputBoard : public ::testing::Test {
protected:
    Board board{"output-fixture"};

    void start(int scenario) {
        board.power_on();
        board.fw<volatile int>("fx_scenario") = scenario;
    }
    bool run_until_done(int count, double ms) {
        return board.engine.run_until([&] { return board.fw<volatile int>("fx_done") == count; },
                                      board.engine.now() + board.cycles_ms(ms));
    }
    std::vector<unsigned> trace() {
        auto *codes = board.image().variable<volatile unsigned>("fx_trace");
        return std::vector<unsigned>(codes, codes + board.fw<volatile int>("fx_trace_count"));
    }
    // The bytes queued on one port, in order.
    std::string port(unsigned which) {
        std::string bytes;
        for (unsigned code : trace())
            if ((code & 0xF00u) == which && code < 0x1000u) bytes += static_cast<char>(code & 0xFFu);
        return bytes;
    }
};

// Appends the trace codes of `text` queued on a port.
void bytes(std::vector<unsigned> &out, unsigned which, const std::string &text) {
    for (unsigned char c : text) out.push_back(which | c);
}

TEST_F(OutputBoard, FirstVolcadoU2CreatesTheMutexAndEveryMessageHoldsIt) {
    start(1);
    EXPECT_EQ(board.fw<unsigned char>("firstTime"), 1);
    ASSERT_TRUE(run_until_done(1, 20));
    // Created once, with default attributes, before the first lock; each
    // message is queued whole between its lock and its unlock.
    std::vector<unsigned> expected = {kInit, kLock};
    bytes(expected, kPort2, "uno 1|");
    expected.insert(expected.end(), {kUnlock, kLock});
    bytes(expected, kPort2, "dos|");
    expected.insert(expected.end(), {kUnlock, kLock});
    bytes(expected, kPort2, "tres");
    expected.push_back(kUnlock);
    EXPECT_THAT(trace(), ElementsAreArray(expected));
    EXPECT_EQ(board.fw<unsigned char>("firstTime"), 0);
}

TEST_F(OutputBoard, CharacterAndStringFunctionsQueueExactlyTheirBytesWithoutLocking) {
    start(2);
    ASSERT_TRUE(run_until_done(1, 20));
    // Empty strings and null pointers queue nothing; no line ending is added;
    // none of these takes the port-2 mutex.
    std::vector<unsigned> expected;
    bytes(expected, kPort1, "abc42|x");
    bytes(expected, kPort2, "xy\xFA");
    EXPECT_THAT(trace(), ElementsAreArray(expected));
}

struct TwoWriters {
    const char *what;
    int a, b;           // how writer A and writer B print
    unsigned port;
    bool whole;         // A's 40 bytes, then B's 40 bytes
};

TEST(OutputTwoWriters, LongMessagesWholeOnlyUnderTheMutex) {
    // The stand-in driver blocks a writer for a kernel tick every 8 bytes, as
    // a full transmit ring does, so the other writer gets the CPU mid-message.
    const TwoWriters rows[] = {
        {"volcadoU2 + volcadoU2", kByVolcadoU2, kByVolcadoU2, kPort2, true},
        {"volcadoU1 + volcadoU1", kByVolcadoU1, kByVolcadoU1, kPort1, false},
        {"putsU2 + volcadoU2", kByPutsU2, kByVolcadoU2, kPort2, false},
        {"volcadoU2 + putsU2", kByVolcadoU2, kByPutsU2, kPort2, false},
        {"putsU1 + volcadoU1", kByPutsU1, kByVolcadoU1, kPort1, false},
    };
    for (const TwoWriters &row : rows) {
        SCOPED_TRACE(row.what);
        Board board("output-fixture");
        board.power_on();
        board.fw<volatile int>("fx_scenario") = 3;
        board.image().variable<volatile int>("fx_writer_kind")[0] = row.a;
        board.image().variable<volatile int>("fx_writer_kind")[1] = row.b;
        ASSERT_TRUE(board.engine.run_until([&] { return board.fw<volatile int>("fx_done") == 3; },
                                           board.cycles_ms(100)));
        auto *codes = board.image().variable<volatile unsigned>("fx_trace");
        std::string line;
        for (int i = 0; i < board.fw<volatile int>("fx_trace_count"); ++i)
            if ((codes[i] & 0xF00u) == row.port && codes[i] < 0x1000u) line += static_cast<char>(codes[i] & 0xFFu);
        ASSERT_EQ(line.size(), 80u) << line;
        EXPECT_EQ(std::count(line.begin(), line.end(), 'A'), 40) << line;
        EXPECT_EQ(std::count(line.begin(), line.end(), 'B'), 40) << line;
        if (row.whole) {
            EXPECT_EQ(line, std::string(40, 'A') + std::string(40, 'B'));
        } else {
            EXPECT_LT(line.find('B'), line.rfind('A')) << "expected the writers to interleave: " << line;
        }
    }
}

}  // namespace
