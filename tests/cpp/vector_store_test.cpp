/*
 * Tests VectorStore, which keeps fixed-length float vectors in slots of a memory-mapped file named
 * vectors.bin in the configured directory, behind a 64-byte header. The tests read the file's
 * bytes back with header_field and slot_in_file to pin the layout: the header at offset 0, and
 * slot s at 64 + s·dimension·4. They cover growth by doubling, reuse of freed slots, compaction
 * checked against a step-by-step reference, and rebuilding the id-to-slot map with restore_slots
 * after reopening. They also cover refusal of corrupt headers, read-only files, and failed growth
 * or creation, which some tests provoke in forked children under file-size limits or on a tiny
 * tmpfs.
 */
#include "kez/vector_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include "storage/slot_compaction.hpp"
#include "storage_test_support.hpp"

namespace fs = std::filesystem;
using kez::ErrorCode;
using kez::Vector;
using kez::VectorStore;
using kez::VectorStoreConfig;
using kez::VectorView;
using kez::test::read_file;
using kez::test::TempDir;

namespace {

constexpr std::uint32_t DIM = 4;

// The store is created in the TempDir, with 8 slots of DIM floats unless a test asks for other
// values.
VectorStoreConfig config_for(const TempDir& dir, std::uint64_t capacity = 8, std::uint32_t dimension = DIM) {
    return VectorStoreConfig{dir.path(), dimension, capacity, false};
}

// A vector whose every value identifies it.
Vector filled(float value, std::uint32_t dimension = DIM) {
    // Values go value, value+0.25, value+0.5, and so on, so vectors filled from different whole
    // numbers never share bytes.
    Vector v(dimension);
    for (std::uint32_t i = 0; i < dimension; ++i) v.data[i] = value + 0.25f * static_cast<float>(i);
    return v;
}

std::vector<float> floats(std::optional<VectorView> view) {
    // An empty list stands for a missing id, so a result can be compared with a Vector's data
    // directly.
    if (!view) return {};
    return std::vector<float>(view->data, view->data + view->size);
}

template <class T>
T header_field(const std::string& file, std::size_t offset) {
    T value;
    // memcpy reads a field at any offset without needing the string's bytes to be aligned for T.
    std::memcpy(&value, file.data() + offset, sizeof(T));
    return value;
}

// The floats stored in slot `slot` of a vectors file's bytes.
std::vector<float> slot_in_file(const std::string& file, std::uint64_t slot, std::uint32_t dimension = DIM) {
    std::vector<float> values(dimension);
    // Example: with DIM 4, slot 2 starts at 64 + 2·16 = 96 and spans 16 bytes.
    std::memcpy(values.data(), file.data() + 64 + slot * dimension * 4, dimension * 4);
    return values;
}

std::string header_bytes(std::uint32_t version, std::uint32_t dimension, std::uint64_t capacity) {
    // The fields the reader checks are filled in: magic, version, dimension and capacity. The
    // count at 16 and everything else stay zero.
    std::string bytes(64, '\0');
    // Four bytes are copied, so the magic is "KEZ" followed by its terminating NUL.
    std::memcpy(bytes.data(), "KEZ", 4);
    std::memcpy(bytes.data() + 4, &version, 4);
    std::memcpy(bytes.data() + 8, &dimension, 4);
    std::memcpy(bytes.data() + 24, &capacity, 8);
    return bytes;
}

}  // namespace

