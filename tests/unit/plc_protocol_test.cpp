// The client's side of the register protocol: requests it builds and how it
// reads answers, bit packing both ways, error names, malformed answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "plc_link.h"
#include "plc_protocol.h"

using namespace tesmar::plc;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(PlcProtocol, RequestsAreLaidOutAsTheDeviceExpects) {
    EXPECT_THAT(identify_request(0x5678), ElementsAre(0x00, 0, 0, 0x56, 0x78, 0x00));
    EXPECT_THAT(read_words_request(5, 2, 0x1234), ElementsAre(0x04, 0, 0, 0x12, 0x34, 2, 5, 2));
    // Bits 0, 2 and 8 of nine: 0x05, 0x01, LSB first.
    EXPECT_THAT(write_bits_request(0, {1, 0, 1, 0, 0, 0, 0, 0, 1}, 0),
                ElementsAre(0x01, 0, 0, 0, 0, 4, 0, 9, 0x05, 0x01));
    EXPECT_THAT(write_words_request(40, {0x1234, 0xABCD}, 0),
                ElementsAre(0x03, 0, 0, 0, 0, 6, 40, 2, 0x12, 0x34, 0xAB, 0xCD));
}

TEST(PlcProtocol, AnswersAreUnpacked) {
    Answer id = parse_answer({0x80, 0x00, 0x04, 0x56, 0x78, 13, 'B', 'r', 'a', 'v', 'i', 'a', 'l', ' ', 'V', '1', '.', '0', '0'},
                             identify_request(0x5678));
    ASSERT_TRUE(id.ok) << id.problem;
    EXPECT_EQ(id.device, 4);
    EXPECT_EQ(id.identity, "Bravial V1.00");

    Answer bits = parse_answer({0x82, 0, 4, 0, 1, 3, 30, 3, 0b101}, read_bits_request(30, 3, 1));
    ASSERT_TRUE(bits.ok) << bits.problem;
    EXPECT_THAT(bits.bits, ElementsAre(true, false, true));

    Answer words = parse_answer({0x84, 0, 4, 0, 2, 6, 5, 2, 0x12, 0x34, 0xAB, 0xCD}, read_words_request(5, 2, 2));
    ASSERT_TRUE(words.ok) << words.problem;
    EXPECT_THAT(words.words, ElementsAre(0x1234, 0xABCD));
}

TEST(PlcProtocol, ErrorsAndMalformedAnswers) {
    // Only a well-formed error answer of the device is a device error.
    enum Verdict { kValue, kDeviceError, kMalformed };
    struct Case {
        Bytes answer;
        Verdict verdict;
        std::string problem;
    } cases[] = {
        {{0x84, 0, 4, 0, 7, 4, 0, 1, 0x12, 0x34}, kValue, ""},
        {{0xC4, 0, 4, 0, 7, 1, 2}, kDeviceError, "out of range"},
        {{0xC4, 0, 4, 0, 7, 1, 1}, kDeviceError, "unrecognised command"},
        {{0xC4, 0, 4, 0, 7, 1, 3}, kDeviceError, "wrong length"},
        {{0xC4, 0, 4, 0, 7, 1, 9}, kDeviceError, "error 9"},
        {{0xC4, 0, 4, 0, 7, 0}, kMalformed, "error answer without a code"},
        {{0xC5, 0, 4, 0, 7, 1, 1}, kMalformed, "answer to command 5, asked command 4"},
        {{0x82, 0, 4, 0, 7, 3, 0, 1, 1}, kMalformed, "answer to command 2, asked command 4"},
        // Asked for word 0: an answer for word 30 is not a value of word 0.
        {{0x84, 0, 4, 0, 7, 4, 30, 1, 0x12, 0x34}, kMalformed, "answer for registers from 30, asked from 0"},
        {{0x84, 0, 4, 0, 7, 6, 0, 2, 0x12, 0x34, 0, 0}, kMalformed, "answer with 2 registers, asked 1"},
        {{0x84, 0, 4, 0, 7}, kMalformed, "answer shorter than its 6-byte header"},
        {{0x84, 0, 4, 0, 7, 4, 0, 1}, kMalformed, "answer length 8 does not match its data length 4"},
        {{0x04, 0, 4, 0, 7, 0}, kMalformed, "answer without the response flag"},
        {{0x84, 0, 4, 0, 8, 2, 0, 0}, kMalformed, "answer to another request (tag differs)"},
        {{0xC4, 0, 4, 0, 8, 1, 2}, kMalformed, "answer to another request (tag differs)"},
        {{0x84, 0, 4, 0, 7, 2, 0, 1}, kMalformed, "read-words answer length does not match its count"},
        {{0x84, 0, 4, 0, 7, 1, 0}, kMalformed, "read-words answer too short"},
    };
    Bytes request = read_words_request(0, 1, 7);
    for (const Case &c : cases) {
        Answer a = parse_answer(c.answer, request);
        EXPECT_EQ(a.ok, c.verdict == kValue) << to_hex(c.answer);
        EXPECT_EQ(a.device_error, c.verdict == kDeviceError) << to_hex(c.answer);
        EXPECT_EQ(a.problem, c.problem) << to_hex(c.answer);
    }
}

