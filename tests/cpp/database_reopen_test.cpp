/*
 * Checks that a database directory reopened by a fresh handle keeps its vectors, records and id
 * sequence, and how each file on disk is handled when lost or damaged. Each test writes through
 * one handle, lets it go out of scope, then opens another with the same config. expect_stored
 * checks each id by exact read-back and by a k 1 self-query at distance 0. Cases cover repeated
 * rounds of additions, removals and compaction across openings, a missing index or metadata file,
 * a spoiled vectors file and a read-only directory.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "database_fixture.hpp"
#include "kez/vector_database.hpp"
#include "storage_test_support.hpp"

namespace fs = std::filesystem;
using namespace kez;
using namespace kez::testing;

namespace {

Vector numbered(std::uint64_t n) {
    Vector vector(8);
    // Mixes n into every component so different ids get different vectors, then sets component 0
    // to n itself, which keeps any two numbered vectors apart.
    for (std::uint32_t i = 0; i < 8; ++i) vector.data[i] = static_cast<float>((n * 31 + i * 7) % 17) - 8.0f;
    vector.data[0] = static_cast<float>(n);
    return vector;
}

void expect_stored(VectorDatabase& database, std::uint64_t id) {
    const Vector expected = numbered(id);
    auto vector = database.get_vector(id);
    ASSERT_TRUE(vector) << id;
    EXPECT_EQ(vector->data, expected.data) << id;
    QueryOptions options;
    options.k = 1;
    // A k 1 query with the stored vector must return that id first at a distance of exactly 0.
    auto hits = database.query_vector(expected.view(), options);
    ASSERT_TRUE(hits) << id;
    ASSERT_EQ(hits->size(), 1u) << id;
    EXPECT_EQ((*hits)[0].id, id);
    EXPECT_EQ((*hits)[0].distance, 0.0f);
}

}  // namespace

TEST(DatabaseReopen, EveryRoundOfAdditionsSurvives) {
    TempDir dir;
    const DatabaseConfig config = small_config(dir.path(), 8);
    std::vector<std::uint64_t> ids;
    for (int round = 0; round < 3; ++round) {
        auto database = ready_database(config);
        for (const std::uint64_t id : ids) expect_stored(database, id);
        for (int i = 0; i < 5; ++i) {
            // Ids must run 1, 2, 3 and on without gaps across all three openings.
            const std::uint64_t id = ids.size() + 1;
            auto added =
                database.add_vector(numbered(id).view(), record_of(DocumentType::Journal, "2024-06-01"));
            ASSERT_TRUE(added) << "round " << round << ": " << added.error().message;
            ASSERT_EQ(*added, id);
            ids.push_back(id);
        }
    }
    auto database = ready_database(config);
    EXPECT_EQ(database.size(), 15u);
    // Every record kept its date through the reopenings.
    EXPECT_EQ(database.find_by_date("2024-06-01").size(), 15u);
    for (const std::uint64_t id : ids) expect_stored(database, id);
}

TEST(DatabaseReopen, RemovalsAndCompactionAfterReopen) {
    TempDir dir;
    const DatabaseConfig config = small_config(dir.path(), 8);
    {
        auto database = ready_database(config);
        for (std::uint64_t id = 1; id <= 6; ++id) add_or_fail(database, numbered(id));
        ASSERT_TRUE(database.remove(2));
    }
    {
        auto database = ready_database(config);
        ASSERT_TRUE(database.remove(4));  // the vector store knows the reopened ids
        // Ids continue above 6 even though ids 2 and 4 were removed.
        EXPECT_EQ(add_or_fail(database, numbered(7)), 7u);
        ASSERT_TRUE(database.compact());
        // Compaction does not reset the sequence, so the next id is still 8.
        EXPECT_EQ(add_or_fail(database, numbered(8)), 8u);
    }
    auto database = ready_database(config);
    // Six of the eight remain, and removed ids stay gone after compaction and reopening.
    EXPECT_EQ(database.size(), 6u);
    for (const std::uint64_t id : {1, 3, 5, 6, 7, 8}) expect_stored(database, id);
    EXPECT_FALSE(database.get_vector(2));
    EXPECT_FALSE(database.get_vector(4));
}

TEST(DatabaseReopen, LostIndexKeepsRecordsAndTheirIds) {
    TempDir dir;
    const DatabaseConfig config = small_config(dir.path(), 8);
    {
        auto database = ready_database(config);
        for (std::uint64_t id = 1; id <= 3; ++id) add_or_fail(database, numbered(id));
    }
    // As after a crash before the first sync: records without vectors.
    fs::remove(dir / "index.hnsw");
    auto database = ready_database(config);
    // Without the index no vector is live, yet the record of id 3 is still read.
    EXPECT_EQ(database.size(), 0u);
    EXPECT_TRUE(database.get_metadata(3));
    // The next id goes above the highest id in the records instead of starting again at 1.
    EXPECT_EQ(add_or_fail(database, numbered(4)), 4u);
    expect_stored(database, 4);
}

TEST(DatabaseReopen, IdsStayAboveLiveVectorsWhoseRecordsAreLost) {
    TempDir dir;
    const DatabaseConfig config = small_config(dir.path(), 8);
    {
        auto database = ready_database(config);
        for (std::uint64_t id = 1; id <= 4; ++id) add_or_fail(database, numbered(id));
    }
    // Only the records are deleted; the index still holds four vectors.
    fs::remove(dir / "metadata.jsonl");
    auto database = ready_database(config);
    EXPECT_EQ(database.size(), 4u);
    // The next id goes above the live vectors, though no record holds their ids.
    EXPECT_EQ(add_or_fail(database, numbered(5)), 5u);
    expect_stored(database, 5);
}

TEST(DatabaseReopen, VectorsFileIsRepairedFromTheIndex) {
    TempDir dir;
    const DatabaseConfig config = small_config(dir.path(), 8);
    {
        auto database = ready_database(config);
        for (std::uint64_t id = 1; id <= 3; ++id) add_or_fail(database, numbered(id));
    }
    // Spoil slot 1 (id 2): 64-byte header, then 8 floats per slot.
    const fs::path vectors = dir / "vectors.bin";
    std::string bytes = read_file(vectors);
    // Slot 1 starts after the header and one slot of eight floats: 64 + 32 = 96 bytes.
    const std::size_t slot1 = 64 + 8 * sizeof(float);
    std::string expected = bytes.substr(slot1, 8 * sizeof(float));
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(slot1), 8 * sizeof(float), '\x7f');
    write_text(vectors, bytes);
    {
        auto database = ready_database(config);
        // Opening must restore slot 1 from the index, so id 2 reads back exactly.
        expect_stored(database, 2);
    }
    // The repaired bytes must also have been written back to the file.
    EXPECT_EQ(read_file(vectors).substr(slot1, 8 * sizeof(float)), expected);
}

TEST(DatabaseReopen, UnwritableDirectoryStillAnswersQueries) {
    TempDir dir;
    const DatabaseConfig config = small_config(dir.path(), 8);
    {
        auto database = ready_database(config);
        for (std::uint64_t id = 1; id <= 4; ++id) add_or_fail(database, numbered(id));
        ASSERT_TRUE(database.remove(2));
        // Takes the freed slot, so the file's slots no longer follow the
        // order in which the index stored its nodes.
        EXPECT_EQ(add_or_fail(database, numbered(5)), 5u);
    }
    // Readable for everyone, writable for nobody but the owner.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    // The opening happens after drop_privileges, with the directory mode set above, and it must
    // still succeed. Every live vector must be found, including id 5 in the reused slot.
    kez::test::expect_in_child([&] {
        kez::test::drop_privileges();
        VectorDatabase database(config);
        auto ready = database.init();
        ASSERT_TRUE(ready) << ready.error().message;
        EXPECT_EQ(database.size(), 4u);
        for (const std::uint64_t id : {1, 3, 4, 5}) expect_stored(database, id);
        auto refused = database.add_vector(numbered(6).view(), {});
        ASSERT_FALSE(refused);
        // Adding needs a writable slot in the vectors file, so it fails, and neither the index nor
        // the records keep id 6.
        EXPECT_EQ(refused.error().message, "Failed to get slot pointer");
        EXPECT_EQ(database.size(), 4u);  // the index insertion is undone
        EXPECT_FALSE(database.get_vector(6));
        EXPECT_FALSE(database.get_metadata(6));
    });
}
