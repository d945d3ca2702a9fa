/*
 * Builds a four-dimensional index with two axis vectors and checks a two-hit search returns both,
 * the query's own id first.
 */
#include <gtest/gtest.h>

#include "kez/hnsw_index.hpp"

TEST(HnswSmoke, AddsAndFinds) {
    kez::HnswIndex index(kez::HnswConfig{.dimension = 4, .max_elements = 100});
    const float a[4] = {1, 0, 0, 0};
    const float b[4] = {0, 1, 0, 0};
    ASSERT_TRUE(index.add(1, {a, 4}));
    ASSERT_TRUE(index.add(2, {b, 4}));
    const auto hits = index.search({a, 4}, 2);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].id, 1u);
}
