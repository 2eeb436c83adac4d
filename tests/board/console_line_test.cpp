// Two threads printing long messages at once, over the real port drivers,
// heard at the far end of each line (tests/images/console_fixture.cpp).
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "board.h"

using namespace tesmar::sim;

namespace {

enum { kByVolcadoU1 = 0, kByVolcadoU2 = 1 };

// The fixture's two messages: no character in common but the line ending.
const std::string kTextA = "MENSAJEA0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
const std::string kTextB = "mensajeb.abcdefghijklmnopqrstuvwxyz.abcdefghij";

// Powers on with both writers printing through `kind`, and runs until both
// have queued their message and `far_end` has heard `bytes` characters.
void run_writers(Board &board, int kind, SerialEndpoint &far_end, size_t bytes) {
    board.power_on();
    board.fw<volatile int>("fx_writer_kind") = kind;
    ASSERT_TRUE(board.engine.run_until(
        [&] { return board.fw<volatile int>("fx_done") == 2 && far_end.heard().size() >= bytes; },
        board.cycles_ms(200)));
    board.run_for_ms(5);   // and nothing more follows
    for (const auto &c : far_end.heard()) EXPECT_FALSE(c.framing_error);
}

TEST(ConsoleLine, VolcadoU2MessagesLongerThanTheRingComeOutWhole) {
    Board board("console-fixture");
    const std::string expected = "inicio\n\r" + kTextA + "\n\r" + kTextB + "\n\r";
    run_writers(board, kByVolcadoU2, board.serial.console, expected.size());
    EXPECT_EQ(board.serial.console.text(), expected);
}

TEST(ConsoleLine, VolcadoU1WritersInterleaveOnPort1) {
    Board board("console-fixture");
    const size_t bytes = kTextA.size() + kTextB.size() + 4;
    run_writers(board, kByVolcadoU1, board.serial.station, bytes);
    const std::string line = board.serial.station.text();
    ASSERT_EQ(line.size(), bytes) << line;
    // Each writer's bytes arrive complete and in order...
    std::string a, b;
    for (char c : line) {
        if (std::isupper(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c))) a += c;
        else if (c != '\n' && c != '\r') b += c;
    }
    EXPECT_EQ(a, kTextA);
    EXPECT_EQ(b, kTextB);
    // ...but with no lock on port 1 the two messages mix once the ring is full.
    EXPECT_LT(line.find('m'), line.rfind('Z')) << line;
}

}  // namespace
