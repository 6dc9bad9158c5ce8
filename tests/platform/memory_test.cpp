#include "platform/memory.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

// Preparing a block is only a hint to the system: whatever the block already
// holds, at whatever alignment and size, must stay as it was.
TEST(PrepareToFill, KeepsWhatTheBlockHolds)
{
    struct Case {
        std::size_t bytes, offset;
    } cases[] = {
        {100, 0},            // less than a page: nothing to do
        {3 * 4096 + 5, 17},  // pages, not on a page boundary
        {(6u << 20) + 3, 1}, // room for huge pages inside, not at their boundary
        {(2u << 20), 4096},  // as large as one huge page, but not holding one whole
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> block(c.bytes + c.offset);
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<std::uint8_t>(i * 7 + 1);
        qx::platform::PrepareToFill(block.data() + c.offset, c.bytes);
        std::size_t changed = 0;
        for (std::size_t i = 0; i < block.size(); ++i)
            changed += block[i] != static_cast<std::uint8_t>(i * 7 + 1);
        EXPECT_EQ(changed, 0u) << c.bytes << " bytes at " << c.offset;
    }
    qx::platform::PrepareToFill(nullptr, 1 << 20); // no block: nothing happens
}
