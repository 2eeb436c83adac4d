// tesmar-sim --record and --replay as people use them: a run with typing on
// both ports over TCP is recorded, and its replay writes the same captures,
// event log and EEPROM file, byte for byte, on the native image and on the
// chip image (block-start and precise interrupts); a recording refuses
// another image, and bad files and conflicting options are refused before
// any file is touched.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "program.h"
#include "replay/recording.h"

using namespace tesmar::test;

namespace {

struct Case {
    std::string name;
    std::vector<std::string> image_args;
};

std::vector<Case> cases() {
    std::vector<Case> out = {{"native", {"--image", "delivered"}}};
#ifdef TESMAR_CHIP_IMAGE_DIR
    const std::string elf = TESMAR_CHIP_IMAGE_DIR "/delivered/tesmar.elf";
    if (std::filesystem::exists(elf)) {
        out.push_back({"chip", {"--image", elf}});
        out.push_back({"chip_precise", {"--image", elf, "--precise-interrupts", "--reset-seed", "7"}});
    }
#endif
    return out;
}

ChildOptions in(const ScratchDir &dir) {
    ChildOptions o;
    o.cwd = dir.path();
    return o;
}

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

void type_slowly(int fd, const std::string &text) {
    for (char c : text) {
        ASSERT_EQ(::send(fd, &c, 1, MSG_NOSIGNAL), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
}

class SimReplay : public ::testing::TestWithParam<Case> {};

TEST_P(SimReplay, AReplayWritesTheSameCapturesLogAndEeprom) {
    ScratchDir dir("replay-" + GetParam().name);
    write_file(dir / "eeprom.bin", eeprom_with_count(41));
    const int port1 = free_port(), port2 = free_port();
    std::vector<std::string> args = GetParam().image_args;
    for (const char *a : {"--for", "2500ms", "--speed", "realtime", "--capture1", "c1", "--capture2", "c2", "--log",
                          "log", "--eeprom", "eeprom.bin", "--record", "run.rec", "--send", "2@1200ms:\\r", "--fault",
                          "rtc-absent@1500ms+300ms", "-q"})
        args.push_back(a);
    args.insert(args.end(), {"--port1", "tcp:" + std::to_string(port1), "--port2", "tcp:" + std::to_string(port2)});
    args.insert(args.begin(), TESMAR_SIM);
    Child live(args, in(dir));
    ASSERT_TRUE(wait_listening(live, port1));
    ASSERT_TRUE(wait_listening(live, port2));
    const int c1 = connect_to(port1), c2 = connect_to(port2);
    ASSERT_GE(c1, 0);
    ASSERT_GE(c2, 0);
    type_slowly(c2, "help\r");
    type_slowly(c1, "station");
    type_slowly(c2, "abc\r");
    const Result recorded = live.finish(30000);
    ::close(c1);
    ::close(c2);
    ASSERT_EQ(recorded.status, 0) << recorded.err;
    ASSERT_GT(read_file(dir / "c2").size(), 40u) << "the board answered";

    Child replay({TESMAR_SIM, "--replay", "run.rec", "--capture1", "c1r", "--capture2", "c2r", "--log", "logr", "--eeprom",
                  "eeprom-replay.bin", "-q"},
                 in(dir));
    const Result replayed = replay.finish(60000);
    ASSERT_EQ(replayed.status, 0) << replayed.err;
    EXPECT_EQ(read_file(dir / "c1r"), read_file(dir / "c1"));
    EXPECT_EQ(read_file(dir / "c2r"), read_file(dir / "c2"));
    EXPECT_EQ(read_file(dir / "logr"), read_file(dir / "log"));
    EXPECT_EQ(read_file(dir / "eeprom-replay.bin"), read_file(dir / "eeprom.bin"));
    EXPECT_NE(read_file(dir / "eeprom.bin"), eeprom_with_count(41)) << "the run counted its start-up";
    // Port 2's output goes to standard output as well.
    EXPECT_EQ(replayed.out, read_file(dir / "c2"));
    // The typing is in the log as the board heard it (the replay's, too).
    EXPECT_NE(read_file(dir / "logr").find("rx 0x61 'a'"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Images, SimReplay, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case> &info) { return info.param.name; });

// The communicator with its modem: what the bridge's clients did (connect,
// requests, leave) replays to the same event log and EEPROM file.
TEST(SimReplayModem, TheModemsClientsReplayToTheSameLogAndEeprom) {
    ScratchDir dir("replay-modem");
    SimProcess sim("--modem", {"--speed", "realtime", "-q", "--record", dir / "modem.rec", "--fault", "modem-errors@1200ms+600ms"});
    ASSERT_TRUE(sim.ready());
    for (const std::vector<std::string> &request :
         {std::vector<std::string>{"identify"}, {"write-words", "8", "1234", "5678"}, {"read-words", "0", "9"}}) {
        Result plc = sim.run_plc(request);
        EXPECT_EQ(plc.status, 0) << plc.err;
    }
    // Stopped as people stop it (SIGTERM): the recording ends there.
    const Result recorded = sim.stop();
    ASSERT_EQ(recorded.status, 0) << recorded.err;
    const std::string log = read_file(sim.path("events.log"));
    ASSERT_NE(log.find("client 3 connected"), std::string::npos) << log;
    Result r = Child({TESMAR_SIM, "--replay", "modem.rec", "--eeprom", "e2.bin", "--log", "log2"}, in(dir)).finish(60000);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "log2"), log);
    EXPECT_EQ(read_file(dir / "e2.bin"), read_file(sim.path("e.bin")));
    EXPECT_NE(r.err.find("modem: 3 requests from clients, 3 answered"), std::string::npos) << r.err;
}

// A short recording of the delivered image to refuse things with.
std::string record_briefly(const ScratchDir &dir, const std::vector<std::string> &image_args) {
    std::vector<std::string> args = {TESMAR_SIM};
    args.insert(args.end(), image_args.begin(), image_args.end());
    for (const char *a : {"--for", "200ms", "--speed", "max", "--port1", "none", "--port2", "none", "--eeprom", "e.bin",
                          "--record", "run.rec", "--send", "2@100ms:x", "-q"})
        args.push_back(a);
    Result r = Child(args, in(dir)).finish(30000);
    EXPECT_EQ(r.status, 0) << r.err;
    return read_file(dir / "run.rec");
}

TEST(SimReplayRefusal, AnotherImageIsRefusedBeforeAnyFileIsTouched) {
    ScratchDir dir("replay-image");
    record_briefly(dir, {"--image", "delivered"});
    std::vector<std::vector<std::string>> others = {{"--image", "communicator"}};
#ifdef TESMAR_CHIP_IMAGE_DIR
    // The chip image with one byte changed.
    const std::string elf = TESMAR_CHIP_IMAGE_DIR "/delivered/tesmar.elf";
    if (std::filesystem::exists(elf)) {
        std::string bytes = read_file(elf);
        bytes[bytes.size() / 2] ^= 1;
        write_file(dir / "changed.elf", bytes);
        ScratchDir chip_dir("replay-chip-image");
        write_file(chip_dir / "run.rec", record_briefly(chip_dir, {"--image", elf}));
        Result r = Child({TESMAR_SIM, "--replay", "run.rec", "--image", dir / "changed.elf", "--capture2", "c2", "--log",
                          "log", "-q"},
                         in(chip_dir))
                       .finish(30000);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("made for image " + elf), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("changed.elf is another one"), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(chip_dir / "c2"));
        EXPECT_FALSE(std::filesystem::exists(chip_dir / "log"));
    }
#endif
    for (const auto &other : others) {
        std::vector<std::string> args = {TESMAR_SIM, "--replay", "run.rec", "--capture2", "c2", "--log", "log",
                                         "--eeprom", "e2.bin", "-q"};
        args.insert(args.end(), other.begin(), other.end());
        Result r = Child(args, in(dir)).finish(30000);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("the recording was made for image delivered"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("image communicator is another one"), std::string::npos) << r.err;
        for (const char *f : {"c2", "log", "e2.bin"}) EXPECT_FALSE(std::filesystem::exists(dir / f)) << f;
    }
}

TEST(SimReplayRefusal, BadRecordingsAndConflictingOptionsAreRefused) {
    ScratchDir dir("replay-bad");
    const std::string good = record_briefly(dir, {"--image", "delivered"});
    write_file(dir / "cut.rec", good.substr(0, 30));
    write_file(dir / "newer.rec", std::string("TESMARRC") + char(9) + good.substr(9));
    write_file(dir / "text.rec", "hello, this is not a recording\n");
    const struct {
        std::vector<std::string> args;
        const char *message;
    } table[] = {
        {{"--replay", "cut.rec"}, "truncated header"},
        {{"--replay", "newer.rec"}, "format version 9 is newer"},
        {{"--replay", "text.rec"}, "not a tesmar-sim recording"},
        {{"--replay", "missing.rec"}, "missing.rec"},
        {{"--replay", "run.rec", "--record", "again.rec"}, "--record and --replay together"},
        {{"--replay", "run.rec", "--port2", "tcp:5999"}, "not from --port2"},
        {{"--replay", "run.rec", "--web", "0"}, "not from --web"},
        {{"--replay", "run.rec", "--send", "1@1s:x"}, "the recording fixes --send"},
    };
    for (const auto &row : table) {
        std::vector<std::string> args = {TESMAR_SIM, "--capture2", "c2", "--log", "log", "-q"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        Result r = Child(args, in(dir)).finish(30000);
        EXPECT_EQ(r.status, 2) << row.message;
        EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir / "c2")) << row.message;
        EXPECT_FALSE(std::filesystem::exists(dir / "log")) << row.message;
        EXPECT_FALSE(std::filesystem::exists(dir / "again.rec")) << row.message;
    }
}

// A run that does not finish leaves a recording that replays up to its
// last input; the replay says so.
TEST(SimReplayRefusal, ARecordingWithoutItsEndReplaysItsInputs) {
    ScratchDir dir("replay-cut");
    const std::string good = record_briefly(dir, {"--image", "delivered"});
    std::string error;
    auto rec = tesmar::sim::Recording::decode(good, &error);
    ASSERT_TRUE(rec) << error;
    ASSERT_TRUE(rec->end);
    rec->end.reset();
    write_file(dir / "unfinished.rec", rec->encode());
    Result r = Child({TESMAR_SIM, "--replay", "unfinished.rec", "--capture2", "c2"}, in(dir)).finish(30000);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("has no end"), std::string::npos) << r.err;
}

}  // namespace