TEST(VectorStore, NewFileHasTheHeaderAndZeroSlots) {
    TempDir dir;
    // 512 floats by 10,000 slots is 20,480,000 bytes of slots, and that is what memory_usage
    // reports before any vector is added.
    VectorStore store(VectorStoreConfig{dir.path(), 512, 10'000, false});
    ASSERT_TRUE(store.init());
    EXPECT_TRUE(store.writable());
    EXPECT_EQ(store.memory_usage(), 10'000u * 512 * 4);
    ASSERT_TRUE(store.sync());

    const std::string file = read_file(dir / "vectors.bin");
    ASSERT_EQ(file.size(), 64u + 10'000u * 512 * 4);
    EXPECT_EQ(file.substr(0, 4), std::string("KEZ\0", 4));
    EXPECT_EQ(header_field<std::uint32_t>(file, 4), 1u);
    EXPECT_EQ(header_field<std::uint32_t>(file, 8), 512u);
    EXPECT_EQ(header_field<std::uint32_t>(file, 12), 0u);
    EXPECT_EQ(header_field<std::uint64_t>(file, 16), 0u);
    EXPECT_EQ(header_field<std::uint64_t>(file, 24), 10'000u);
    // A new file starts with all ones in the field at offset 32.
    EXPECT_EQ(header_field<std::uint64_t>(file, 32), ~std::uint64_t{0});
    EXPECT_EQ(file.substr(40, 24), std::string(24, '\0'));
    EXPECT_TRUE(std::all_of(file.begin() + 64, file.end(), [](char c) { return c == 0; }));

    for (std::uint64_t id = 1; id <= 3; ++id) ASSERT_TRUE(store.add(id, filled(1.0f, 512)));
    // Three ids add 48 bytes to memory_usage, 16 per id, on top of the slot bytes.
    EXPECT_EQ(store.memory_usage(), 10'000u * 512 * 4 + 48);
    ASSERT_TRUE(store.sync());
    // After three adds and a sync, the field at offset 16 in the file reads 3.
    EXPECT_EQ(header_field<std::uint64_t>(read_file(dir / "vectors.bin"), 16), 3u);
}

TEST(VectorStore, GrowthDoublesCapacityAndKeepsEveryVector) {
    TempDir dir;
    // A capacity of 3 is full after three adds, so the fourth add doubles it to 6.
    VectorStore store(VectorStoreConfig{dir.path(), 512, 3, false});
    ASSERT_TRUE(store.init());
    for (std::uint64_t id = 1; id <= 4; ++id) ASSERT_TRUE(store.add(id, filled(static_cast<float>(id), 512)));
    EXPECT_EQ(store.capacity(), 6u);
    ASSERT_TRUE(store.sync());

    const std::string file = read_file(dir / "vectors.bin");
    // 64 + 2 × 3 × 2048 bytes, rounded up to whole pages.
    EXPECT_EQ(file.size(), 16384u);
    EXPECT_EQ(header_field<std::uint64_t>(file, 24), 6u);
    EXPECT_EQ(header_field<std::uint64_t>(file, 16), 4u);
    for (std::uint64_t id = 1; id <= 4; ++id) {
        EXPECT_EQ(floats(store.get(id)), filled(static_cast<float>(id), 512).data) << id;
    }
}

TEST(VectorStore, AddRefusesBadInputAndChangesNothing) {
    TempDir dir;
    VectorStore store(config_for(dir));
    ASSERT_TRUE(store.init());
    ASSERT_TRUE(store.add(1, filled(1.0f)));

    auto wrong_length = store.add(2, filled(2.0f, DIM + 1));
    ASSERT_FALSE(wrong_length);
    EXPECT_EQ(wrong_length.error().code, ErrorCode::DimensionMismatch);
    // The message gives the configured dimension first and the offered one second.
    EXPECT_EQ(wrong_length.error().message, "Expected dimension 4 but got 5");

    auto duplicate = store.add(1, filled(9.0f));
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().code, ErrorCode::DuplicateId);
    EXPECT_EQ(duplicate.error().message, "Vector ID already exists");
    // The refused duplicate leaves the first vector's values untouched.
    EXPECT_EQ(floats(store.get(1)), filled(1.0f).data);

    auto missing = store.remove(7);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ErrorCode::NotFound);
    EXPECT_EQ(missing.error().message, "Vector ID not found");
    // None of the refusals added or removed an id.
    EXPECT_EQ(store.all_ids(), std::vector<std::uint64_t>{1});
    EXPECT_FALSE(store.get(7));
}

TEST(VectorStore, FreedSlotsAreReusedLastInFirstOut) {
    TempDir dir;
    VectorStore store(config_for(dir));
    ASSERT_TRUE(store.init());
    for (std::uint64_t id = 1; id <= 3; ++id) ASSERT_TRUE(store.add(id, filled(static_cast<float>(id))));
    // Ids 1 to 3 took slots 0 to 2. Freeing slot 0 and then slot 1 puts 1 on top of the free list,
    // so 10 gets slot 1, 11 gets slot 0, and 12, with the list empty, gets the next unused slot,
    // 3.
    ASSERT_TRUE(store.remove(1));  // slot 0
    ASSERT_TRUE(store.remove(2));  // slot 1
    ASSERT_TRUE(store.add(10, filled(10.0f)));
    ASSERT_TRUE(store.add(11, filled(11.0f)));
    ASSERT_TRUE(store.add(12, filled(12.0f)));
    ASSERT_TRUE(store.sync());

    const std::string file = read_file(dir / "vectors.bin");
    EXPECT_EQ(slot_in_file(file, 1), filled(10.0f).data);  // the last freed slot goes first
    EXPECT_EQ(slot_in_file(file, 0), filled(11.0f).data);
    EXPECT_EQ(slot_in_file(file, 2), filled(3.0f).data);
    EXPECT_EQ(slot_in_file(file, 3), filled(12.0f).data);  // then the next unused slot
}

TEST(VectorStore, CompactionMovesTheHighestVectorsDown) {
    TempDir dir;
    VectorStore store(config_for(dir));
    ASSERT_TRUE(store.init());
    for (std::uint64_t id = 10; id <= 14; ++id) ASSERT_TRUE(store.add(id, filled(static_cast<float>(id))));
    ASSERT_TRUE(store.remove(11));
    ASSERT_TRUE(store.remove(13));
    // Ids 10 to 14 sit in slots 0 to 4, and removing 11 and 13 frees slots 1 and 3. Free slots are
    // filled from the highest down, each by the live vector in the highest slot above it.
    ASSERT_TRUE(store.compact());
    ASSERT_TRUE(store.sync());

    // 14 moves from slot 4 to 3 and on to 1; vacated slots keep their bytes.
    const std::string file = read_file(dir / "vectors.bin");
    EXPECT_EQ(slot_in_file(file, 0), filled(10.0f).data);
    EXPECT_EQ(slot_in_file(file, 1), filled(14.0f).data);
    EXPECT_EQ(slot_in_file(file, 2), filled(12.0f).data);
    EXPECT_EQ(slot_in_file(file, 3), filled(14.0f).data);
    EXPECT_EQ(slot_in_file(file, 4), filled(14.0f).data);
    for (std::uint64_t id : {10, 12, 14})
        EXPECT_EQ(floats(store.get(id)), filled(static_cast<float>(id)).data);

    // The free list is empty, so the next vector takes slot 3.
    ASSERT_TRUE(store.add(20, filled(20.0f)));
    ASSERT_TRUE(store.sync());
    // After compaction the live vectors fill slots 0 to 2, so slot 3 is the next unused one.
    EXPECT_EQ(slot_in_file(read_file(dir / "vectors.bin"), 3), filled(20.0f).data);
}

namespace {

// Compaction written out step by step, one full scan per free slot.
std::vector<kez::SlotMove> reference_compaction(std::vector<std::uint64_t> live,
                                                std::vector<std::uint64_t> free) {
    std::vector<kez::SlotMove> moves;
    // Free slots are handled from the highest down.
    std::sort(free.rbegin(), free.rend());
    for (const std::uint64_t c : free) {
        std::uint64_t best = 0;
        std::size_t best_entry = live.size();
        for (std::size_t entry = 0; entry < live.size(); ++entry) {
            // The live entry in the highest slot is found anew each time, because a move changes
            // which slot is highest.
            if (live[entry] > best) {
                best = live[entry];
                best_entry = entry;
            }
        }
        // A move happens only when some live slot lies above c. With no live entry, best_entry
        // stays at live.size() and nothing moves.
        if (best_entry < live.size() && c < best) {
            moves.push_back({best_entry, best, c});
            // The moved entry now lives at c, which the next scan sees.
            live[best_entry] = c;
        }
    }
    return moves;
}

}  // namespace

TEST(SlotCompaction, PlansTheSameMovesAsTheStepByStepScan) {
    // A fixed seed makes every round the same on each run, so a failing round number can be rerun.
    std::mt19937_64 random(7);
    for (int round = 0; round < 2000; ++round) {
        const std::uint64_t slots = random() % 40;
        std::vector<std::uint64_t> order(slots);
        // Shuffling 0..slots-1 and cutting it in two gives disjoint free and live sets that cover
        // every slot.
        for (std::uint64_t s = 0; s < slots; ++s) order[s] = s;
        std::shuffle(order.begin(), order.end(), random);
        // free_count ranges from 0 to slots, so rounds with nothing free and with nothing live
        // both occur.
        const std::uint64_t free_count = slots == 0 ? 0 : random() % (slots + 1);
        std::vector<std::uint64_t> free(order.begin(), order.begin() + free_count);
        std::vector<std::uint64_t> live(order.begin() + free_count, order.end());

        const auto expected = reference_compaction(live, free);
        const auto planned = kez::plan_compaction(live, free);
        ASSERT_EQ(planned.size(), expected.size()) << "round " << round;
        for (std::size_t i = 0; i < planned.size(); ++i) {
            EXPECT_EQ(planned[i].entry, expected[i].entry);
            EXPECT_EQ(planned[i].from, expected[i].from);
            EXPECT_EQ(planned[i].to, expected[i].to);
        }
        // And the live vectors end up packed at the bottom.
        for (const auto& move : planned) live[move.entry] = move.to;
        std::sort(live.begin(), live.end());
        // After the moves, the live slots must be exactly 0..n-1, with no gap and no duplicate.
        for (std::size_t i = 0; i < live.size(); ++i) ASSERT_EQ(live[i], i);
    }
}

TEST(VectorStore, RejectsCorruptFilesWithTheirMessage) {
    struct Case {
        const char* name;
        std::string bytes;
        ErrorCode code;
        const char* message;
    };
    // 8 slots × 4 floats × 4 bytes = 128 bytes, matching the capacity of 8 in most headers below.
    const std::string slots(8 * DIM * 4, '\0');
    std::string bad_magic = header_bytes(1, DIM, 8) + slots;
    // Index 2 is the Z of the magic.
    bad_magic[2] = 'X';
    const Case cases[] = {
        {"empty", "", ErrorCode::IoError, "Vectors file too small"},
        {"short header", header_bytes(1, DIM, 8).substr(0, 63), ErrorCode::IoError, "Vectors file too small"},
        {"bad magic", bad_magic, ErrorCode::IoError, "Invalid vectors file magic"},
        {"bad version", header_bytes(2, DIM, 8) + slots, ErrorCode::IoError,
         "Unsupported vectors file version"},
        {"other dimension", header_bytes(1, 384, 8) + slots, ErrorCode::DimensionMismatch,
         "Dimension mismatch: file has 384 but config has 4"},
        {"capacity past the end", header_bytes(1, DIM, 9) + slots, ErrorCode::IoError,
         "Vectors file too small"},
        // 2^60 slots of 16 bytes: the byte count wraps around 64 bits.
        {"capacity overflowing", header_bytes(1, DIM, std::uint64_t{1} << 60) + slots, ErrorCode::IoError,
         "Vectors file too small"},
        {"capacity all ones", header_bytes(1, DIM, ~std::uint64_t{0}) + slots, ErrorCode::IoError,
         "Vectors file too small"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        kez::test::write_file(dir / "vectors.bin", c.bytes);
        VectorStore store(config_for(dir));
        auto opened = store.init();
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().code, c.code);
        EXPECT_EQ(opened.error().message, c.message);
        // A refused file is never written to.
        EXPECT_FALSE(store.writable());
        EXPECT_FALSE(store.add(1, filled(1.0f)));
        // A refused store reports capacity 0.
        EXPECT_EQ(store.capacity(), 0u);
        // The file's bytes are exactly as written before init.
        EXPECT_EQ(read_file(dir / "vectors.bin"), c.bytes);
    }
}

TEST(VectorStore, ReopenedFileTakesNewVectorsOnceSlotsAreRestored) {
    TempDir dir;
    {
        VectorStore store(config_for(dir, 2));
        ASSERT_TRUE(store.init());
        // Three adds into 2 slots grow the file to 4 slots before the store closes.
        for (std::uint64_t id = 1; id <= 3; ++id) ASSERT_TRUE(store.add(id, filled(static_cast<float>(id))));
    }
    VectorStore store(config_for(dir, 2));
    ASSERT_TRUE(store.init());
    EXPECT_TRUE(store.writable());
    EXPECT_EQ(store.capacity(), 4u);  // read back from the header
    // Reopening knows the capacity but no ids: the store serves no vector until restore_slots maps
    // them.
    EXPECT_TRUE(store.all_ids().empty());
    EXPECT_FALSE(store.get(1));

    // The owner knows what lives where: here ids 1 to 3 in insertion order.
    const std::vector<std::uint64_t> ids = {1, 2, 3};
    const Vector v1 = filled(1.0f), v2 = filled(2.0f), v3 = filled(3.0f);
    const std::vector<VectorView> views = {v1, v2, v3};
    const auto before = kez::test::read_file(dir / "vectors.bin");
    // restore_slots gives ids[i] slot i with the bytes of views[i].
    ASSERT_TRUE(store.restore_slots(ids, views));
    ASSERT_TRUE(store.sync());
    EXPECT_EQ(kez::test::read_file(dir / "vectors.bin"), before);  // bytes already matched
    for (std::uint64_t id = 1; id <= 3; ++id)
        EXPECT_EQ(floats(store.get(id)), filled(static_cast<float>(id)).data);

    ASSERT_TRUE(store.add(4, filled(4.0f)));  // slot 3
    ASSERT_TRUE(store.add(5, filled(5.0f)));  // grows to 8 slots
    EXPECT_EQ(store.capacity(), 8u);
    for (std::uint64_t id = 1; id <= 5; ++id)
        EXPECT_EQ(floats(store.get(id)), filled(static_cast<float>(id)).data);
    ASSERT_TRUE(store.sync());
    const std::string file = read_file(dir / "vectors.bin");
    EXPECT_EQ(header_field<std::uint64_t>(file, 16), 5u);
    EXPECT_EQ(header_field<std::uint64_t>(file, 24), 8u);
    EXPECT_EQ(slot_in_file(file, 3), filled(4.0f).data);
    EXPECT_EQ(slot_in_file(file, 4), filled(5.0f).data);
}

TEST(VectorStore, RestoreRewritesDifferingSlotsGrowsAndHandsOutSlotsInOrder) {
    TempDir dir;
    VectorStore store(config_for(dir, 2));
    ASSERT_TRUE(store.init());
    ASSERT_TRUE(store.add(1, filled(1.0f)));
    ASSERT_TRUE(store.add(2, filled(2.0f)));
    ASSERT_TRUE(store.remove(1));  // slot 0 on the free list, forgotten by the restore

    // Three entries exceed capacity 2, so the restore grows the file to 4 slots.
    const std::vector<std::uint64_t> ids = {7, 8, 9};
    const Vector v7 = filled(7.0f), v9 = filled(9.0f);
    // Slot 1 is given its current bytes straight from the mapping.
    const std::vector<VectorView> views = {v7, *store.get(2), v9};
    ASSERT_TRUE(store.restore_slots(ids, views));
    EXPECT_EQ(store.capacity(), 4u);
    // Id 2 is not among the restored ids, so it is gone; the restore replaces the whole id map.
    EXPECT_FALSE(store.contains(2));
    EXPECT_EQ(floats(store.get(7)), filled(7.0f).data);
    // Id 8 took slot 1 with the bytes that id 2 held there.
    EXPECT_EQ(floats(store.get(8)), filled(2.0f).data);
    EXPECT_EQ(floats(store.get(9)), filled(9.0f).data);

    // Slot 0 now holds id 7, so the free list is empty and 10 and 11 take the next unused slots, 3
    // and 4.
    ASSERT_TRUE(store.add(10, filled(10.0f)));
    ASSERT_TRUE(store.add(11, filled(11.0f)));
    ASSERT_TRUE(store.sync());
    const std::string file = read_file(dir / "vectors.bin");
    // Three restored ids plus two adds give 5.
    EXPECT_EQ(header_field<std::uint64_t>(file, 16), 5u);
    EXPECT_EQ(slot_in_file(file, 0), filled(7.0f).data);
    EXPECT_EQ(slot_in_file(file, 3), filled(10.0f).data);
    EXPECT_EQ(slot_in_file(file, 4), filled(11.0f).data);
}

TEST(VectorStore, RestoreFromViewsIntoItsOwnMappingReadsThemBeforeWriting) {
    TempDir dir;
    VectorStore store(config_for(dir, 3));
    ASSERT_TRUE(store.init());
    for (std::uint64_t id = 1; id <= 3; ++id) ASSERT_TRUE(store.add(id, filled(static_cast<float>(id))));
    // Reverse the slots and add one more, which makes the file grow.
    const std::vector<std::uint64_t> ids = {3, 2, 1, 4};
    const Vector v4 = filled(4.0f);
    // Every view but the last points into the store's own mapping. Slot 0 gets what slot 2 held
    // and slot 2 gets what slot 0 held, and the fourth id forces growth that can move the mapping.
    // The values come out right only if every view is read before anything is written.
    const std::vector<VectorView> views = {*store.get(3), *store.get(2), *store.get(1), v4};
    ASSERT_TRUE(store.restore_slots(ids, views));
    for (std::uint64_t id = 1; id <= 4; ++id)
        EXPECT_EQ(floats(store.get(id)), filled(static_cast<float>(id)).data);
}

TEST(VectorStore, RestoreRefusesBadInputAndChangesNothing) {
    TempDir dir;
    VectorStore store(config_for(dir));
    ASSERT_TRUE(store.init());
    ASSERT_TRUE(store.add(1, filled(1.0f)));
    const Vector good = filled(5.0f), short_one = filled(6.0f, DIM - 1);

    const std::vector<std::uint64_t> two_ids = {5, 6};
    const std::vector<VectorView> one_view = {good};
    // Two ids with one view is refused as InvalidArgument before any id is looked at.
    auto mismatched = store.restore_slots(two_ids, one_view);
    ASSERT_FALSE(mismatched);
    EXPECT_EQ(mismatched.error().code, ErrorCode::InvalidArgument);

    const std::vector<VectorView> bad_dimension = {good, short_one};
    // The second view holds 3 floats instead of 4.
    auto wrong = store.restore_slots(two_ids, bad_dimension);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().code, ErrorCode::DimensionMismatch);
    EXPECT_EQ(wrong.error().message, "Expected dimension 4 but got 3");

    const std::vector<std::uint64_t> twice = {5, 5};
    const std::vector<VectorView> two_views = {good, good};
    // The same id twice in one restore is refused as DuplicateId.
    auto duplicate = store.restore_slots(twice, two_views);
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().code, ErrorCode::DuplicateId);

    // None of the refused restores touched the map or the stored vector, and the store still takes
    // new vectors.
    EXPECT_EQ(store.all_ids(), std::vector<std::uint64_t>{1});
    EXPECT_EQ(floats(store.get(1)), filled(1.0f).data);
    ASSERT_TRUE(store.add(2, filled(2.0f)));
    EXPECT_EQ(floats(store.get(2)), filled(2.0f).data);
}

TEST(VectorStore, UnwritableFileIsServedReadOnly) {
    TempDir dir;
    {
        VectorStore store(config_for(dir, 4));
        ASSERT_TRUE(store.init());
        for (std::uint64_t id = 1; id <= 3; ++id) ASSERT_TRUE(store.add(id, filled(static_cast<float>(id))));
    }
    const fs::path path = dir / "vectors.bin";
    const std::string before = read_file(path);
    // The directory stays readable and searchable for everyone, so the store can still reach the
    // file after dropping to nobody.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    // With the file read-only for everyone and the child no longer root, init opens the file
    // without write access.
    fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    kez::test::expect_in_child([&] {
        kez::test::drop_privileges();
        VectorStore store(config_for(dir, 4));
        ASSERT_TRUE(store.init());
        // The file opens but is served read-only.
        EXPECT_FALSE(store.writable());

        const std::vector<std::uint64_t> ids = {1, 2, 3};
        const Vector v1 = filled(1.0f), v2 = filled(2.0f), v3 = filled(3.0f), other = filled(9.0f);
        const std::vector<VectorView> differing = {v1, other, v3};
        // The second view differs from the file's bytes, and matching it would need a write, so
        // the restore fails with IoError and maps nothing.
        auto refused = store.restore_slots(ids, differing);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, ErrorCode::IoError);
        EXPECT_TRUE(store.all_ids().empty());

        const std::vector<VectorView> matching = {v1, v2, v3};
        // When every view matches the stored bytes, nothing has to be written and the restore
        // succeeds on the read-only file.
        ASSERT_TRUE(store.restore_slots(ids, matching));
        EXPECT_EQ(floats(store.get(2)), filled(2.0f).data);

        // Slot 3 exists and is unused, yet no slot can be written, so the add is refused.
        auto added = store.add(4, filled(4.0f));
        ASSERT_FALSE(added);
        EXPECT_EQ(added.error().message, "Failed to get slot pointer");

        // Compaction cannot copy anything here, so it must not move ids.
        ASSERT_TRUE(store.remove(1));
        ASSERT_TRUE(store.compact());
        EXPECT_EQ(floats(store.get(2)), filled(2.0f).data);
        EXPECT_EQ(floats(store.get(3)), filled(3.0f).data);
        ASSERT_TRUE(store.remove(2));
        ASSERT_TRUE(store.remove(3));
        // Slots freed by removal are not handed out either.
        EXPECT_EQ(store.add(4, filled(4.0f)).error().message, "Failed to get slot pointer");
    });
    // The parent checks after the child has exited that not one byte of the file changed.
    EXPECT_EQ(read_file(path), before);
}

TEST(VectorStore, FailedGrowthIsAnErrorNotACrash) {
    TempDir dir;
    kez::test::expect_in_child([&] {
        // 1024 floats make 4096-byte slots.
        VectorStore store(config_for(dir, 2, 1024));  // 4 KiB slots
        ASSERT_TRUE(store.init());
        // 24 KiB is 24,576 bytes. Four slots need 64 + 16,384 bytes, which fits even rounded up to
        // whole 4096-byte pages; eight slots need 64 + 32,768, which does not.
        kez::test::limit_file_size(24 * 1024);
        ASSERT_TRUE(store.add(1, filled(1.0f, 1024)));
        ASSERT_TRUE(store.add(2, filled(2.0f, 1024)));
        ASSERT_TRUE(store.add(3, filled(3.0f, 1024)));  // 4 slots fit in the limit
        ASSERT_TRUE(store.add(4, filled(4.0f, 1024)));
        auto refused = store.add(5, filled(5.0f, 1024));  // 8 slots do not
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "Failed to allocate vector slot");
        // The failed growth leaves the capacity at 4.
        EXPECT_EQ(store.capacity(), 4u);
        // Everything stored so far stays readable, and freed slots usable.
        for (std::uint64_t id = 1; id <= 4; ++id) {
            EXPECT_EQ(floats(store.get(id)), filled(static_cast<float>(id), 1024).data);
        }
        ASSERT_TRUE(store.remove(2));
        // Id 6 reuses slot 2, freed by removing id 2, so no growth is needed.
        ASSERT_TRUE(store.add(6, filled(6.0f, 1024)));
        EXPECT_EQ(floats(store.get(6)), filled(6.0f, 1024).data);

        kez::test::unlimit_file_size();
        // Once the limit is lifted, the same add grows the file to 8 slots.
        ASSERT_TRUE(store.add(5, filled(5.0f, 1024)));
        EXPECT_EQ(store.capacity(), 8u);
        EXPECT_EQ(floats(store.get(5)), filled(5.0f, 1024).data);
    });
}

