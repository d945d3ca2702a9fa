// Insertions that run out of memory part-way must leave the index exactly as
// it was. The global allocation functions are replaced for the test binary
// so that an allocation can be made to fail on demand; sanitizer builds keep
// their own allocator and skip these tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <optional>

#include "hnsw_test_util.hpp"
#include "kez/hnsw_index.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define KEZ_FAULT_INJECTION 0
#else
#define KEZ_FAULT_INJECTION 1
#endif

#if KEZ_FAULT_INJECTION
namespace {
// Allocations left before one fails; negative means never.
thread_local long allocations_before_failure = -1;
// Larger requests fail, so a test can catch an allocation out of all proportion.
thread_local std::size_t largest_allowed_allocation = SIZE_MAX;

void* allocate(std::size_t size, std::size_t alignment) {
    if (allocations_before_failure >= 0 && allocations_before_failure-- == 0) throw std::bad_alloc();
    if (size > largest_allowed_allocation) throw std::bad_alloc();
    if (size == 0) size = 1;
    void* p = alignment <= alignof(std::max_align_t)
                  ? std::malloc(size)
                  : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
}  // namespace

void* operator new(std::size_t size) { return allocate(size, 0); }
void* operator new[](std::size_t size) { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) {
    return allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
    return allocate(size, static_cast<std::size_t>(a));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size, 0);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size, 0);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#endif

namespace {

using hnsw_test::view;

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
