// tesmar-plc's output formats: every kind of reading in every format, with
// and without a stamp, csv's header once, JSON escapes, the stamps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "plc_output.h"

using namespace tesmar::plc;
using ::testing::ElementsAre;
using Lines = std::vector<std::string>;

namespace {

Reading identify() {
    Reading r;
    r.kind = Reading::kIdentify;
    r.device = 4;
    r.identity = "Bravial V1.00";
    return r;
}
Reading bits() {
    Reading r;
    r.kind = Reading::kBits;
    r.device = 4;
    r.values = {{2, 1}, {3, 0}, {4, 1}};
    return r;
}
Reading words() {
    Reading r;
    r.kind = Reading::kWords;
    r.device = 4;
    r.values = {{8, 100}, {9, 65535}, {120, 0}};
    return r;
}
Reading written(Reading::Kind kind, unsigned n) {
    Reading r;
    r.kind = kind;
    r.device = 4;
    r.written = n;
    return r;
}
Reading sent() {
    Reading r;
    r.kind = Reading::kSend;
    r.raw = {0x84, 0x00, 0x04, 0x00, 0x01, 0x00};
    return r;
}
Reading stamped(Reading r, const std::string &stamp) {
    r.stamp = stamp;
    return r;
}

}  // namespace

TEST(PlcOutput, EveryReadingInEveryFormat) {
    const struct {
        const char *name;
        Format format;
        bool hex_shown;
        Reading reading;
        Lines lines;
    } cases[] = {
        {"text identify", Format::kText, false, identify(), {"device 4: Bravial V1.00"}},
        {"text bits", Format::kText, false, bits(), {"bit   2 = 1", "bit   3 = 0", "bit   4 = 1"}},
        {"text words",
         Format::kText,
         false,
         words(),
         {"word   8 =   100 (0x0064)", "word   9 = 65535 (0xFFFF)", "word 120 =     0 (0x0000)"}},
        {"text write bits", Format::kText, false, written(Reading::kWriteBits, 3), {"device 4: written"}},
        {"text write words", Format::kText, false, written(Reading::kWriteWords, 2), {"device 4: written"}},
        {"text send", Format::kText, false, sent(), {"answer: 84 00 04 00 01 00"}},
        {"text send after --hex", Format::kText, true, sent(), {}},
        {"text stamped", Format::kText, false, stamped(bits(), "12:00:59"),
         {"time 12:00:59", "bit   2 = 1", "bit   3 = 0", "bit   4 = 1"}},
        {"values identify", Format::kValues, false, identify(), {"Bravial V1.00"}},
        {"values bits", Format::kValues, false, bits(), {"1 0 1"}},
        {"values words", Format::kValues, false, words(), {"100 65535 0"}},
        {"values write", Format::kValues, false, written(Reading::kWriteWords, 2), {"2"}},
        {"values send", Format::kValues, true, sent(), {"84 00 04 00 01 00"}},
        {"values stamped", Format::kValues, false, stamped(words(), "12:00:59"), {"12:00:59 100 65535 0"}},
        {"csv identify", Format::kCsv, false, identify(), {"device,identity", "4,\"Bravial V1.00\""}},
        {"csv bits", Format::kCsv, false, bits(), {"bit 2,bit 3,bit 4", "1,0,1"}},
        {"csv words", Format::kCsv, false, words(), {"word 8,word 9,word 120", "100,65535,0"}},
        {"csv write", Format::kCsv, false, written(Reading::kWriteBits, 3), {"device,written", "4,3"}},
        {"csv send", Format::kCsv, false, sent(), {"answer", "84 00 04 00 01 00"}},
        {"csv stamped",
         Format::kCsv,
         false,
         stamped(words(), "2026-12-18T12:00:00.123Z"),
         {"time,word 8,word 9,word 120", "2026-12-18T12:00:00.123Z,100,65535,0"}},
        {"json identify", Format::kJson, false, identify(), {R"({"device":4,"identity":"Bravial V1.00"})"}},
        {"json bits", Format::kJson, false, bits(), {R"({"device":4,"bits":{"2":1,"3":0,"4":1}})"}},
        {"json words", Format::kJson, false, words(), {R"({"device":4,"words":{"8":100,"9":65535,"120":0}})"}},
        {"json write", Format::kJson, false, written(Reading::kWriteWords, 2), {R"({"device":4,"written":2})"}},
        {"json send", Format::kJson, false, sent(), {R"({"answer":"84 00 04 00 01 00"})"}},
        {"json stamped", Format::kJson, false, stamped(identify(), "12:00:59"),
         {R"({"time":"12:00:59","device":4,"identity":"Bravial V1.00"})"}},
    };
    for (const auto &c : cases) {
        PollPrinter printer(c.format, c.hex_shown);
        EXPECT_EQ(printer.lines(c.reading), c.lines) << c.name;
    }
}