TEST(VectorStore, ZeroCapacityNeverGrows) {
    TempDir dir;
    VectorStore store(config_for(dir, 0));
    ASSERT_TRUE(store.init());
    // With capacity 0 the file is the 64-byte header alone.
    EXPECT_EQ(fs::file_size(dir / "vectors.bin"), 64u);
    auto refused = store.add(1, filled(1.0f));
    ASSERT_FALSE(refused);
    // Doubling 0 still gives 0, so no slot ever becomes available.
    EXPECT_EQ(refused.error().message, "Failed to get slot pointer");
    EXPECT_EQ(store.capacity(), 0u);
}

TEST(VectorStore, AddingAViewOfItsOwnMappingSurvivesGrowth) {
    TempDir dir;
    VectorStore store(config_for(dir, 1));
    ASSERT_TRUE(store.init());
    ASSERT_TRUE(store.add(1, filled(1.0f)));
    // The view points into slot 0, and adding id 2 grows the file from 1 slot to 2, which can move
    // the mapping. The value must be taken before or across that move.
    ASSERT_TRUE(store.add(2, *store.get(1)));  // the mapping moves while adding
    EXPECT_EQ(floats(store.get(2)), filled(1.0f).data);
}

TEST(VectorStore, MovesHandOverTheFileAndIds) {
    TempDir dir;
    TempDir other_dir;
    VectorStore source(config_for(dir));
    ASSERT_TRUE(source.init());
    ASSERT_TRUE(source.add(1, filled(1.0f)));

    VectorStore moved(std::move(source));
    // The moved-from store is left with capacity 0, no ids and no write access.
    EXPECT_EQ(source.capacity(), 0u);
    EXPECT_TRUE(source.all_ids().empty());
    EXPECT_FALSE(source.writable());
    EXPECT_EQ(floats(moved.get(1)), filled(1.0f).data);

    VectorStore target(config_for(other_dir));
    ASSERT_TRUE(target.init());
    // Move assignment replaces the target's own open store with the source's, and with it the
    // configured path.
    target = std::move(moved);
    EXPECT_EQ(moved.capacity(), 0u);
    EXPECT_EQ(floats(target.get(1)), filled(1.0f).data);
    EXPECT_EQ(target.config().path, dir.path());
    // The target can still write after taking over.
    ASSERT_TRUE(target.add(2, filled(2.0f)));
}

