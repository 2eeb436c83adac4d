// SHA-256 (FIPS 180-4), for naming the image a recording was made with:
// the digest of its ELF file or host image file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tesmar::sim {

class Sha256 {
public:
    Sha256();
    void add(const void *data, size_t size);
    std::array<uint8_t, 32> finish();

    // The digest of `bytes` in lower-case hex (64 digits).
    static std::string hex_of(const std::string &bytes);
    // The digest of a file's contents in lower-case hex; "" with *error set
    // when the file cannot be read.
    static std::string hex_of_file(const std::string &path, std::string *error);

private:
    void block(const uint8_t *p);
    uint32_t h_[8];
    uint8_t buffer_[64];
    size_t buffered_ = 0;
    uint64_t length_ = 0;
};

}  // namespace tesmar::sim
