// A firmware image for the chip: a 32-bit little-endian MIPS ELF executable,
// as `make target` links it. Gives the bytes to program into each memory
// region (by physical address, as a programmer writes them) and the symbols.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tesmar::sim {

class ElfFile {
public:
    struct Chunk {
        uint32_t physical;          // load address, KSEG0/KSEG1 folded to physical
        std::vector<uint8_t> bytes;
    };
    struct Symbol {
        uint32_t value = 0;
        uint32_t size = 0;
    };

    // Reads and checks the file; false with a reason on anything that is not
    // a complete little-endian MIPS32 executable.
    bool load(const std::string &path, std::string *error);
    // Whether `path` starts like an ELF file (cheap check, no parsing).
    static bool looks_like_elf(const std::string &path);

    const std::string &path() const { return path_; }
    uint32_t entry() const { return entry_; }
    const std::vector<Chunk> &chunks() const { return chunks_; }
    const Symbol *symbol(const std::string &name) const;
    // A function by its name as written in the source ("Main" for a C++
    // function whose symbol is _Z4Mainv), or by its symbol.
    const Symbol *function(const std::string &name) const;
    // The function or object that contains `address` ("" when none).
    std::string symbol_at(uint32_t address) const;

private:
    std::string path_;
    uint32_t entry_ = 0;
    std::vector<Chunk> chunks_;
    std::map<std::string, Symbol> symbols_;
    std::map<uint32_t, std::pair<std::string, uint32_t>> by_address_;   // value -> name, size
    std::map<std::string, Symbol> functions_;                           // plain name -> function
};

// Physical address of a MIPS virtual address in KSEG0/KSEG1 (or already physical).
constexpr uint32_t physical_address(uint32_t virt) { return virt & 0x1FFFFFFFu; }

// A symbol's name as written in the source: demangled, without its
// parameter list ("Main" for _Z4Mainv); a C name as it is.
std::string source_name(const std::string &symbol);

}  // namespace tesmar::sim
