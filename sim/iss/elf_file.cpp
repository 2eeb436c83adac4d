#include "iss/elf_file.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace tesmar::sim {

namespace {

constexpr uint16_t kEtExec = 2;
constexpr uint16_t kEmMips = 8;
constexpr uint32_t kPtLoad = 1;
constexpr uint32_t kShtSymtab = 2;

uint16_t u16(const std::vector<uint8_t> &b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
uint32_t u32(const std::vector<uint8_t> &b, size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

}  // namespace

bool ElfFile::looks_like_elf(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    char magic[4] = {};
    return f.read(magic, 4) && std::memcmp(magic, "\x7F" "ELF", 4) == 0;
}

bool ElfFile::load(const std::string &path, std::string *error) {
    auto fail = [&](const std::string &why) {
        if (error) *error = path + ": " + why;
        return false;
    };
    std::ifstream f(path, std::ios::binary);
    if (!f) return fail("cannot open the chip image");
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Every offset read below is checked against the file's size first.
    auto fits = [&](uint64_t at, uint64_t size) { return at <= b.size() && size <= b.size() - at; };
    if (!fits(0, 52) || std::memcmp(b.data(), "\x7F" "ELF", 4) != 0) return fail("not an ELF file");
    if (b[4] != 1 || b[5] != 1) return fail("not a 32-bit little-endian ELF file");
    if (u16(b, 16) != kEtExec || u16(b, 18) != kEmMips) return fail("not a MIPS executable");
    path_ = path;
    entry_ = u32(b, 24);
    chunks_.clear();
    symbols_.clear();
    by_address_.clear();
    functions_.clear();

    const uint32_t phoff = u32(b, 28), shoff = u32(b, 32);
    const uint16_t phentsize = u16(b, 42), phnum = u16(b, 44), shentsize = u16(b, 46), shnum = u16(b, 48);
    if (phnum == 0) return fail("no program segments");
    if (phentsize < 32 || !fits(phoff, uint64_t{phentsize} * phnum)) return fail("truncated program headers");
    for (unsigned i = 0; i < phnum; ++i) {
        size_t h = phoff + size_t{i} * phentsize;
        if (u32(b, h) != kPtLoad) continue;
        uint32_t offset = u32(b, h + 4), paddr = u32(b, h + 12), filesz = u32(b, h + 16);
        if (filesz == 0) continue;
        if (!fits(offset, filesz)) return fail("segment outside the file");
        // KSEG0 and KSEG1 fold to physical addresses; anything else stays as
        // it is (and lies outside the chip's memories).
        const bool kseg01 = paddr >= 0x80000000u && paddr < 0xC0000000u;
        const uint32_t physical = kseg01 ? physical_address(paddr) : paddr;
        chunks_.push_back(Chunk{physical, std::vector<uint8_t>(b.begin() + offset, b.begin() + offset + filesz)});
    }

    if (shoff && shentsize >= 40 && fits(shoff, uint64_t{shentsize} * shnum)) {
        for (unsigned i = 0; i < shnum; ++i) {
            size_t h = shoff + size_t{i} * shentsize;
            if (u32(b, h + 4) != kShtSymtab) continue;
            uint32_t off = u32(b, h + 16), size = u32(b, h + 20), link = u32(b, h + 24), entsize = u32(b, h + 36);
            if (link >= shnum || entsize < 16 || !fits(off, size)) return fail("damaged symbol table");
            size_t sh = shoff + size_t{link} * shentsize;
            uint32_t str_off = u32(b, sh + 16), str_size = u32(b, sh + 20);
            if (!fits(str_off, str_size)) return fail("damaged symbol names");
            for (uint32_t at = off; at + entsize <= off + size; at += entsize) {
                uint32_t name = u32(b, at), value = u32(b, at + 4), sz = u32(b, at + 8);
                uint8_t info = b[at + 12];
                uint16_t shndx = u16(b, at + 14);
                if (name == 0 || name >= str_size || shndx == 0) continue;
                const char *p = reinterpret_cast<const char *>(b.data() + str_off + name);
                size_t len = strnlen(p, str_size - name);
                std::string n(p, len);
                int type = info & 0xF;   // 1 object, 2 function, 0 untyped (linker symbols)
                if (type > 2) continue;
                bool global = (info >> 4) != 0;
                if (global || !symbols_.count(n)) symbols_[n] = Symbol{value, sz};
                if ((type == 1 || type == 2) && sz) by_address_[value] = {n, sz};
                if (type == 2) {
                    functions_.emplace(source_name(n), Symbol{value, sz});
                }
            }
        }
    }
    return true;
}

const ElfFile::Symbol *ElfFile::symbol(const std::string &name) const {
    auto it = symbols_.find(name);
    return it == symbols_.end() ? nullptr : &it->second;
}

const ElfFile::Symbol *ElfFile::function(const std::string &name) const {
    auto it = functions_.find(name);
    return it != functions_.end() ? &it->second : symbol(name);
}

std::string ElfFile::symbol_at(uint32_t address) const {
    auto it = by_address_.upper_bound(address);
    if (it == by_address_.begin()) return "";
    --it;
    return address - it->first < it->second.second ? it->second.first : "";
}

std::string source_name(const std::string &symbol) {
    int status = 0;
    char *d = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
    std::string name = status == 0 && d ? d : symbol;
    std::free(d);
    // The parameter list's parenthesis, not that of "(anonymous namespace)".
    static const std::string kAnonymous = "(anonymous namespace)";
    size_t paren = name.find('(');
    while (paren != std::string::npos && name.compare(paren, kAnonymous.size(), kAnonymous) == 0)
        paren = name.find('(', paren + kAnonymous.size());
    if (paren != std::string::npos) name.resize(paren);
    return name;
}

}  // namespace tesmar::sim
