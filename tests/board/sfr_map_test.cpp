// The simulated chip's register map against the one register list
// (platform/include/pic32mx340_sfr_list.h): every listed register reaches a
// model, its CLR/SET/INV companions too where the list gives it them, and
// none where it does not; and the interrupt numbering the models share with
// the kernel's port.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "board.h"
#include "chip/memory_map.h"
#include "chip/sfr_map.h"
#include "include/pic32mx340_interrupts.h"

using namespace tesmar::sim;

namespace {

class SfrMap : public ::testing::Test {
protected:
    Board board{"kernel-fixture"};
    Engine &engine = board.engine;

    void SetUp() override { board.run_for_us(100); }   // booted, models out of reset

    // Whether a read of `address` reaches a model: the bus counts a read of
    // an address no model maps.
    bool mapped(uint32_t address) {
        const uint64_t before = engine.unmodelled_accesses();
        (void)engine.bus_read(address);
        return engine.unmodelled_accesses() == before;
    }
};

TEST_F(SfrMap, EveryListedRegisterReachesAModelWithTheCompanionsTheListGives) {
    for (const sfr::Listed &r : sfr::kListed) {
        EXPECT_TRUE(mapped(r.address)) << r.name;
        for (uint32_t companion : {4u, 8u, 12u})
            EXPECT_EQ(mapped(r.address + companion), r.companions) << r.name << " +" << companion;
    }
}

TEST_F(SfrMap, CompanionsClearSetAndInvertOnlyTheBitsWritten) {
    // One register per model that keeps what is written (the port latches,
    // a timer's period, a UART's divisor, the I2C divisor).
    for (uint32_t reg : {sfr::LATB, sfr::PR1, sfr::PR2, sfr::U1BRG, sfr::U2BRG, sfr::I2C1BRG}) {
        engine.bus_write(reg, 0x0F0);
        engine.bus_write(reg + 4, 0x030);    // CLR
        engine.bus_write(reg + 8, 0x300);    // SET
        engine.bus_write(reg + 12, 0x101);   // INV
        EXPECT_EQ(engine.bus_read(reg), ((0x0F0u & ~0x030u) | 0x300u) ^ 0x101u) << std::hex << reg;
    }
}

TEST(SfrList, NamesAndAddressesAreUniqueWordsInThePeripheralRange) {
    std::set<std::string> names;
    std::set<uint32_t> words;
    for (const sfr::Listed &r : sfr::kListed) {
        EXPECT_TRUE(names.insert(r.name).second) << r.name << " listed twice";
        EXPECT_EQ(r.address % 16, 0u) << r.name;
        EXPECT_GE(r.address, memory_map::kSfrVirt) << r.name;
        EXPECT_LT(r.address, memory_map::kSfrVirt + memory_map::kSfrSize) << r.name;
        for (uint32_t w = 0; w < (r.companions ? 16u : 4u); w += 4)
            EXPECT_TRUE(words.insert(r.address + w).second) << r.name << " overlaps another register";
    }
    // The names the models and tests use are the list's.
    EXPECT_EQ(sfr::U1STA, sfr::U1MODE + 0x10);
    EXPECT_EQ(sfr::LATFCLR, sfr::LATF + 4);
}

}  // namespace

namespace {

// The flags the peripheral models raise are their vectors' sources, as the
// kernel's port switches them off.
TEST(InterruptNumbering, ModelFlagsAreTheSourcesOfTheirVectors) {
    struct Case {
        uint32_t vector;
        std::vector<int> flags;
    };
    const Case cases[] = {
        {0, {kIrqCoreTimer}},
        {4, {kIrqT1}},
        {8, {kIrqT2}},
        {24, {kIrqU1E, kIrqU1RX, kIrqU1TX}},
        {25, {kIrqI2C1B, kIrqI2C1S, kIrqI2C1M}},
        {32, {kIrqU2E, kIrqU2RX, kIrqU2TX}},
    };
    for (const Case &c : cases) {
        uint32_t first = 0, count = 0;
        pic32_vector_sources(c.vector, &first, &count);
        std::vector<int> sources;
        for (uint32_t f = first; f < first + count; ++f) sources.push_back(static_cast<int>(f));
        EXPECT_EQ(sources, c.flags) << "vector " << c.vector;
    }
}

}  // namespace
