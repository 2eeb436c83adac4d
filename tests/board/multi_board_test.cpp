// Boards in one process share nothing: two boards of the same image, with
// different EEPROM contents, console input and resets, run side by side in
// alternating slices of board time, end exactly as each does alone, and as
// each does in a process of its own (this program run again with
// --one-board), on both back ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "backends.h"
#include "board.h"
#ifdef TESMAR_HAVE_ISS
#include "iss/iss_cpu.h"
#endif

using namespace tesmar::sim;

namespace {

constexpr double kRunMs = 2500;
constexpr double kSliceMs = 7;   // not a divisor of any period of the firmware

// What makes each board's run its own.
struct Inputs {
    uint8_t count_high, count_low;   // the start count in the EEPROM's first word
    std::string typed;               // on the console
    double typed_at_ms;
    std::string to_station;          // on port 1
    double power_cut_at_ms;          // 0: none
    double reset_at_ms;              // 0: none
};

const Inputs kInputs[2] = {
    {0x00, 0x29, "ab", 300, "", 600, 0},
    {0x01, 0x07, "xyz", 450, "q", 0, 1100},
};

struct Outcome {
    uint64_t log_digest = 0, log_total = 0;
    Cycles now = 0;
    uint32_t boots = 0;
    uint64_t interrupts = 0, skipped = 0, idle = 0;
    uint64_t steps = 0;   // hooks natively, instructions on the chip image
    std::string console, station;

    bool operator==(const Outcome &) const = default;