TEST(VectorStore, FailedCreationLeavesNothingThatBlocksTheNextOne) {
    TempDir dir;
    kez::test::expect_in_child([&] {
        // 16 KiB cannot hold 64 slots of 4096 bytes (256 KiB plus the header), so sizing the new
        // file fails.
        kez::test::limit_file_size(16 * 1024);
        VectorStore store(config_for(dir, 64, 1024));  // 256 KiB of slots
        auto refused = store.init();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "Failed to set file size");
        // The failed creation leaves no file of any name in the directory.
        EXPECT_TRUE(fs::is_empty(dir.path()));

        kez::test::unlimit_file_size();
        VectorStore retried(config_for(dir, 64, 1024));
        ASSERT_TRUE(retried.init());
        // A retry without the limit succeeds in the same directory.
        ASSERT_TRUE(retried.add(1, filled(1.0f, 1024)));
    });
    // Only the finished file, under its own name.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"vectors.bin"});
}

TEST(VectorStore, LargeEmptyFileHoldsBlocksOnlyForTheSlotsInUse) {
    TempDir dir;
    // 10,000 slots of 32,768 bytes are 327,680,000 bytes plus the 64-byte header.
    constexpr std::uint32_t dimension = 8192;  // 32 KiB slots: 10,000 of them are 312 MiB
    const fs::path path = dir / "vectors.bin";
    {
        VectorStore store(config_for(dir, 10'000, dimension));
        ASSERT_TRUE(store.init());
        EXPECT_EQ(fs::file_size(path), 64u + 10'000u * dimension * 4u);  // the capacity is unchanged
        // The full length is set, yet fewer than 4 MiB of blocks are held: the empty slots are
        // holes.
        EXPECT_LT(kez::test::allocated_bytes(path), 4u << 20);
        for (std::uint64_t id = 1; id <= 200; ++id)
            ASSERT_TRUE(store.add(id, filled(static_cast<float>(id), dimension)));
        // 200 slots in use (6.25 MiB) and a bounded step ahead.
        EXPECT_GE(kez::test::allocated_bytes(path), 200u * dimension * 4u);
        EXPECT_LT(kez::test::allocated_bytes(path), 200u * dimension * 4u + (66u << 20));
    }
    // Reopening allocates nothing for slots that only hold what they should.
    const std::uint64_t before = kez::test::allocated_bytes(path);
    VectorStore store(config_for(dir, 10'000, dimension));
    ASSERT_TRUE(store.init());
    // Opening alone allocates no blocks.
    EXPECT_EQ(kez::test::allocated_bytes(path), before);
    std::vector<std::uint64_t> ids;
    std::vector<Vector> vectors;
    for (std::uint64_t id = 1; id <= 200; ++id) {
        ids.push_back(id);
        vectors.push_back(filled(static_cast<float>(id), dimension));
    }
    const std::vector<VectorView> views(vectors.begin(), vectors.end());
    ASSERT_TRUE(store.restore_slots(ids, views));
    // The restored views match the stored bytes, so nothing is written and no block is added.
    EXPECT_EQ(kez::test::allocated_bytes(path), before);
    EXPECT_EQ(floats(store.get(200)), filled(200.0f, dimension).data);
}

TEST(VectorStore, FullDiskInASparseFileIsAnErrorNeverASignal) {
    TempDir dir;
    if (!kez::test::can_mount_tiny_file_system(dir.path())) GTEST_SKIP() << "cannot mount a tmpfs here";
    kez::test::expect_in_child([&] {
        // A 2 MiB tmpfs holds the 40 MiB sparse file only until about 512 slots' worth of blocks
        // are in use.
        ASSERT_TRUE(kez::test::mount_tiny_file_system(dir.path(), 2 << 20));
        constexpr std::uint32_t dimension = 1024;  // 4 KiB slots; the file is 40 MiB long
        VectorStore store(config_for(dir, 10'000, dimension));
        ASSERT_TRUE(store.init());
        std::uint64_t stored = 0;
        for (std::uint64_t id = 1; id <= 10'000; ++id) {
            auto added = store.add(id, filled(static_cast<float>(id), dimension));
            if (!added) {
                // Running out of blocks must come back as this error. If it did not, the child
                // would die and expect_in_child would fail.
                EXPECT_EQ(added.error().message, "Failed to allocate vector slot");
                break;
            }
            stored = id;
        }
        EXPECT_GT(stored, 100u);
        // 2 MiB / 4 KiB = 512 slots at most, far below the capacity of 10,000. More than 100 shows
        // the adds got well under way first.
        EXPECT_LT(stored, 512u);  // the disk, not the capacity, ran out
        // The count includes only the adds that succeeded.
        EXPECT_EQ(store.size(), stored);
        for (std::uint64_t id = 1; id <= stored; ++id) {
            ASSERT_EQ(floats(store.get(id)), filled(static_cast<float>(id), dimension).data);
        }
        // A freed slot has its blocks: it takes a vector again.
        ASSERT_TRUE(store.remove(3));
        ASSERT_TRUE(store.add(20'000, filled(7.0f, dimension)));
        EXPECT_EQ(floats(store.get(20'000)), filled(7.0f, dimension).data);
        // Compaction and sync still succeed on the full file system.
        ASSERT_TRUE(store.compact());
        ASSERT_TRUE(store.sync());
    });
}
