// The recording's file format: what is written reads back the same, a file
// written slice by slice and cut after any whole record reads as far as it
// goes, and every damaged file is refused with where it broke.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "replay/recording.h"
#include "replay/sha256.h"

using namespace tesmar::sim;
namespace fmt = tesmar::sim::recording_format;

namespace {

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(Sha256::hex_of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Sha256::hex_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Two blocks, the padding in the second.
    EXPECT_EQ(Sha256::hex_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(Sha256::hex_of(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

Recording sample() {
    Recording r;
    r.header.image = "/some/where/tesmar.elf";
    r.header.image_sha256 = std::string(64, 'a');
    r.header.backend = RecordingHeader::kInstructionSet;
    r.header.reset_seed = 0x5EED2;
    r.header.precise = true;
    for (size_t i = 0; i < r.header.eeprom.size(); ++i) r.header.eeprom[i] = static_cast<uint8_t>(i * 7);
    r.header.clock[0] = 0x80;
    r.header.options = {"--send=2@1s:A", "--fault=power-cut@2s+50ms"};
    r.header.notes = {{"eeprom", "contents from EEPROM file e.bin"}};
    r.inputs = {
        {0, Input::kPortBytes, 1, "at zero", {}},
        {0, Input::kLogNote, 0, "port2", "client connected"},   // the same board time, in order
        {0, Input::kSlices, 160000, {}, {}},
        {1920000, Input::kFault, 1, "rtc-absent", {}},
        {1920000, Input::kPortBytes, 2, std::string("\0\xff\r", 3), {}},
        {5000000000ull, Input::kReset, 0, "reset button", {}},
        {5000000000ull, Input::kPowerCut, 8000000, {}, {}},
        {5000000000ull, Input::kModem, 1 << 4 | 2, std::string("\x00\x02\x01\x02", 4), {}},
    };
    r.end = 6000000000ull;
    return r;
}

TEST(Recording, WhatIsWrittenReadsBackTheSame) {
    const Recording r = sample();
    std::string error;
    auto back = Recording::decode(r.encode(), &error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(back->header, r.header);
    EXPECT_EQ(back->inputs, r.inputs);
    EXPECT_EQ(back->end, r.end);
    EXPECT_EQ(back->last_time(), 6000000000ull);
}

// The writer's file, cut after each whole record (a crash between two
// slices), reads: the header and the slices before the cut, no end.
TEST(Recording, AFileCutBetweenRecordsReadsAsFarAsItGoes) {
    const Recording r = sample();
    char path[] = "/tmp/tesmar-recording-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    RecordingWriter w;
    std::string error;
    ASSERT_TRUE(w.open(path, r.header, &error)) << error;
    const std::vector<Input> first(r.inputs.begin(), r.inputs.begin() + 3), second(r.inputs.begin() + 3, r.inputs.end());
    ASSERT_TRUE(w.write_inputs(first, 0));
    ASSERT_TRUE(w.write_inputs(second, first.back().at));
    ASSERT_TRUE(w.write_end(*r.end));
    ASSERT_TRUE(w.close());
    auto whole = Recording::load(path, &error);
    ASSERT_TRUE(whole) << error;
    EXPECT_EQ(whole->inputs, r.inputs);
    EXPECT_EQ(whole->end, r.end);
    const std::string bytes = Recording{r.header, {}, {}}.encode();   // the magic, version and header
    const std::string one = fmt::inputs_record(first, 0);
    auto cut = Recording::decode(bytes + one, &error);
    ASSERT_TRUE(cut) << error;
    EXPECT_EQ(cut->inputs, first);
    EXPECT_FALSE(cut->end);
    unlink(path);
}

// Damaged files, each refused with where it broke.
TEST(Recording, DamagedFilesAreRefusedWithWhereTheyBroke) {
    const Recording r = sample();
    const std::string good = r.encode();
    const std::string lead = std::string(Recording::kMagic) + char(Recording::kVersion);
    const std::string header = fmt::header_record(r.header);
    auto with_input = [&](std::string payload) {
        std::string rec = "I";
        fmt::put_varint(&rec, payload.size());
        return lead + header + rec + payload;
    };
    std::string bad_kind;   // an input of kind 42
    bad_kind += char(42);
    fmt::put_varint(&bad_kind, 5);
    std::string port_3;
    port_3 += char(Input::kPortBytes);
    fmt::put_varint(&port_3, 5);
    fmt::put_varint(&port_3, 3);
    port_3 += std::string("\x01x\x00", 3);
    std::string header_no_eeprom = "H";
    {
        std::string p;
        fmt::put_varint(&p, 3);
        fmt::put_varint(&p, 6);
        p += "native";
        fmt::put_varint(&header_no_eeprom, p.size());
        header_no_eeprom += p;
    }
    const struct {
        const char *name;
        std::string bytes;
        const char *error;
    } table[] = {
        {"empty", "", "truncated: 0 bytes"},
        {"half the magic", "TESM", "truncated: 4 bytes"},
        {"bad magic", "PK\x03\x04" + good.substr(4), "not a tesmar-sim recording"},
        {"no version", "TESMARRC", "no format version"},
        {"newer version", "TESMARRC" + std::string(1, char(2)) + good.substr(9), "format version 2 is newer"},
        {"version 0", "TESMARRC" + std::string(1, char(0)) + good.substr(9), "version 0 does not exist"},
        {"no header", lead, "truncated header"},
        {"truncated header", good.substr(0, 100), "truncated header: byte 9: the header of"},
        {"header lacks fields", lead + header_no_eeprom, "lacks the image's digest"},
        {"inputs before the header", lead + fmt::inputs_record(r.inputs, 0), "before the header"},
        {"unknown record", lead + header + "Z\x01x", "unknown record type 0x5a"},
        {"garbage input kind", with_input(bad_kind), "input 1 is of unknown kind 42"},
        {"bytes for port 3", with_input(port_3), "bytes for port 3"},
        {"input cut short", with_input(port_3.substr(0, 4)), "an input's data says 1 bytes, only 0 follow"},
        {"truncated inputs", good.substr(0, good.size() - 12), "is truncated"},
        {"data after the end", good + "I\x00", "data after the end record"},
        {"end before the last input", lead + header + fmt::inputs_record(r.inputs, 0) + fmt::end_record(5),
         "the end comes before the last input"},
    };
    for (const auto &row : table) {
        std::string error;
        EXPECT_FALSE(Recording::decode(row.bytes, &error)) << row.name;
        EXPECT_NE(error.find(row.error), std::string::npos) << row.name << ": " << error;
    }
}

TEST(Recording, AMissingFileNamesIt) {
    std::string error;
    EXPECT_FALSE(Recording::load("/nonexistent/run.rec", &error));
    EXPECT_NE(error.find("/nonexistent/run.rec"), std::string::npos) << error;
}

}  // namespace
