// A handle keeps every state it has had, since a call may still be inside one
// that was replaced. What such a state keeps must therefore be small: two
// handles that take turns opening one directory would otherwise grow the
// process by kilobytes at every opening, for as long as they live.

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>

#include "database_fixture.hpp"
#include "kez/vector_database.hpp"

namespace fs = std::filesystem;
using namespace kez;
using namespace kez::testing;

namespace {

// Resident memory of this process, with the free pages given back first so
// that only memory still held counts.
std::int64_t trimmed_resident_bytes() {
    ::malloc_trim(0);
    std::ifstream statm("/proc/self/statm");
    std::int64_t size = 0;
    std::int64_t resident = 0;
    statm >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

}  // namespace

TEST(DatabaseReplacedState, HandlesTakingTurnsKeepLessThanAKilobytePerOpening) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators hold freed memory back";
#endif
    constexpr int OPENINGS = 5'000;
    TempDir dir;
    // A path of a few components, as a user's is: each one costs a path's
    // memory to whatever holds a copy of it.
    const fs::path root = dir / "journal" / "vectors" / "db";
    VectorDatabase first = ready_database(small_config(root));
    // Parts with memory of their own, made and freed at every opening.
    for (int i = 1; i <= 50; ++i) add_or_fail(first, vector_of(4, static_cast<float>(i)));
    ASSERT_TRUE(first.sync());
    VectorDatabase second(small_config(root));
    VectorDatabase* const turns[] = {&second, &first};
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(turns[i % 2]->init());  // the allocator settles

    const std::int64_t before = trimmed_resident_bytes();
    for (int i = 0; i < OPENINGS; ++i) {
        auto ready = turns[i % 2]->init();
        ASSERT_TRUE(ready) << i << ": " << ready.error().message;
    }
    const std::int64_t kept_per_opening = (trimmed_resident_bytes() - before) / OPENINGS;
    RecordProperty("bytes_kept_per_opening", static_cast<int>(kept_per_opening));
    EXPECT_LT(kept_per_opening, 1024);

    // Each opening closed the other handle and saw everything; the last one
    // was the first handle's.
    EXPECT_TRUE(first.is_ready());
    EXPECT_FALSE(second.is_ready());
    EXPECT_EQ(first.size(), 50u);
}
