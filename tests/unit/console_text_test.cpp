// The console's ISO 8859-1 on a UTF-8 terminal, both ways.
#include <gtest/gtest.h>

#include <string>

#include "console_text.h"

using namespace tesmar::cli;

TEST(ConsoleText, Latin1ShownAsUtf8) {
    EXPECT_EQ(latin1_to_utf8("N\xFA" "mero"), "N\xC3\xBA" "mero");
    EXPECT_EQ(latin1_to_utf8("plain\n\r"), "plain\n\r");
    EXPECT_EQ(latin1_to_utf8(std::string("\x00\x7F\x80\xFF", 4)), std::string("\x00\x7F\xC2\x80\xC3\xBF", 6));
}

TEST(ConsoleText, TypedUtf8BackToLatin1) {
    struct Case {
        std::string typed, sent;
    } cases[] = {
        {"abc\r", "abc\r"},
        {"\xC3\xB1", "\xF1"},                 // ñ
        {"\xC3\xBA\xC3\xBA", "\xFA\xFA"},     // úú
        {"\xE2\x82\xAC", "?"},                // € is not in ISO 8859-1
        {"\xF0\x9F\x98\x80!", "?!"},          // four-byte character
        {"\xC3" "a", "?a"},                   // broken sequence
        {"\xBA", "?"},                        // stray continuation byte
        {"\xFF", "?"},
    };
    for (const Case &c : cases) {
        Utf8ToLatin1 decoder;
        EXPECT_EQ(decoder.feed(c.typed), c.sent) << c.typed;
    }
    // A character split between two reads.
    Utf8ToLatin1 decoder;
    EXPECT_EQ(decoder.feed("x\xC3"), "x");
    EXPECT_EQ(decoder.feed("\xBA" "y"), "\xFA" "y");
}
