// The chip build's worst-case stack figures as tesmar-sim reads them
// (tesmar.stack.json beside a chip image) and the summary's stack table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "iss/stack_report.h"

using namespace tesmar::sim;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

void write_file(const std::filesystem::path &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

ThreadStats thread(int context, const std::string &name, const std::string &entry, size_t size, size_t used,
                   uint32_t priority = 2) {
    ThreadStats t;
    t.context = context;
    t.name = name;
    t.entry = entry;
    t.priority = priority;
    t.stack_size = size;
    t.stack_used = used;
    return t;
}

// A folder with an "image" (any bytes) and a report for it.
class StackReportFile : public ::testing::Test {
protected:
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("stack_report_test_" + std::to_string(::getpid()));
    std::string elf = (dir / "tesmar.elf").string();
    std::string json = (dir / "tesmar.stack.json").string();

    void SetUp() override {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        write_file(elf, std::string("\x7f" "ELF image bytes\0\x01\x02", 21));
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // A well-formed report for the image; `threads` and `extra` replace parts.
    std::string report(const std::string &threads =
                           R"([{"entry": "kernel_idle", "stack": 512, "worst": 168, "bounded": true},
                               {"entry": "maniobra", "stack": 512, "worst": 384, "bounded": true},
                               {"entry": "escuchaU2", "stack": 512, "worst": 300, "bounded": false}])",
                       const std::string &interrupts = R"({"stack": 1024, "worst": 360, "bounded": true})",
                       const std::string &digest = "") {
        return R"({"format": "tesmar-stack-1", "image": "delivered", "elf_fnv1a64": ")" +
               (digest.empty() ? file_fnv1a64(elf) : digest) + R"(", "goal": 0.75, "context_frame": 144,
                  "threads": )" + threads + R"(, "interrupts": )" + interrupts + "}";
    }
};

TEST(StackReportDigest, IsTheFnv1a64OfTheFileBytes) {
    const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                       ("stack_report_digest_" + std::to_string(::getpid()));
    struct Case {
        std::string bytes, digest;
    };
    // Published FNV-1a 64-bit test vectors, and one longer than a read buffer.
    const Case cases[] = {{"", "cbf29ce484222325"}, {"a", "af63dc4c8601ec8c"}, {"foobar", "85944171f73967e8"}};
    for (const Case &c : cases) {
        write_file(path, c.bytes);
        EXPECT_EQ(file_fnv1a64(path.string()), c.digest) << c.bytes;
    }
    write_file(path, std::string(20000, 'x'));
    const std::string long_digest = file_fnv1a64(path.string());
    write_file(path, std::string(19999, 'x') + "y");
    EXPECT_NE(file_fnv1a64(path.string()), long_digest);   // the last byte past the first buffer counts
    std::filesystem::remove(path);
    EXPECT_EQ(file_fnv1a64(path.string()), "");
}

TEST_F(StackReportFile, WellFormedReportGivesEachThreadAndTheInterruptStack) {
    write_file(json, report());
    StackReport r = load_stack_report(json, elf);
    ASSERT_TRUE(r.usable()) << r.problem;
    EXPECT_EQ(r.goal, 0.75);
    ASSERT_EQ(r.threads.size(), 3u);
    const StaticStack *idle = r.find(thread(0, "idle", "kernel_idle", 512, 100));
    ASSERT_NE(idle, nullptr);
    EXPECT_EQ(idle->worst, 168u);
    const StaticStack *monitor = r.find(thread(4, "escuchaU2", "escuchaU2", 512, 100));
    ASSERT_NE(monitor, nullptr);
    EXPECT_FALSE(monitor->bounded);
    const StaticStack *isr = r.find(thread(-1, "interrupts", "", 1024, 100));
    ASSERT_NE(isr, nullptr);
    EXPECT_EQ(isr->worst, 360u);
    EXPECT_EQ(isr->stack, 1024u);
    EXPECT_EQ(r.find(thread(5, "Main", "Main", 900, 100)), nullptr);
    EXPECT_EQ(r.find(thread(6, "?", "", 900, 100)), nullptr);
    EXPECT_EQ(stack_report_beside(elf), json);
}