TEST(PlcProtocol, NumbersAreDecimalOrHexNeverOctal) {
    struct Case {
        const char *text;
        long lo, hi;
        std::optional<long> value;
    } cases[] = {
        {"010", 0, 255, 10},       {"08", 0, 255, 8},        {"0x1F", 0, 255, 31},     {"0XfF", 0, 255, 255},
        {"256", 0, 255, {}},       {"70000", 1, 65535, {}},  {"0", 1, 65535, {}},      {"-1", 0, 255, {}},
        {"", 0, 255, {}},          {"0x", 0, 255, {}},       {"1e3", 0, 5000, {}},     {" 5", 0, 255, {}},
        {"99999999999999999999999", 0, 255, {}},
    };
    for (const Case &c : cases) EXPECT_EQ(parse_number(c.text, c.lo, c.hi), c.value) << c.text;
}

TEST(PlcProtocol, RegisterListsAndRanges) {
    auto runs = [](const std::string &t) {
        std::vector<std::pair<unsigned, unsigned>> out;
        for (const tesmar::plc::Run &r : parse_registers(t, 43)) out.push_back({r.start, r.count});
        return out;
    };
    using P = std::pair<unsigned, unsigned>;
    EXPECT_THAT(runs("5"), ElementsAre(P{5, 1}));
    EXPECT_THAT(runs("5-8"), ElementsAre(P{5, 4}));
    EXPECT_THAT(runs("1,3,4,5-9,20"), ElementsAre(P{1, 1}, P{3, 7}, P{20, 1}));
    EXPECT_THAT(runs("0x10-0x11"), ElementsAre(P{16, 2}));
    for (const char *bad : {"", "5,", "8-5", "43", "a", "1-2-3", ",1"})
        EXPECT_THROW(parse_registers(bad, 43), std::invalid_argument) << bad;
}

// What tesmar-plc takes from a board's port 2: noise skipped, a frame with
// a bad checksum or an impossible length dropped, frames cut anywhere.
TEST(PlcFrameReader, TakesWholeFramesOutOfTheBoardsBytes) {
    namespace hf = tesmar::host_frame;
    const Bytes answer = hf::answer_frame(0xABCD, {0x80, 0, 4, 0, 0, 0});
    Bytes bad = hf::nop_frame();
    bad.back() = 3;
    Bytes stream = {0x11, 0x22};
    stream.insert(stream.end(), bad.begin(), bad.end());
    stream.insert(stream.end(), {0xCA, 0x7D, 0x00});   // length 125
    stream.insert(stream.end(), answer.begin(), answer.end());
    stream.insert(stream.end(), answer.begin(), answer.begin() + 5);
    FrameReader r;
    for (uint8_t b : stream) r.feed(b);
    EXPECT_EQ(r.dropped(), 2u);
    auto got = r.next();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, answer);
    EXPECT_FALSE(r.next());
    // After a silence the partial frame is forgotten: its rest is noise.
    r.reset();
    for (size_t i = 5; i < answer.size(); ++i) r.feed(answer[i]);
    for (uint8_t b : answer) r.feed(b);
    EXPECT_EQ(r.next(), answer);
    EXPECT_FALSE(r.next());
    EXPECT_EQ(r.dropped(), 2u);
}