// csv's header comes once, before the first poll; the other formats repeat
// nothing.
TEST(PlcOutput, CsvHeaderBeforeTheFirstPollOnly) {
    PollPrinter csv(Format::kCsv, false);
    EXPECT_THAT(csv.lines(words()), ElementsAre("word 8,word 9,word 120", "100,65535,0"));
    EXPECT_THAT(csv.lines(words()), ElementsAre("100,65535,0"));
    PollPrinter text(Format::kText, false);
    EXPECT_EQ(text.lines(identify()), text.lines(identify()));
}

TEST(PlcOutput, JsonStringsEscapeQuotesBackslashesAndEveryByteOutsidePrintableAscii) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"", R"("")"},
        {"plain V1.00", R"("plain V1.00")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"a\\b", R"("a\\b")"},
        {"tab\there", R"("tab\u0009here")"},
        {std::string("nul\0end", 7), R"("nul\u0000end")"},
        {"\x7F", R"("\u007f")"},
        {"Gr\xFC\xDF", R"("Gr\u00fc\u00df")"},   // ISO 8859-1, byte by byte
    };
    for (const auto &c : cases) EXPECT_EQ(json_string(c.in), c.out) << c.out;
    // In a reading, the identity is escaped the same way.
    Reading r = identify();
    r.identity = "A\"\xE9";
    EXPECT_THAT(PollPrinter(Format::kJson, false).lines(r), ElementsAre(R"({"device":4,"identity":"A\"\u00e9"})"));
}

TEST(PlcOutput, Stamps) {
    using namespace std::chrono;
    // 2026-12-18 12:00:59.123 UTC: 20805 days after 1970-01-01.
    const system_clock::time_point when =
        system_clock::time_point(seconds(20805LL * 86400 + 12 * 3600 + 59)) + milliseconds(123);
    EXPECT_EQ(wall_stamp(when), "2026-12-18T12:00:59.123Z");
    EXPECT_EQ(wall_stamp(system_clock::time_point(seconds(0))), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(board_stamp(12, 0, 59), "12:00:59");
    EXPECT_EQ(board_stamp(7, 5, 3), "07:05:03");
    EXPECT_EQ(board_stamp(123, 160, 100), "23:60:00");   // two digits each, whatever the clock holds
}

TEST(PlcOutput, HexLinesAndFormatNames) {
    EXPECT_EQ(hex_request_line({0x04, 0x00, 0x0A}), "request: 04 00 0A");
    EXPECT_EQ(hex_answer_line({0x84, 0xFF}), "answer:  84 FF");
    EXPECT_EQ(format_named("text"), Format::kText);
    EXPECT_EQ(format_named("values"), Format::kValues);
    EXPECT_EQ(format_named("csv"), Format::kCsv);
    EXPECT_EQ(format_named("json"), Format::kJson);
    EXPECT_EQ(format_named("JSON"), std::nullopt);
    EXPECT_EQ(format_named(""), std::nullopt);
}

// Lines go out as C strings: a NUL in an identity ends its line there.
TEST(PlcOutput, LinesArePrintedAsCStringsEachWithANewline) {
    std::FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    print_lines(f, {"device 4: A", std::string("device 4: B\0hidden", 18), ""});
    std::rewind(f);
    char buf[64] = {};
    size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    EXPECT_EQ(std::string(buf, n), "device 4: A\ndevice 4: B\n\n");
}