TEST_F(StackReportFile, MissingMalformedOrStaleReportIsUnknownWithTheReason) {
    struct Case {
        const char *name;
        std::string text;     // empty: no file
        const char *problem;
    };
    const std::string thread_row = R"([{"entry": "Main", "stack": 900, "worst": 432, "bounded": true}])";
    const Case cases[] = {
        {"no file", "", "no stack report"},
        {"cut short", report().substr(0, 80), "not a JSON file"},
        {"not an object", "[1, 2]", "a JSON object is expected"},
        {"other format", R"({"format": "tesmar-stack-9"})", "not a stack report of format tesmar-stack-1"},
        {"no digest", R"({"format": "tesmar-stack-1", "threads": []})", "no digest"},
        {"another build", report(thread_row, "null", "0123456789abcdef"), "another build of the image"},
        {"threads not a list", report("{}"), "no list of threads"},
        {"thread without entry", report(R"([{"stack": 900, "worst": 432, "bounded": true}])"), "thread 0 has no entry"},
        {"negative worst", report(R"([{"entry": "Main", "stack": 900, "worst": -4, "bounded": true}])"),
         "thread 0 needs a stack size"},
        {"worst as text", report(R"([{"entry": "Main", "stack": 900, "worst": "432", "bounded": true}])"),
         "thread 0 needs a stack size"},
        {"zero stack", report(R"([{"entry": "Main", "stack": 0, "worst": 4, "bounded": true}])"),
         "thread 0 needs a stack size"},
        {"no bounded", report(R"([{"entry": "Main", "stack": 900, "worst": 432}])"), "thread 0 needs"},
        {"thread not an object", report("[3]"), "thread 0 is not an object"},
        {"bad interrupt stack", report(thread_row, R"({"stack": 1024})"), "the interrupt stack needs"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(json);
        if (!c.text.empty()) write_file(json, c.text);
        StackReport r = load_stack_report(json, elf);
        EXPECT_FALSE(r.usable());
        EXPECT_THAT(r.problem, HasSubstr(c.problem));
        EXPECT_THAT(r.problem, HasSubstr(json));
        EXPECT_TRUE(r.threads.empty());
        EXPECT_EQ(r.find(thread(1, "Main", "Main", 900, 100)), nullptr);
        // The table still lists every thread, its figures unknown.
        std::string table = stack_table({thread(1, "Main", "Main", 900, 100)}, r);
        EXPECT_THAT(table, HasSubstr("static: unknown: " + r.problem));
        EXPECT_THAT(table, HasSubstr("used   100  static unknown"));
    }
}

TEST_F(StackReportFile, ImageThatChangedAfterTheReportMakesItStale) {
    write_file(json, report());
    ASSERT_TRUE(load_stack_report(json, elf).usable());
    write_file(elf, "another build");
    EXPECT_THAT(load_stack_report(json, elf).problem, HasSubstr("another build of the image"));
    std::filesystem::remove(elf);
    EXPECT_THAT(load_stack_report(json, elf).problem, HasSubstr("cannot read the image"));
}

TEST(StackVerdict, MeasuredAgainstStaticAndTheGoal) {
    struct Case {
        const char *name;
        size_t size, used;
        StaticStack figure;
        StackVerdict verdict;
    };
    const Case cases[] = {
        {"well within", 512, 200, {"t", 512, 300, true}, StackVerdict::kWithin},
        {"used equals static", 512, 300, {"t", 512, 300, true}, StackVerdict::kWithin},
        {"static exactly at the goal", 512, 300, {"t", 512, 384, true}, StackVerdict::kWithin},
        {"static one byte over the goal", 512, 300, {"t", 512, 385, true}, StackVerdict::kOverGoal},
        {"used above static", 512, 301, {"t", 512, 300, true}, StackVerdict::kAboveStatic},
        {"used above static, static over goal", 512, 400, {"t", 512, 390, true}, StackVerdict::kAboveStatic},
        {"used above a lower bound", 512, 301, {"t", 512, 300, false}, StackVerdict::kWithin},
        {"lower bound over the goal", 512, 100, {"t", 512, 400, false}, StackVerdict::kOverGoal},
        {"other stack size", 640, 100, {"t", 512, 300, true}, StackVerdict::kUnknown},
    };
    for (const Case &c : cases) {
        ThreadStats t = thread(1, "t", "t", c.size, c.used);
        EXPECT_EQ(stack_verdict(t, &c.figure, 0.75), c.verdict) << c.name;
    }
    EXPECT_EQ(stack_verdict(thread(1, "t", "t", 512, 1), nullptr, 0.75), StackVerdict::kUnknown);
}

TEST_F(StackReportFile, TableShowsEachThreadBesideItsFiguresAndFlagsTheFaults) {
    write_file(json, report(R"([{"entry": "kernel_idle", "stack": 512, "worst": 168, "bounded": true},
                               {"entry": "Main", "stack": 900, "worst": 432, "bounded": true},
                               {"entry": "maniobra", "stack": 512, "worst": 400, "bounded": true},
                               {"entry": "escuchaU2", "stack": 512, "worst": 300, "bounded": false},
                               {"entry": "puertoSerie1", "stack": 640, "worst": 300, "bounded": true}])"));
    StackReport r = load_stack_report(json, elf);
    ASSERT_TRUE(r.usable()) << r.problem;
    std::vector<ThreadStats> threads = {
        thread(0, "idle", "kernel_idle", 512, 168, 0), thread(1, "Main", "Main", 900, 500, 3),
        thread(2, "maniobra", "maniobra", 512, 368), thread(3, "escuchaU2", "escuchaU2", 512, 344),
        thread(4, "puertoSerie1", "puertoSerie1", 512, 340, 1), thread(5, "extra", "extra", 256, 10),
        thread(-1, "interrupts", "", 1024, 104, 0)};
    std::string table = stack_table(threads, r);
    std::vector<std::string> lines;
    for (size_t from = 0, at; (at = table.find('\n', from)) != std::string::npos; from = at + 1)
        lines.push_back(table.substr(from, at - from));
    ASSERT_EQ(lines.size(), 8u) << table;
    EXPECT_THAT(lines[0], HasSubstr(json));
    EXPECT_EQ(lines[1], "  idle             priority  0  stack   512  used   168  static    168  free   344");
    EXPECT_EQ(lines[2], "  Main             priority  3  stack   900  used   500  static    432  free   468"
                        "  !! used above the static worst case: the analysis missed a path");
    EXPECT_EQ(lines[3], "  maniobra         priority  2  stack   512  used   368  static    400  free   112"
                        "  !! static worst case over 75 % of the stack");
    EXPECT_EQ(lines[4], "  escuchaU2        priority  2  stack   512  used   344  static  >=300  free   212");
    EXPECT_EQ(lines[5], "  puertoSerie1     priority  1  stack   512  used   340  static unknown (the report assumed a "
                        "640-byte stack)");
    EXPECT_EQ(lines[6], "  extra            priority  2  stack   256  used    10  static unknown (not in the report)");
    EXPECT_EQ(lines[7], "  interrupts       priority  -  stack  1024  used   104  static    360  free   664");
    EXPECT_THAT(table, Not(HasSubstr("static: unknown")));
}

}  // namespace
