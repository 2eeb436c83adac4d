// Recording and replaying a run in this process, on both back ends: a live
// board driven by tesmar-sim's own run loop and host traffic (typing on both
// ports, a host's notices, faults switched live, a reset and a power cut
// asked from outside) is recorded; a Replayer builds a fresh board from the
// recording alone and must be, at every board time where the live board
// stopped and at the end, the same board: time, CPU registers and PC, chip
// RAM, the event log, the EEPROM and every byte the board sent. On the chip
// image the replay is also driven to the live board's instruction counts.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "backends.h"
#include "board.h"
#include "board_view.h"
#include "faults.h"
#include "host_port.h"
#include "host_traffic.h"
#include "replay/recorder.h"
#include "replay/replayer.h"
#include "replay/sha256.h"
#include "root_thread.h"
#include "run_loop.h"

using namespace tesmar;
using namespace tesmar::sim;

namespace {

// A host whose bytes and notices the test hands it between slices.
struct ScriptedPort : cli::HostPort {
    std::string pending;
    std::vector<std::string> notices;
    std::string receive(size_t limit) override {
        std::string out = pending.substr(0, limit);
        pending.erase(0, out.size());
        return out;
    }
    void send(const std::string &) override {}
    std::vector<std::string> take_notices() override { return std::exchange(notices, {}); }
    std::vector<int> wait_fds(bool) const override { return {}; }
    std::string describe() const override { return "scripted"; }
};

// Everything the board is at one moment, as far as a replay must match it.
struct BoardState {
    Cycles time = 0;
    uint64_t log_digest = 0, log_total = 0;
    std::string ram_digest;       // chip RAM (chip image)
    std::vector<uint32_t> cpu;    // r0..r31, PC, Status (chip image)
    uint64_t instructions = 0;    // chip image
    std::string sent[3];          // what the board sent on each port so far
    bool operator==(const BoardState &) const = default;
};

void PrintTo(const BoardState &s, std::ostream *os) {
    *os << "time " << s.time << ", log " << s.log_total << " entries (digest " << s.log_digest << "), instructions "
        << s.instructions << ", pc " << (s.cpu.size() > 32 ? s.cpu[32] : 0) << ", RAM " << s.ram_digest.substr(0, 12)
        << ", sent " << s.sent[1].size() << "/" << s.sent[2].size() << " bytes";
}

// Keeps what the board sends on its ports.
struct Outputs {
    std::string sent[3];
    Subscription subs[3];
    explicit Outputs(Board &board) {
        for (int p = 1; p <= 2; ++p)
            subs[p] = board.serial.far_end(p).observe_chars(
                [this, p](const SerialEndpoint::Heard &h) { sent[p] += static_cast<char>(h.value); });
    }
};

BoardState state_of(Board &board, const Outputs &out) {
    BoardState s;
    s.time = board.engine.now();
    s.log_digest = board.log().digest();
    s.log_total = board.log().total();
    s.sent[1] = out.sent[1];
    s.sent[2] = out.sent[2];
#ifdef TESMAR_HAVE_ISS
    if (IssCpu *cpu = board.iss()) {
        const uint8_t *ram = cpu->memory(0xA0000000u, 32 * 1024);
        s.ram_digest = Sha256::hex_of(std::string(reinterpret_cast<const char *>(ram), 32 * 1024));
        for (int r = 0; r < 32; ++r) s.cpu.push_back(cpu->reg(r));
        s.cpu.push_back(cpu->pc());
        s.cpu.push_back(cpu->status());
        s.instructions = cpu->instructions_executed();
    }
#endif
    return s;
}

// What the script does at the start of a slice (by the slice's number).
struct Step {
    int slice;
    enum What { kType1, kType2, kNotice, kFaultOn, kFaultOff, kReset, kPowerCut } what;
    std::string text;
};

// A live run of `backend`'s image under the script, recorded; the states
// at every slice end and at the end.
struct LiveRun {
    Recording recording;
    std::vector<BoardState> states;   // at slice ends, before the next inputs
    BoardState end;
    std::array<uint8_t, Eeprom::kSize> eeprom{};
    std::vector<std::string> log;
};

LiveRun run_live(const Backend &backend, const std::vector<Step> &script, Cycles length_ns) {
    LiveRun live;
    Board board(backend.image, backend.chip);
    // An EEPROM with something in it: the recording carries it.
    board.i2c.eeprom().set(0, 0x00);
    board.i2c.eeprom().set(1, 0x2A);
    Recorder recorder(header_of(board, backend.image, {"--send=2@300ms:\\r"}));
    BoardInputs inputs(board, &recorder);
    const cli::FaultTarget target{board, nullptr, cli::root_thread_entry(board)};
    inputs.set_external(cli::external_inputs(target));
    Outputs out(board);
    board.power_on();
    cli::Options options;
    cli::take_recorded_options(options, recorder.recording().header.options);
    cli::schedule_options(options, target);

    ScriptedPort port1, port2;
    cli::HostTraffic traffic(inputs, &port1, &port2, nullptr);
    int slice = 0;
    cli::RunHooks hooks;
    hooks.signalled = [] { return false; };
    hooks.host_gone = [] { return false; };
    hooks.move_host_bytes = [&] {
        for (const Step &s : script) {
            if (s.slice != slice) continue;
            switch (s.what) {
            case Step::kType1: port1.pending += s.text; break;
            case Step::kType2: port2.pending += s.text; break;
            case Step::kNotice: port2.notices.push_back(s.text); break;
            case Step::kFaultOn: inputs.enter(Input{0, Input::kFault, 1, s.text, {}}); break;
            case Step::kFaultOff: inputs.enter(Input{0, Input::kFault, 0, s.text, {}}); break;
            case Step::kReset: inputs.reset(s.text); break;
            case Step::kPowerCut: inputs.power_cut(board.engine.from_ns(20'000'000)); break;
            }
        }
        traffic.move();
    };
    hooks.after_slice = [&] {
        ++slice;
        live.states.push_back(state_of(board, out));
        return std::string();
    };
    hooks.wait = [](cli::RunHooks::Clock::duration) { return false; };
    hooks.slice_started = [&](Cycles target) { recorder.slice(board.engine.now(), target); };
    // Real-time slices (2 ms) against a clock that never waits: many stops.
    cli::run_board(board, board.engine.from_ns(length_ns), true, hooks);
    recorder.finish(board.engine.now());
    live.end = state_of(board, out);
    for (unsigned a = 0; a < Eeprom::kSize; ++a) live.eeprom[a] = board.i2c.eeprom().at(a);
    live.recording = recorder.recording();
    for (auto &e : board.log().entries()) live.log.push_back(board.log().format(e));
    return live;
}

// A Replayer with tesmar-sim's handling of faults and scheduled options.
struct Replay {
    std::unique_ptr<Replayer> replayer;
    std::unique_ptr<Outputs> out;
    explicit Replay(const Recording &recording) {
        Replayer::Hooks hooks;
        hooks.external = [this](const Input &in) {
            Board &b = replayer->board();
            cli::external_inputs(cli::FaultTarget{b, nullptr, cli::root_thread_entry(b)})(in);
        };
        hooks.after_power_on = [options = recording.header.options](Board &b) {
            cli::Options o;
            cli::take_recorded_options(o, options);
            cli::schedule_options(o, cli::FaultTarget{b, nullptr, cli::root_thread_entry(b)});
        };
        replayer = std::make_unique<Replayer>(recording, hooks);
        out = std::make_unique<Outputs>(replayer->board());
    }
    BoardState state() { return state_of(replayer->board(), *out); }
};

// Typing on both ports from board time 0, a host's notice, faults switched
// live (several inputs at one board time, in order), the reset button and a
// power cut asked from outside.
const std::vector<Step> kScript = {
    {0, Step::kType1, "early"},          // at board time 0
    {0, Step::kNotice, "client 1 connected"},
    {60, Step::kType2, "ab"},
    {60, Step::kType2, "cd\r"},          // the same board time, after "ab"
    {60, Step::kType1, "x"},
    {90, Step::kFaultOn, "eeprom-absent"},
    {90, Step::kFaultOn, "rtc-absent"},
    {150, Step::kFaultOff, "eeprom-absent"},
    {170, Step::kType2, "zzz\r"},
    {200, Step::kReset, "reset button"},
    {260, Step::kType1, "after reset"},
    {300, Step::kPowerCut, ""},
    {400, Step::kType2, "up again\r"},
    {420, Step::kFaultOff, "rtc-absent"},
};
constexpr Cycles kRunNs = 1'000'000'000;

class ReplayTest : public ::testing::TestWithParam<Backend> {};

TEST_P(ReplayTest, AReplayIsTheLiveBoardAtEveryStopAndAtTheEnd) {
    const LiveRun live = run_live(GetParam(), kScript, kRunNs);
    const Recording &rec = live.recording;
    ASSERT_TRUE(rec.end.has_value());
    EXPECT_EQ(*rec.end, live.end.time);
    // The script's inputs, the same-time ones in their order, with the
    // first at board time 0.
    std::vector<Input> inputs;   // the inputs, without the run slices between them
    for (const Input &in : rec.inputs)
        if (in.kind != Input::kSlices) inputs.push_back(in);
    ASSERT_EQ(inputs.size(), 13u);
    EXPECT_EQ(inputs[0].at, 0u);
    EXPECT_EQ(inputs[0].kind, Input::kLogNote);
    // Typed before the UART receives: it enters once the firmware has it on.
    EXPECT_EQ(inputs[1].data, "early");
    EXPECT_GT(inputs[1].at, 0u);
    std::vector<std::string> typed;
    for (const Input &in : inputs)
        if (in.kind == Input::kPortBytes && in.number == 2) typed.push_back(in.data);
    EXPECT_EQ(typed.front(), "abcd\r") << "bytes typed in one slice enter together, in order";
    // The board answered the typing (the test exercises something).
    EXPECT_GT(live.end.sent[2].size(), 20u);

    // The file holds the same recording.
    std::string error;
    auto decoded = Recording::decode(rec.encode(), &error);
    ASSERT_TRUE(decoded) << error;
    EXPECT_EQ(decoded->header, rec.header);
    EXPECT_EQ(decoded->inputs, rec.inputs);
    EXPECT_EQ(decoded->end, rec.end);

    Replay replay(*decoded);
    // Every stop of the live run, a few in order (each replay run goes on
    // from the last).
    for (size_t i = 0; i < live.states.size(); i += 37) {
        replay.replayer->run_to(live.states[i].time);
        ASSERT_EQ(replay.state(), live.states[i]) << "at the end of slice " << i + 1;
    }
    replay.replayer->run_to_end();
    EXPECT_EQ(replay.replayer->inputs_applied(), rec.inputs.size());
    EXPECT_EQ(replay.state(), live.end);
    Board &b = replay.replayer->board();
    for (unsigned a = 0; a < Eeprom::kSize; ++a) ASSERT_EQ(b.i2c.eeprom().at(a), live.eeprom[a]) << "EEPROM byte " << a;
    EXPECT_EQ(b.engine.boots(), 3u) << "power-on, the reset button, the power cut";
}

TEST_P(ReplayTest, AReplayReachesTheLiveBoardsInstructionCounts) {
    if (!GetParam().is_chip()) GTEST_SKIP() << "the native back end counts no instructions";
    const LiveRun live = run_live(GetParam(), kScript, kRunNs / 2);
    // Fresh replays, each from power-on to one of the live board's stops,
    // driven by the instruction count alone.
    for (size_t i : {size_t{0}, size_t{1}, size_t{61}, size_t{95}, size_t{180}, live.states.size() - 1}) {
        Replay replay(live.recording);
        const uint64_t reached = replay.replayer->run_to_instruction(live.states[i].instructions);
        EXPECT_EQ(reached, live.states[i].instructions);
        ASSERT_EQ(replay.state(), live.states[i]) << "at the end of slice " << i + 1;
    }
    // One replay walked forward through counts in between: the count is
    // exact in the precise mode, the first block start at or after it otherwise.
    Replay replay(live.recording);
    const uint64_t last = live.states.back().instructions;
    for (uint64_t n = 1; n < last; n += last / 7 + 13) {
        const uint64_t reached = replay.replayer->run_to_instruction(n);
        if (GetParam().chip.precise) EXPECT_LE(reached - n, 1u) << "at most a delay slot further";
        else EXPECT_GE(reached, n);
        EXPECT_LT(reached - n, 64u);
    }
}

TEST_P(ReplayTest, AChipReplayStoppedAtTimesOfItsOwnGoesOnAsRecorded) {
    if (!GetParam().is_chip())
        GTEST_SKIP() << "a native board stopped off the recorded slices may skip an idle-looking loop differently";
    const LiveRun live = run_live(GetParam(), kScript, kRunNs);
    Replay replay(live.recording);
    // Stops nowhere near the recorded slice ends (2 ms apart).
    const Board &b = replay.replayer->board();
    for (Cycles t = 12345; t < live.end.time; t += b.engine.from_ns(7'300'001)) replay.replayer->run_to(t);
    replay.replayer->run_to_end();
    EXPECT_EQ(replay.state(), live.end);
    std::vector<std::string> log;
    for (const LogEntry &e : replay.replayer->board().log().entries()) log.push_back(replay.replayer->board().log().format(e));
    EXPECT_EQ(log, live.log);
}

INSTANTIATE_TEST_SUITE_P(Backends, ReplayTest, ::testing::ValuesIn(backends_for("delivered", TESMAR_CHIP_DELIVERED)),
                         backend_name);

TEST(Replayer, RefusesAnotherImage) {
    Board board("delivered");
    Recording rec;
    rec.header = header_of(board, "delivered");
    EXPECT_EQ(Replayer::image_mismatch(rec.header, "delivered"), "");
    const std::string why = Replayer::image_mismatch(rec.header, "communicator");
    EXPECT_NE(why.find("made for image delivered"), std::string::npos) << why;
    EXPECT_NE(why.find("communicator"), std::string::npos) << why;
    EXPECT_THROW(Replayer(rec, {}, "communicator"), std::runtime_error);
}

}  // namespace