TEST(PlcProtocol, Hex) {
    EXPECT_THAT(from_hex("04 00 0a:FF,1b"), ElementsAre(0x04, 0x00, 0x0A, 0xFF, 0x1B));
    EXPECT_EQ(to_hex({0xCA, 0x02, 0x00}), "CA 02 00");
    EXPECT_THROW(from_hex("0"), std::invalid_argument);
    EXPECT_THROW(from_hex("zz"), std::invalid_argument);
}

// ---------------------------------------------------------------- the serial line

namespace {

// Both ends of a fresh pseudo-terminal (a cooked line, as a login has it).
struct Pty {
    int master = -1, slave = -1;
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        const char *name = ptsname(master);
        if (name) slave = open(name, O_RDWR | O_NOCTTY);
    }
    ~Pty() {
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
    }
};

using SetUp = bool (*)(int, unsigned, std::string &);
const struct {
    const char *name;
    SetUp set_up;
} kSetUps[] = {{"termios2", set_serial_line}, {"standard termios", set_serial_line_standard}};

}  // namespace

TEST(PlcSerialLine, EitherSetUpLeavesTheLineRawAtTheRate) {
    for (const auto &s : kSetUps) {
        Pty pty;
        ASSERT_GE(pty.slave, 0) << s.name;
        termios before{};
        ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
        ASSERT_TRUE(before.c_lflag & ICANON) << s.name;   // starts cooked
        std::string error;
        ASSERT_TRUE(s.set_up(pty.slave, 9600, error)) << s.name << ": " << error;
        termios t{};
        ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u) << s.name;
        EXPECT_EQ(t.c_iflag & (ICRNL | IXON | ISTRIP), 0u) << s.name;
        EXPECT_EQ(t.c_oflag & OPOST, 0u) << s.name;
        EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8)) << s.name;
        EXPECT_EQ(t.c_cc[VMIN], 0) << s.name;
        // termios2 sets even a standard rate as a number, which only
        // termios2 reads back; plain termios names it.
        if (s.set_up == set_serial_line_standard) {
            EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
            EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B9600));
        }
        // Bytes pass untouched: a CR stays a CR, 0xFF stays 0xFF.
        const char bytes[] = {'\r', '\n', '\xFF', 0x03};
        ASSERT_EQ(write(pty.master, bytes, sizeof bytes), static_cast<ssize_t>(sizeof bytes));
        char got[8] = {};
        ssize_t n = 0;
        for (int tries = 0; tries < 100 && n < static_cast<ssize_t>(sizeof bytes); ++tries) {
            ssize_t r = read(pty.slave, got + n, sizeof bytes - static_cast<size_t>(n));
            if (r > 0) n += r;
            else usleep(1000);
        }
        ASSERT_EQ(n, static_cast<ssize_t>(sizeof bytes)) << s.name;
        EXPECT_EQ(std::string(got, 4), std::string(bytes, 4)) << s.name;
    }
}

// The board's 58,140 baud is no standard rate: a pseudo-terminal takes it
// (it has no rate), whichever way the line is set up.
TEST(PlcSerialLine, APseudoTerminalTakesTheBoardsRate) {
    for (const auto &s : kSetUps) {
        Pty pty;
        ASSERT_GE(pty.slave, 0) << s.name;
        EXPECT_TRUE(is_pseudo_terminal(pty.slave));
        std::string error;
        EXPECT_TRUE(s.set_up(pty.slave, 58140, error)) << s.name << ": " << error;
        EXPECT_EQ(error, "") << s.name;
    }
}

TEST(PlcSerialLine, WhatIsNoTerminalIsRefused) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int null = open("/dev/null", O_RDWR);
    ASSERT_GE(null, 0);
    for (const auto &s : kSetUps) {
        for (int fd : {fds[0], null}) {
            std::string error;
            EXPECT_FALSE(s.set_up(fd, 9600, error)) << s.name;
            EXPECT_THAT(error, ::testing::StartsWith("not a serial line: ")) << s.name;
        }
    }
    Pty pty;
    ASSERT_GE(pty.master, 0);
    EXPECT_FALSE(is_pseudo_terminal(fds[0]));
    EXPECT_FALSE(is_pseudo_terminal(null));
    EXPECT_FALSE(is_pseudo_terminal(pty.master));   // the multiplexer end, /dev/ptmx
    close(fds[0]);
    close(fds[1]);
    close(null);
}
