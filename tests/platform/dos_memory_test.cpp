// The budgeted DOS data area: allocations count down the configured size, fail past it, and
// freeing gives exactly the block's bytes back.
#include "dos.h"
#include "machine_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Checks the DOS heap's byte accounting by reading dos_coreleft() after allocations and frees. The
// allocator's state outlives a Machine, so the fixture resets it on both sides of a test; the
// budget comes from data_area_bytes of the machine built next. The last test builds no machine and
// takes the budget from the environment, in a child process that reports through its exit code.
struct DosMemory : ::testing::Test {
    void SetUp() override { dos_memory_reset(); }
    void TearDown() override { dos_memory_reset(); }
    static pc::MachineConfig with_budget(std::uint32_t bytes) {
        pc::MachineConfig c = pctest::virtual_config();
        c.data_area_bytes = bytes;
        return c;
    }
};

TEST_F(DosMemory, AllocationsCountDownTheBudgetExactlyAndFailPastIt) {
    pc::Machine m(with_budget(1000));
    EXPECT_EQ(dos_coreleft(), 1000u);
    void* a = dos_malloc(600);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(dos_coreleft(), 400u);
    // One byte more than the 400 left: the limit is exact, with no rounding either way.
    EXPECT_EQ(dos_malloc(401), nullptr);
    EXPECT_EQ(dos_coreleft(), 400u); // a refused request costs nothing
    void* b = dos_malloc(400);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(dos_coreleft(), 0u);
    EXPECT_EQ(dos_malloc(1), nullptr);
    std::memset(a, 0xAA, 600); // the blocks are really that large
    std::memset(b, 0x55, 400);
    dos_free(a);
    EXPECT_EQ(dos_coreleft(), 600u);
    void* c = dos_malloc(600);
    ASSERT_NE(c, nullptr);
    dos_free(b);
    dos_free(c);
    dos_free(nullptr);
    EXPECT_EQ(dos_coreleft(), 1000u);
}

TEST_F(DosMemory, ManyBlocksOfMixedSizesGiveEverythingBack) {
    pc::Machine m(with_budget(64000));
    std::vector<void*> blocks;
    std::uint32_t expected = 64000;
    // The 0-byte request must also return a real pointer, yet take nothing off the budget.
    for (std::size_t size : {1u, 7u, 24000u, 128u, 1536u, 0u, 333u}) {
        void* p = dos_malloc(size);
        ASSERT_NE(p, nullptr) << size;
        // After blocks of 1 and 7 bytes, tightly packed storage would be misaligned; any padding
        // must stay out of the count.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(std::max_align_t), 0u);
        expected -= static_cast<std::uint32_t>(size);
        EXPECT_EQ(dos_coreleft(), expected);
        blocks.push_back(p);
    }
    // The test comes before the decrement, so the unsigned index reaches 0 without wrapping.
    for (std::size_t i = blocks.size(); i-- > 0;) dos_free(blocks[i]);
    EXPECT_EQ(dos_coreleft(), 64000u);
}

using DosMemoryDeathTest = DosMemory;

TEST_F(DosMemoryDeathTest, WithoutAMachineTheConfiguredBudgetApplies) {
    // In a child, so that the environment setting is read there.
    EXPECT_EXIT(
        {
            ::setenv("VQ_DATA", "5000", 1);
            if (pc::Machine::current_or_null() != nullptr) std::_Exit(10);
            if (dos_coreleft() != 5000u) std::_Exit(11);
            if (dos_malloc(5001) != nullptr) std::_Exit(12);
            void* p = dos_malloc(5000);
            if (p == nullptr || dos_coreleft() != 0u) std::_Exit(13);
            dos_free(p);
            std::_Exit(dos_coreleft() == 5000u ? 0 : 14);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