namespace {

// The page's commands are inputs like typing: recorded through the same
// door, and a replay of them gives the same board.
TEST(ReplayPage, ThePagesCommandsAreRecordedAndReplay) {
    Board board("delivered");
    Recorder recorder(header_of(board, "delivered"));
    BoardInputs inputs(board, &recorder);
    const cli::FaultTarget target{board, nullptr, cli::root_thread_entry(board)};
    inputs.set_external(cli::external_inputs(target));
    Outputs out(board);
    board.power_on();
    web::BoardView page(board, {"delivered", nullptr, false, {}, target.root_thread, 0, &inputs});
    const Cycles slice = board.engine.from_ns(2'000'000);
    const std::map<int, std::vector<std::string>> commands = {
        {0, {"input 2 41"}},   // typed before the UART receives: held, entered later
        {100, {"fault rtc-absent on", "input 2 68656c700d"}},
        {200, {"fault rtc-absent off", "reset"}},
        {300, {"power-cycle"}},
        {400, {"input 1 7a7a"}},
    };
    for (int n = 0; n < 500; ++n) {
        if (auto it = commands.find(n); it != commands.end()) {
            for (const std::string &c : it->second) ASSERT_EQ(page.apply(c), "") << c;
        }
        const Cycles to = page.allowed(board.engine.now() + slice);
        recorder.slice(board.engine.now(), to);
        board.engine.run_until(to);
    }
    recorder.finish(board.engine.now());
    const Recording &rec = recorder.recording();
    std::vector<std::string> seen;
    for (const Input &in : rec.inputs)
        if (in.kind != Input::kSlices && in.kind != Input::kLogNote) seen.push_back(std::to_string(in.kind) + ":" + in.data);
    const std::vector<std::string> expected = {"1:A", "3:rtc-absent", "1:help\r", "3:rtc-absent", "4:reset button", "5:",
                                               "1:zz"};
    EXPECT_EQ(seen, expected);
    const BoardState live = state_of(board, out);
    Replay replay(rec);
    replay.replayer->run_to_end();
    EXPECT_EQ(replay.state(), live);
    EXPECT_EQ(replay.replayer->board().engine.boots(), 3u);
}

}  // namespace

namespace {

// A recording whose input is one cycle off the point where the board can
// stop: the replay says it diverged, where, and stops.
TEST(ReplayDivergence, AnInputOffTheRecordedStopIsReported) {
    LiveRun live = run_live(native_backend("delivered"), kScript, kRunNs / 2);
    Recording rec = live.recording;
    size_t moved = 0;
    for (size_t i = 0; i < rec.inputs.size(); ++i)
        if (rec.inputs[i].kind == Input::kPortBytes && rec.inputs[i].data == "abcd\r") moved = i;
    ASSERT_GT(moved, 0u);
    rec.inputs[moved].at += 1;
    Replay replay(rec);
    try {
        replay.replayer->run_to_end();
        ADD_FAILURE() << "no divergence reported";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("the replay diverged"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(std::to_string(rec.inputs[moved].at)), std::string::npos) << e.what();
    }
}

}  // namespace
