// A device's contents in a file of fixed size, saved whole or not at all.
// The EEPROM's use of it is tested through tesmar-sim (sim_files_test); here
// the file on its own, for another device's contents.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "devices/atomic_file.h"

using tesmar::sim::AtomicFile;

namespace {

constexpr size_t kSize = 56;
const std::string kWhat = "clock RAM file";

class AtomicFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::path(::testing::TempDir()) / ("atomic_file_" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string path(const std::string &name) const { return (dir_ / name).string(); }
    static std::vector<uint8_t> bytes(const std::string &file) {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static void write(const std::string &file, const std::vector<uint8_t> &data) {
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(data.data()),
                                                    static_cast<std::streamsize>(data.size()));
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        for (const auto &e : std::filesystem::directory_iterator(dir_)) out.push_back(e.path().filename().string());
        return out;
    }
    std::vector<std::string> logged;
    std::function<void(const std::string &)> log = [this](const std::string &text) { logged.push_back(text); };
    std::filesystem::path dir_;
};

TEST_F(AtomicFileTest, MissingFileIsCreatedErasedAndEverySaveReplacesItWhole) {
    AtomicFile file(kWhat, kSize);
    std::array<uint8_t, kSize> contents;
    contents.fill(0x11);
    std::string error;
    ASSERT_TRUE(file.attach(path("ram.bin"), contents, 0x00, log, &error)) << error;
    EXPECT_EQ(bytes(path("ram.bin")), std::vector<uint8_t>(kSize, 0x00));
    EXPECT_EQ(contents, (std::array<uint8_t, kSize>{}));
    EXPECT_EQ(logged, std::vector<std::string>{"created erased clock RAM file " + path("ram.bin")});

    contents[0] = 0x5A;
    contents[kSize - 1] = 0xA5;
    ASSERT_TRUE(file.save(contents, &error)) << error;
    EXPECT_EQ(bytes(path("ram.bin")), std::vector<uint8_t>(contents.begin(), contents.end()));
    EXPECT_EQ(entries(), std::vector<std::string>{"ram.bin"});   // no temporary file left
    EXPECT_EQ(file.save_error(), "");
}

TEST_F(AtomicFileTest, FileOfAnotherSizeIsRefusedByWhatItHoldsAndLeftAlone) {
    write(path("ram.bin"), {1, 2, 3});
    AtomicFile file(kWhat, kSize);
    std::array<uint8_t, kSize> contents;
    contents.fill(0x11);
    std::string error;
    EXPECT_FALSE(file.attach(path("ram.bin"), contents, 0x00, log, &error));
    EXPECT_EQ(error, "clock RAM file '" + path("ram.bin") + "' has 3 bytes; a clock RAM file holds exactly 56");
    EXPECT_EQ(bytes(path("ram.bin")), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(contents[0], 0x11);
    EXPECT_EQ(file.path(), "");
}

TEST_F(AtomicFileTest, FileWithoutWritePermissionIsLoadedAndNeverWritten) {
    const std::vector<uint8_t> kept(kSize, 0x42);
    write(path("ram.bin"), kept);
    ASSERT_EQ(::chmod(path("ram.bin").c_str(), 0444), 0);
    AtomicFile file(kWhat, kSize);
    std::array<uint8_t, kSize> contents{};
    std::string error;
    ASSERT_TRUE(file.attach(path("ram.bin"), contents, 0x00, log, &error)) << error;
    EXPECT_TRUE(file.read_only());
    EXPECT_EQ(contents[7], 0x42);
    contents[7] = 0x00;
    EXPECT_TRUE(file.save(contents, &error));
    EXPECT_EQ(bytes(path("ram.bin")), kept);
    EXPECT_EQ(logged, std::vector<std::string>{"contents from clock RAM file " + path("ram.bin") +
                                               " (read-only: never written)"});
}

TEST_F(AtomicFileTest, WhatACrashedSaveLeftIsRemovedWhenTheFileIsAttached) {
    write(path("ram.bin"), std::vector<uint8_t>(kSize, 0x01));
    write(path("ram.bin.tmp-Ab12Z9"), {9});       // a save's temporary file
    write(path("ram.bin.tmp-notes.txt"), {9});    // not one of ours
    AtomicFile file(kWhat, kSize);
    std::array<uint8_t, kSize> contents{};
    std::string error;
    ASSERT_TRUE(file.attach(path("ram.bin"), contents, 0x00, log, &error)) << error;
    EXPECT_FALSE(std::filesystem::exists(path("ram.bin.tmp-Ab12Z9")));
    EXPECT_TRUE(std::filesystem::exists(path("ram.bin.tmp-notes.txt")));
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0], "removed " + path("ram.bin.tmp-Ab12Z9") + ", left by an interrupted save");
    EXPECT_EQ(contents[0], 0x01);
}

}  // namespace