    std::string serialize() const {
        std::ostringstream out;
        out << log_digest << ' ' << log_total << ' ' << now << ' ' << boots << ' ' << interrupts << ' ' << skipped
            << ' ' << idle << ' ' << steps << ' ' << hex(console) << ' ' << hex(station);
        return out.str();
    }
    static Outcome parse(const std::string &text) {
        Outcome o;
        std::istringstream in(text);
        std::string c, s;
        in >> o.log_digest >> o.log_total >> o.now >> o.boots >> o.interrupts >> o.skipped >> o.idle >> o.steps >> c >> s;
        o.console = unhex(c);
        o.station = unhex(s);
        return o;
    }
    // Hex with a leading '-' so that an empty text is still a word.
    static std::string hex(const std::string &text) {
        std::string out = "-";
        char buf[3];
        for (unsigned char ch : text) {
            std::snprintf(buf, sizeof buf, "%02x", ch);
            out += buf;
        }
        return out;
    }
    static std::string unhex(const std::string &word) {
        std::string out;
        for (size_t i = 1; i + 1 < word.size(); i += 2) out += static_cast<char>(std::stoi(word.substr(i, 2), nullptr, 16));
        return out;
    }
};

void PrintTo(const Outcome &o, std::ostream *os) { *os << o.serialize(); }

// A board set up with its inputs, advanced a slice at a time.
class SlicedRun {
public:
    SlicedRun(const std::string &image, const ChipOptions &chip, const Inputs &in) : board_(image, chip) {
        board_.i2c.eeprom().set(0, in.count_high);
        board_.i2c.eeprom().set(1, in.count_low);
        board_.serial.console.send(in.typed, board_.cycles_ms(in.typed_at_ms));
        if (!in.to_station.empty()) board_.serial.station.send(in.to_station, board_.cycles_ms(in.typed_at_ms + 200));
        if (in.power_cut_at_ms > 0) board_.power_cut(board_.cycles_ms(in.power_cut_at_ms), board_.cycles_ms(200));
        if (in.reset_at_ms > 0)
            board_.engine.at(board_.cycles_ms(in.reset_at_ms), [this] { board_.engine.request_reset("reset button"); });
    }
    // False once the whole run is done.
    bool step() {
        if (slice_ == slices()) return false;
        ++slice_;
        board_.engine.run_until(board_.cycles_ms(kSliceMs * static_cast<double>(slice_)));
        return true;
    }
    Outcome outcome() {
        Outcome o;
        o.log_digest = board_.log().digest();
        o.log_total = board_.log().total();
        o.now = board_.engine.now();
        o.boots = board_.engine.boots();
        o.interrupts = board_.engine.interrupts_taken();
        o.skipped = board_.engine.skipped_cycles();
        o.idle = board_.engine.idle_cycles();
        if (board_.native()) o.steps = board_.native()->hooks();
#ifdef TESMAR_HAVE_ISS
        if (board_.iss()) o.steps = board_.iss()->stats().instructions;
#endif
        o.console = board_.serial.console.text();
        o.station = board_.serial.station.text();
        return o;
    }

private:
    static int slices() { return static_cast<int>(kRunMs / kSliceMs); }
    Board board_;
    int slice_ = 0;
};

Outcome run_alone(const std::string &image, const ChipOptions &chip, const Inputs &in) {
    SlicedRun run(image, chip, in);
    while (run.step()) {
    }
    return run.outcome();
}

// The same run in a process of its own: this program started again.
Outcome run_in_child(const std::string &image, const ChipOptions &chip, int which) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const std::string seed = std::to_string(chip.reset_seed), precise = chip.precise ? "1" : "0",
                      index = std::to_string(which);
    // This program, behind the cross build's emulator (empty on the host):
    // a MIPS build runs its child under qemu-user too.
    std::vector<std::string> words;
    std::istringstream emulator(TESMAR_EMULATOR);
    for (std::string w; emulator >> w;) words.push_back(w);
    for (const std::string &w : {std::string(TESMAR_SELF), std::string("--one-board"), image, seed, precise, index})
        words.push_back(w);
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child == 0) {
        dup2(pipe_fds[1], STDOUT_FILENO);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(pipe_fds[1]);
    std::string text;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
        pollfd p{pipe_fds[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            kill(child, SIGKILL);
            break;
        }
        char buf[4096];
        ssize_t n = read(pipe_fds[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child run failed: " << text;
    return Outcome::parse(text);
}

std::vector<Backend> backends() {
    std::vector<Backend> out;
    for (const Backend &b : backends_for("delivered", TESMAR_CHIP_DELIVERED))
        if (b.name != "chip_seed2") out.push_back(b);   // one seed is enough here
    return out;
}

class MultiBoard : public ::testing::TestWithParam<Backend> {};

TEST_P(MultiBoard, TwoBoardsSideBySideEndAsEachAloneAndAsEachInItsOwnProcess) {
    const Backend &b = GetParam();
    Outcome side_by_side[2];
    {
        SlicedRun first(b.image, b.chip, kInputs[0]), second(b.image, b.chip, kInputs[1]);
        bool more = true;
        while (more) {
            more = first.step();
            more = second.step() || more;
        }
        side_by_side[0] = first.outcome();
        side_by_side[1] = second.outcome();
    }
    // The boards did differ, each after its own inputs: a shared firmware
    // static would show in the other's output.
    const struct {
        const char *seen, *not_seen;
    } differences[2] = {{"arranques: 42\n", "caracter: x"}, {"arranques: 264\n", "caracter: a"}};
    for (int i = 0; i < 2; ++i) {
        EXPECT_NE(side_by_side[i].console.find(differences[i].seen), std::string::npos) << side_by_side[i].console;
        EXPECT_EQ(side_by_side[i].console.find(differences[i].not_seen), std::string::npos) << side_by_side[i].console;
        for (char typed : kInputs[i].typed)
            EXPECT_NE(side_by_side[i].console.find(std::string("caracter: ") + typed), std::string::npos);
    }
    EXPECT_EQ(side_by_side[0].boots, 2u) << "power cut";
    EXPECT_EQ(side_by_side[1].boots, 2u) << "reset";

    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE("board " + std::to_string(i));
        EXPECT_EQ(side_by_side[i], run_alone(b.image, b.chip, kInputs[i]));
        EXPECT_EQ(side_by_side[i], run_in_child(b.image, b.chip, i));
    }
}

// Many boards of one image at once, each with its own copy of the image.
TEST_P(MultiBoard, ManyBoardsAtOnceEachRunTheirOwnStart) {
    const Backend &b = GetParam();
    const int kBoards = b.is_chip() ? 8 : 24;
    std::vector<std::unique_ptr<Board>> boards;
    for (int i = 0; i < kBoards; ++i) {
        boards.push_back(std::make_unique<Board>(b.image, b.chip));
        boards.back()->i2c.eeprom().set(0, 0);
        boards.back()->i2c.eeprom().set(1, static_cast<uint8_t>(i));
    }
    // A millisecond each, in turns, past the start count's line.
    for (int turn = 1; turn <= 100; ++turn)
        for (auto &board : boards) board->run_for_ms(1);
    for (int i = 0; i < kBoards; ++i) {
        const std::string console = boards[i]->serial.console.text();
        EXPECT_EQ(console.rfind("N\xFAmero de arranques: " + std::to_string(i + 1) + "\n\r", 0), 0u)
            << "board " << i << ": " << console;
        EXPECT_EQ(boards[i]->i2c.eeprom().at(1), i + 1) << "board " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, MultiBoard, ::testing::ValuesIn(backends()), backend_name);

}  // namespace

int main(int argc, char **argv) {
    if (argc == 6 && std::strcmp(argv[1], "--one-board") == 0) {
        ChipOptions chip;
        chip.reset_seed = std::strtoull(argv[3], nullptr, 10);
        chip.precise = std::strcmp(argv[4], "1") == 0;
        const int which = std::atoi(argv[5]);
        if (which < 0 || which > 1) return 2;
        std::printf("%s\n", run_alone(argv[2], chip, kInputs[which]).serialize().c_str());
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
