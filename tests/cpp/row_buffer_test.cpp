/*
 * Checks that RowBuffer keeps the floats appended to it across many regrowths and places large
 * storage on a 2 MiB boundary. It also checks that truncate shortens the buffer and that a
 * moved-from buffer is empty, has a null data pointer and still accepts appends.
 */
#include "kez/row_buffer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <numeric>
#include <utility>
#include <vector>

TEST(RowBuffer, GrowsKeepingItsContents) {
    kez::RowBuffer buffer;
    EXPECT_EQ(buffer.size(), 0u);
    std::vector<float> values(700);
    std::iota(values.begin(), values.end(), 0.0f);
    // 700 floats at a time, one byte off alignment, through many doublings:
    // past the size from which huge pages are asked for (32 MiB).
    std::vector<unsigned char> unaligned(values.size() * sizeof(float) + 1);
    std::memcpy(unaligned.data() + 1, values.data(), values.size() * sizeof(float));
    // 40 MiB holds 10485760 floats, which gives 14979 rounds of 700.
    const std::size_t rounds = (std::size_t{40} << 20) / sizeof(float) / values.size();
    for (std::size_t r = 0; r < rounds; ++r) buffer.append(unaligned.data() + 1, values.size());
    ASSERT_EQ(buffer.size(), rounds * values.size());
    // Checking every 997th row touches rows spread over the whole buffer without reading all of
    // them.
    for (std::size_t r = 0; r < rounds; r += 997) {
        ASSERT_EQ(buffer.data()[r * 700 + 699], 699.0f);
        ASSERT_EQ(buffer.data()[r * 700 + 1], 1.0f);
    }
    // This is checked after the buffer has grown past 32 MiB.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data()) % (std::uintptr_t{2} << 20), 0u);

    buffer.truncate(5);
    EXPECT_EQ(buffer.size(), 5u);
    // The append after truncate writes at index 5, just past the kept floats.
    buffer.append(values.data() + 100, 1);
    EXPECT_EQ(buffer.data()[5], 100.0f);

    kez::RowBuffer moved = std::move(buffer);
    EXPECT_EQ(moved.size(), 6u);
    EXPECT_EQ(buffer.size(), 0u);  // NOLINT(bugprone-use-after-move): moved-from is empty
    EXPECT_EQ(buffer.data(), nullptr);
    buffer.append(values.data(), 2);  // and usable
    EXPECT_EQ(buffer.data()[1], 1.0f);
}
