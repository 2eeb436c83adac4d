// tesmar-sim --profile and the summary's load table: the file holds valid
// collapsed stacks that add up to the board time, the table's rows are the
// profile's roots and add up to 100 %; natively the table comes from the
// back end's own accounting. A profile without a chip image, or into a file
// that cannot be made, is refused before any file is touched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "../iss/collapsed_stacks.h"
#include "program.h"

using ::testing::HasSubstr;
using namespace tesmar::test;

namespace {

#ifdef TESMAR_CHIP_IMAGE_DIR
const std::string kChipImage = std::string(TESMAR_CHIP_IMAGE_DIR) + "/delivered/tesmar.elf";
#else
const std::string kChipImage;   // a build without the instruction-set back end
#endif

struct LoadRow {
    uint64_t cycles = 0;
    double percent = 0;
};

// The summary's load table by row name ("total" included); empty when absent.
std::map<std::string, LoadRow> load_table(const std::string &summary) {
    std::map<std::string, LoadRow> rows;
    const size_t start = summary.find("CPU load (");
    if (start == std::string::npos) return rows;
    std::istringstream in(summary.substr(start));
    std::string line;
    std::getline(in, line);   // the title
    std::getline(in, line);   // the column heads
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x;) w.push_back(x);
        if (w.size() < 3) break;
        std::string name;
        for (size_t i = 0; i + 2 < w.size(); ++i) name += (i ? " " : "") + w[i];
        rows[name] = LoadRow{std::stoull(w[w.size() - 2]), std::stod(w.back())};
        if (name == "total") break;
    }
    return rows;
}

std::vector<std::string> sim(const ScratchDir &dir, std::vector<std::string> extra) {
    std::vector<std::string> args = {TESMAR_SIM, "--port1", "none", "--port2", "none", "--speed", "max", "--for", "2s",
                                     "--eeprom", dir / "e.bin", "--send", "2@500ms:ab\\r", "--send", "1@700ms:xy"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// Every row but the total adds up to it, and to 100 % of the board time.
void expect_table_adds_up(const std::map<std::string, LoadRow> &rows, uint64_t board_cycles) {
    ASSERT_TRUE(rows.count("total"));
    uint64_t cycles = 0;
    double percent = 0;
    for (const auto &[name, row] : rows)
        if (name != "total") {
            cycles += row.cycles;
            percent += row.percent;
        }
    EXPECT_EQ(cycles, rows.at("total").cycles);
    EXPECT_NEAR(percent, 100.0, 0.005 * static_cast<double>(rows.size()));   // each row rounded to 0.01
    EXPECT_NEAR(rows.at("total").percent, 100.0, 0.005);
    // The run ends at the first step at or after its end: a few cycles over 2 s.
    EXPECT_GE(rows.at("total").cycles, board_cycles);
    EXPECT_LT(rows.at("total").cycles, board_cycles + 10'000);
    for (const char *thread : {"idle", "Main", "maniobra", "puertoSerie1", "escuchaU2", "interrupt T1InterruptBody",
                               "interrupt interrupcionSerieU2"})
        EXPECT_TRUE(rows.count(thread)) << thread;
}

TEST(SimProfile, ChipImageProfileAndLoadTableAgree) {
    if (!std::filesystem::exists(kChipImage)) GTEST_SKIP() << "no chip image at " << kChipImage << " (make target)";
    ScratchDir dir("profile");
    Result r = Child(sim(dir, {"--image", kChipImage, "--profile", dir / "run.folded"})).finish(60000);
    ASSERT_EQ(r.status, 0) << r.err;
    const CollapsedStacks p = parse_collapsed(read_file(dir / "run.folded"));
    ASSERT_EQ(p.error, "");
    const std::map<std::string, LoadRow> rows = load_table(r.err);
    expect_table_adds_up(rows, 2 * 80'000'000ull);
    EXPECT_EQ(p.total(), rows.at("total").cycles);
    // The table's rows are the profile's roots, cycle for cycle.
    const std::map<std::string, uint64_t> roots = p.roots();
    EXPECT_EQ(roots.size() + 1, rows.size());
    for (const auto &[root, cycles] : roots) {
        ASSERT_TRUE(rows.count(root)) << root;
        EXPECT_EQ(rows.at(root).cycles, cycles) << root;
    }
}

TEST(SimProfile, NativeLoadTableWithoutProfile) {
    ScratchDir dir("load-native");
    Result r = Child(sim(dir, {})).finish(60000);
    ASSERT_EQ(r.status, 0) << r.err;
    expect_table_adds_up(load_table(r.err), 2 * 80'000'000ull);
}

TEST(SimProfile, ChipImageWithoutProfileSaysWhereItsLoadIs) {
    if (!std::filesystem::exists(kChipImage)) GTEST_SKIP() << "no chip image at " << kChipImage << " (make target)";
    ScratchDir dir("load-chip");
    Result r = Child(sim(dir, {"--image", kChipImage})).finish(60000);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(load_table(r.err).empty());
    EXPECT_THAT(r.err, HasSubstr("CPU load: with --profile"));
}

// Refused starts: exit 2, the reason, and no file made or changed.
TEST(SimProfile, RefusedBeforeAnyFileIsTouched) {
    const bool chip = std::filesystem::exists(kChipImage);
    const struct {
        const char *name;
        std::string image;
        std::string profile;   // in the scratch folder
        const char *message;
    } cases[] = {
        {"a native image", "delivered", "p.folded", "--profile goes with a chip image"},
        {"a folder that does not exist", chip ? kChipImage : "delivered", "missing/p.folded", "does not exist"},
        {"the EEPROM file", chip ? kChipImage : "delivered", "e.bin", "are the same file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir("profile-refused");
        write_file(dir / "log", "old log\n");
        Result r = Child(sim(dir, {"--image", c.image, "--capture2", dir / "c2", "--log", dir / "log", "--profile",
                                   dir / c.profile}))
                       .finish(20000);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.message));
        EXPECT_FALSE(std::filesystem::exists(dir / "c2"));
        EXPECT_FALSE(std::filesystem::exists(dir / "p.folded"));
        EXPECT_FALSE(std::filesystem::exists(dir / "e.bin"));
        EXPECT_EQ(read_file(dir / "log"), "old log\n");
    }
}

}  // namespace
