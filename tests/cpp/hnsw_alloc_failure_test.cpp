// Insertions that run out of memory part-way must leave the index exactly as
// it was. An allocation is made to fail on demand through the replaced
// global allocator of fault_injecting_allocator.hpp; sanitizer builds keep
// their own allocator and skip these tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <new>
#include <optional>

#include "fault_injecting_allocator.hpp"
#include "hnsw_test_util.hpp"
#include "kez/hnsw_index.hpp"

namespace {

using hnsw_test::view;
using kez::test::allocations_before_failure;
using kez::test::largest_allowed_allocation;

std::string snapshot(const kez::HnswIndex& index, const hnsw_test::TempDir& dir) {
    const auto path = dir / "snapshot.hnsw";
    EXPECT_TRUE(index.save(path.string()));
    return hnsw_test::read_file(path);
}

// Fails the n-th allocation of `add` for n = 0, 1, ... until it succeeds; each
// failure must leave the very bytes of the index (and its level generator)
// unchanged. Returns how many failures were injected.
int add_under_failures(kez::HnswIndex& index, std::uint64_t id, const std::vector<float>& vector,
                       const hnsw_test::TempDir& dir) {
#if KEZ_FAULT_INJECTION
    for (int failing = 0;; ++failing) {
        const std::string before = snapshot(index, dir);
        const std::uint64_t size = index.size();
        const bool held = index.contains(id);
        bool threw = false;
        allocations_before_failure = failing;
        try {
            EXPECT_TRUE(index.add(id, view(vector)));
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        allocations_before_failure = -1;
        if (!threw) return failing;
        EXPECT_EQ(snapshot(index, dir), before) << "after failing allocation " << failing;
        EXPECT_EQ(index.size(), size);
        EXPECT_EQ(index.contains(id), held);
    }
#else
    (void)dir;
    EXPECT_TRUE(index.add(id, view(vector)));
    return 0;
#endif
}

TEST(HnswAllocationFailure, FailedAddsChangeNothing) {
    if (!KEZ_FAULT_INJECTION) GTEST_SKIP() << "sanitizers keep their own allocator";
    hnsw_test::TempDir dir("alloc");
    kez::HnswConfig config;
    config.dimension = 8;
    config.m = 4;
    config.ef_construction = 16;
    config.allow_replace = true;
    kez::HnswIndex faulty(config);
    kez::HnswIndex clean(config);
    const auto points = hnsw_test::uniform(150, 8, 3);

    int injected = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const std::uint64_t id = i % 10 == 9 ? i / 2 : i;  // every tenth add replaces an id
        injected += add_under_failures(faulty, id, points[i], dir);
        ASSERT_TRUE(clean.add(id, view(points[i])));
    }
    EXPECT_GT(injected, 150);
    // Same graph as an index that never failed: no level was drawn twice.
    EXPECT_EQ(snapshot(faulty, dir), snapshot(clean, dir));
}

TEST(HnswAllocationFailure, EmptyFileOfHugeDimensionLoadsWithoutAllocatingForIt) {
    // A header-only file is consistent whatever dimension it names; nothing
    // proportional to that dimension may be allocated before a record asks.
#if KEZ_FAULT_INJECTION
    hnsw_test::TempDir dir("huge_dim");
    kez::HnswConfig config;
    config.dimension = std::numeric_limits<std::uint32_t>::max();
    const auto path = dir / "empty.hnsw";
    ASSERT_TRUE(kez::HnswIndex(config).save(path.string()));

    largest_allowed_allocation = std::size_t{64} << 20;
    bool threw = false;
    std::optional<kez::Result<kez::HnswIndex>> loaded;
    try {
        loaded.emplace(kez::HnswIndex::load(path.string()));
    } catch (const std::bad_alloc&) {
        threw = true;
    }
    largest_allowed_allocation = SIZE_MAX;
    ASSERT_FALSE(threw) << "loading an empty index allocated room for a vector";
    ASSERT_TRUE(*loaded) << (*loaded).error().message;
    EXPECT_EQ((*loaded)->dimension(), config.dimension);
    EXPECT_EQ((*loaded)->size(), 0u);
#else
    GTEST_SKIP() << "sanitizers keep their own allocator";
#endif
}

}  // namespace
