#include "root_thread.h"

#include <cstring>

#ifdef TESMAR_HAVE_ISS
#include "iss/elf_file.h"
#include "iss/iss_cpu.h"
#endif

namespace tesmar::cli {

namespace {

// ConfigTable has C linkage and starts with the start routine's address.
constexpr const char *kConfigTable = "ConfigTable";

#ifdef TESMAR_HAVE_ISS
// The first word of ConfigTable as the image loads it: before the start-up
// has run, chip RAM does not hold it yet, so it comes from the initial
// values in flash (the start-up copies _data_load.. to _data_start..).
bool initial_word(const sim::ElfFile &elf, uint32_t address, uint32_t *word) {
    uint32_t load = sim::physical_address(address);
    const sim::ElfFile::Symbol *data = elf.symbol("_data_start"), *data_load = elf.symbol("_data_load");
    if (data && data_load && address >= data->value) load = sim::physical_address(data_load->value + (address - data->value));
    for (const sim::ElfFile::Chunk &c : elf.chunks())
        if (load >= c.physical && load - c.physical + 4 <= c.bytes.size()) {
            std::memcpy(word, c.bytes.data() + (load - c.physical), 4);   // little-endian, as the host
            return true;
        }
    return false;
}
#endif

}  // namespace

std::string root_thread_entry(sim::Board &board) {
#ifdef TESMAR_HAVE_ISS
    if (sim::IssCpu *cpu = board.iss()) {
        const sim::ElfFile &elf = cpu->elf();
        const sim::ElfFile::Symbol *table = elf.symbol(kConfigTable);
        uint32_t entry = 0;
        if (!table || !initial_word(elf, table->value, &entry) || entry == 0) return {};
        std::string symbol = elf.symbol_at(entry);
        return symbol.empty() ? std::string() : sim::source_name(symbol);
    }
#endif
    void *table = board.symbol(kConfigTable);
    if (!table) return {};
    void *entry = nullptr;
    std::memcpy(&entry, table, sizeof entry);
    if (!entry) return {};
    std::string name = sim::Image::symbol_name(entry);
    return name.rfind("0x", 0) == 0 ? std::string() : name;   // an address: no name for it
}

}  // namespace tesmar::cli
