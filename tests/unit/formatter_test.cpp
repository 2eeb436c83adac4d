// The console formatter, run on the host: the formatter's object as built for
// the chip, with stand-ins of the port drivers that record every byte.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <functional>
#include <string>
#include <vector>

#include "System/volcadoU.h"
#include "port_recorder.h"

namespace {

void format_on(char canal, const char *format, ...) {
    va_list args;
    va_start(args, format);
    volcadoU(canal, format, args);
    va_end(args);
}

std::string port(int n) {
    std::vector<char> bytes(8192);
    int count = port_recorder_bytes(n, bytes.data(), static_cast<int>(bytes.size()));
    EXPECT_GE(count, 0) << "recorder overflow";
    return std::string(bytes.data(), count < 0 ? 0 : static_cast<size_t>(count));
}

using Call = std::function<void(const char *format)>;

// The arguments of one row, passed as a caller on the chip would.
template <class... A>
Call with(A... a) {
    return [=](const char *format) { format_on(1, format, a...); };
}

struct Row {
    const char *format;
    Call call;
    std::string expected;
};

void expect_rows(const std::vector<Row> &rows) {
    for (const Row &row : rows) {
        port_recorder_clear();
        row.call(row.format);
        EXPECT_EQ(port(2), row.expected) << "format \"" << row.format << "\"";
        EXPECT_EQ(port(1), "") << "format \"" << row.format << "\" reached port 1";
    }
}

const char *const kNull = nullptr;

TEST(Formatter, DirectivesProduceTheirText) {
    // Rows whose argument is "left for the next directive" carry one more
    // directive that shows the argument is still there.
    expect_rows({
        {"%d", with(0), "0"},
        {"%d", with(-42), "-42"},
        {"%5d", with(42), "   42"},
        {"[%-5d]", with(42), "[42   ]"},
        {"%05d", with(42), "00042"},
        {"%-05d", with(42), "00042"},
        {"%.4d", with(42), "0042"},
        {"%8.4d", with(42), "    0042"},
        {"%05d", with(-42), "00-42"},
        {"%.5d", with(-42), "00-42"},
        {"%.30d", with(7), std::string(19, '0') + "7"},
        {"%.0d", with(0), "0"},
        {"%.d", with(5), "5"},
        {"%02d", with(5), "05"},
        {"%x", with(255), "FF"},
        {"%h", with(255), "FF"},
        {"%04x", with(42), "002A"},
        {"%o", with(8), "10"},
        {"%x", with(-1), "FFFFFFFF"},
        {"%s", with(kNull), "(null)"},
        {"%.3s", with("abcdef"), "abc"},
        {"[%-6s]", with("ab"), "[ab    ]"},
        {"%05s", with("ab"), "   ab"},
        {"%5c", with('A'), "    A"},
        {"%%", with(), "%"},
        {"%5%", with(), "    %"},
        {"%i|%d", with(3), "i|3"},
        {"%ld", with(7), "7"},
        {"%lld|%d", with(7), "ld|7"},
        {"%*d", with(4, 7), "   7"},
        {"[%-*d]", with(4, 7), "[7   ]"},
        {"%*d", with(-4, 7), "7"},
        {"%.*s", with(2, "abc"), "ab"},
        {"%0-5d|%d", with(7), "-5d|7"},
        {"%+d|%d", with(5), "+d|5"},
        {"[%.0s]", with("xyz"), "[]"},
        {"[%-5c]", with('B'), "[B    ]"},
    });
}

TEST(Formatter, ThirtyTwoBitSlotsAndCornerCases) {
    expect_rows({
        // The host's 64-bit registers hold the same 32-bit patterns as the chip.
        {"%u", with(-1), "4294967295"},
        {"%o", with(-1), "37777777777"},
        {"%d", with(INT_MIN), "-2147483648"},
        {"%x|%d", with(0xFFFFFFFFu, 9), "FFFFFFFF|9"},
        // "c" sends the slot's low byte, a zero too.
        {"[%c]", with(0x141), "[A]"},
        {"[%c]", with(0), std::string("[\0]", 3)},
        // 30000, written or passed, is no precision; 29999 is cut to 20.
        {"%.30000d", with(7), "7"},
        {"%.*d", with(30000, 7), "7"},
        {"%.29999d", with(7), std::string(19, '0') + "7"},
        {"[%-5%]", with(), "[%    ]"},
        {"%x", with(0), "0"},
        // A negative precision through "*" is no precision for a string.
        {"[%.*s]", with(-1, "abc"), "[abc]"},
        {"[%5.*s]", with(-2, "ab"), "[   ab]"},
        {"[%.*d]", with(-3, 42), "[42]"},
        // A format that ends inside a directive: nothing for the directive,
        // and nothing read behind the terminating zero.
        {"ab%", with(), "ab"},
        {"ab%-", with(), "ab"},
        {"ab%5", with(), "ab"},
        {"ab%5.", with(), "ab"},
        {"ab%.*", with(3), "ab"},
        {"ab%l", with(), "ab"},
        {"ab%*", with(3), "ab"},
    });
}

TEST(Formatter, ChannelsSelectThePort) {
    port_recorder_clear();
    format_on(0, "uno %d%s", 1, "!");
    EXPECT_EQ(port(1), "uno 1!");
    EXPECT_EQ(port(2), "");

    // Any channel but 0 and 1 sends nothing at all.
    for (char canal : {char(2), char(-1), char(0x7F)}) {
        port_recorder_clear();
        format_on(canal, "dos %5d %s %c\n\r", 2, "texto", 'x');
        EXPECT_EQ(port(1), "") << int(canal);
        EXPECT_EQ(port(2), "") << int(canal);
    }

    port_recorder_clear();
    putcharU(0, 'a');
    putcharU(1, 'b');
    putcharU(2, 'c');
    EXPECT_EQ(port(1), "a");
    EXPECT_EQ(port(2), "b");
}

TEST(Formatter, LatinOneBytesPassUnchanged) {
    port_recorder_clear();
    format_on(1, "N\xFAmero: %d\n\r", 5);
    EXPECT_EQ(port(2), "N\xFAmero: 5\n\r");
    port_recorder_clear();
    format_on(1, "%c%s", 0xE9, "\xFA");
    EXPECT_EQ(port(2), "\xE9\xFA");
}

TEST(Formatter, NullFormatSendsNothing) {
    port_recorder_clear();
    format_on(1, nullptr);
    EXPECT_EQ(port(2), "");
}

}  // namespace
