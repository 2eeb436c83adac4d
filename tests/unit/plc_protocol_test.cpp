// The client's side of the register protocol: requests it builds and how it
// reads answers, bit packing both ways, error names, malformed answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plc_protocol.h"

using namespace tesmar::plc;
using ::testing::ElementsAre;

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
    struct Case {
        Bytes answer;
        bool ok;
        std::string problem;
    } cases[] = {
        {{0xC4, 0, 4, 0, 7, 1, 2}, false, "out of range"},
        {{0xC5, 0, 4, 0, 7, 1, 1}, false, "unrecognised command"},
        {{0xC4, 0, 4, 0, 7, 1, 3}, false, "wrong length"},
        {{0xC4, 0, 4, 0, 7, 1, 9}, false, "error 9"},
        {{0x84, 0, 4, 0, 7}, false, "answer shorter than its 6-byte header"},
        {{0x84, 0, 4, 0, 7, 4, 0, 1}, false, "answer length 8 does not match its data length 4"},
        {{0x04, 0, 4, 0, 7, 0}, false, "answer without the response flag"},
        {{0x84, 0, 4, 0, 8, 2, 0, 0}, false, "answer to another request (tag differs)"},
        {{0x84, 0, 4, 0, 7, 2, 0, 1}, false, "read-words answer length does not match its count"},
    };
    Bytes request = read_words_request(0, 1, 7);
    for (const Case &c : cases) {
        Answer a = parse_answer(c.answer, request);
        EXPECT_EQ(a.ok, c.ok) << to_hex(c.answer);
        EXPECT_EQ(a.problem, c.problem) << to_hex(c.answer);
    }
}

TEST(PlcProtocol, Hex) {
    EXPECT_THAT(from_hex("04 00 0a:FF,1b"), ElementsAre(0x04, 0x00, 0x0A, 0xFF, 0x1B));
    EXPECT_EQ(to_hex({0xCA, 0x02, 0x00}), "CA 02 00");
    EXPECT_THROW(from_hex("0"), std::invalid_argument);
    EXPECT_THROW(from_hex("zz"), std::invalid_argument);
}
