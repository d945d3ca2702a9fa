/*
 * Exercises the write side of VectorDatabase against a temporary directory. Each test builds a
 * ready database from a small config through the fixture helpers. It then adds, updates or removes
 * vectors and records, and checks the returned ids, the errors, the in-memory lookups and the
 * files on disk. Several tests reopen the same directory to check what survives. Others read
 * index.hnsw directly, by inode or raw bytes, to see whether sync rewrote it and what it saved.
 * The last two run threads against one database to check the final counts and that a writer is not
 * starved.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "database_fixture.hpp"
#include "kez/vector_database.hpp"
#include "storage/metadata_json.hpp"

namespace fs = std::filesystem;
using namespace kez;
using namespace kez::testing;

namespace {

// Returns the inode number of path. A changed inode means the file was replaced rather than left
// alone, which lets the sync tests tell a rewrite from no write. The stat result is not checked,
// so on failure the zero-initialised st_ino comes back.
ino_t inode_of(const fs::path& path) {
    struct stat info{};
    ::stat(path.c_str(), &info);
    return info.st_ino;
}

// Reads the unsigned 64-bit value at byte offset 37 of the saved index file, in host byte order.
// The size check needs 45 bytes because 37 + 8 = 45, and a shorter file gives 0.
std::uint64_t saved_ef_search(const fs::path& index_file) {
    const std::string bytes = read_file(index_file);
    std::uint64_t ef = 0;
    if (bytes.size() >= 45) std::memcpy(&ef, bytes.data() + 37, sizeof ef);
    return ef;
}

}  // namespace

// Ids start at 1 and rise by one per successful add. The dimension failure and the two null-data
// refusals in between take no id, so the third good add still gets 3.
TEST(DatabaseWrite, IdsCountUpAndALengthErrorTakesNone) {
    TempDir dir;
    auto database = ready_database(small_config(dir.path()));
    EXPECT_EQ(add_or_fail(database, vector_of(4, 1.0f)), 1u);
    EXPECT_EQ(add_or_fail(database, vector_of(4, 2.0f)), 2u);
    // A 3-long vector sent to a database that accepts 4-long vectors fails with DimensionMismatch.
    auto wrong = database.add_vector(vector_of(3, 1.0f).view(), {});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().code, ErrorCode::DimensionMismatch);
    EXPECT_EQ(wrong.error().message, "Dimension mismatch");
    // A view without data is refused before it can be read.
    EXPECT_FALSE(database.add_vector(VectorView{nullptr, 4}, {}));
    EXPECT_FALSE(database.query_vector(VectorView{nullptr, 4}, {}));
    EXPECT_EQ(add_or_fail(database, vector_of(4, 3.0f)), 3u);
}

// The id set in the record is ignored, so id 99 stays absent. Every other field, the timestamps
// included, is stored as given under the id the add returned.
TEST(DatabaseWrite, RecordTakesTheNewIdWhateverTheCallerSet) {
    TempDir dir;
    auto database = ready_database(small_config(dir.path()));
    Metadata record = record_of(DocumentType::Chart, "2024-05-01", "XAUUSD", "BULLISH");
    record.id = 99;
    record.gold_price = 2650.5f;
    record.content_hash = std::string(64, 'a');
    record.created_at = 7;
    record.updated_at = 8;
    const std::uint64_t id = add_or_fail(database, vector_of(4, 1.0f), record);
    EXPECT_FALSE(database.get_metadata(99));
    auto stored = database.get_metadata(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->id, id);
    EXPECT_EQ(stored->asset, "XAUUSD");
    EXPECT_EQ(stored->gold_price, 2650.5f);
    EXPECT_EQ(stored->content_hash, record.content_hash);
    EXPECT_EQ(stored->created_at, 7);
    EXPECT_EQ(stored->updated_at, 8);
    auto vector = database.get_vector(id);
    ASSERT_TRUE(vector);
    EXPECT_EQ(vector->data, vector_of(4, 1.0f).data);
}

// With max_elements at 2, the third add fails with CapacityExceeded yet still uses id 3. No record
// exists under 3, and after removing id 1 to free a slot, the next add gets 4, not 3.
TEST(DatabaseWrite, FullIndexConsumesTheIdOfTheFailedAdd) {
    TempDir dir;
    DatabaseConfig config = small_config(dir.path());
    config.max_elements = 2;
    auto database = ready_database(config);
    add_or_fail(database, vector_of(4, 1.0f));
    add_or_fail(database, vector_of(4, 2.0f));
    auto full = database.add_vector(vector_of(4, 3.0f).view(), {});
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().code, ErrorCode::CapacityExceeded);
    EXPECT_EQ(full.error().message, "Index capacity reached");
    EXPECT_FALSE(database.get_metadata(3));
    ASSERT_TRUE(database.remove(1));
    EXPECT_EQ(add_or_fail(database, vector_of(4, 4.0f)), 4u);
}

// A directory at the metadata file's path forces the record append to fail. The failed add must
// leave no trace in size, lookups, date indexes or query results, neither live nor after a reopen.
TEST(DatabaseWrite, FailedMetadataAppendIsUndoneEverywhere) {
    TempDir dir;
    {
        auto database = ready_database(small_config(dir.path()));
        // Nothing can be appended while "metadata.jsonl" is a directory.
        fs::create_directory(dir / "metadata.jsonl");
        auto failed =
            database.add_vector(vector_of(4, 1.0f).view(), record_of(DocumentType::Journal, "2024-01-01"));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().code, ErrorCode::IoError);
        EXPECT_EQ(database.size(), 0u);
        EXPECT_FALSE(database.get_metadata(1));
        EXPECT_FALSE(database.get_vector(1));
        EXPECT_TRUE(database.find_by_date("2024-01-01").empty());
        EXPECT_TRUE(database.all_dates().empty());
        auto hits = database.query_vector(vector_of(4, 1.0f).view(), {});
        ASSERT_TRUE(hits);
        EXPECT_TRUE(hits->empty());

        // Once appending works again the next addition takes a fresh id.
        fs::remove(dir / "metadata.jsonl");
        // Id 1 was used by the failed add and is not reused, so the retry gets 2.
        EXPECT_EQ(add_or_fail(database, vector_of(4, 2.0f), record_of(DocumentType::Journal, "2024-01-02")),
                  2u);
        EXPECT_EQ(database.size(), 1u);
    }
    // Reopening from disk shows the failed add left nothing in the index or the metadata file.
    // Only id 2 comes back, and the next id continues at 3.
    VectorDatabase reopened(small_config(dir.path()));
    ASSERT_TRUE(reopened.init());
    EXPECT_EQ(reopened.size(), 1u);
    EXPECT_FALSE(reopened.get_metadata(1));
    EXPECT_FALSE(reopened.get_vector(1));
    EXPECT_EQ(reopened.all_dates(), std::vector<std::string>{"2024-01-02"});
    ASSERT_TRUE(reopened.get_vector(2));
    EXPECT_EQ(reopened.get_vector(2)->data, vector_of(4, 2.0f).data);
    EXPECT_EQ(add_or_fail(reopened, vector_of(4, 3.0f)), 3u);
}

// Each text field in turn gets an invalid byte sequence. Both add_vector and update_metadata must
// refuse it with a message naming that field, and neither the stored record nor the synced
// metadata file may change.
TEST(DatabaseWrite, TextThatIsNotUtf8IsRefusedAndNothingChanges) {
    struct TextField {
        const char* name;
        // A pointer to member, so one loop can spoil each string field of a copy of the record.
        std::string Metadata::* member;
    };
    const TextField fields[] = {
        {"date", &Metadata::date}, {"source_file", &Metadata::source_file},   {"asset", &Metadata::asset},
        {"bias", &Metadata::bias}, {"content_hash", &Metadata::content_hash},
    };
    TempDir dir;
    auto database = ready_database(small_config(dir.path()));
    const Metadata kept = record_of(DocumentType::Journal, "2024-01-02", "Gold \xE2\x82\xAC", "bullish");
    ASSERT_EQ(add_or_fail(database, vector_of(4, 1.0f), kept), 1u);
    // Synced first so that the file snapshot below already holds the kept record, and any later
    // write shows up as a difference.
    ASSERT_TRUE(database.sync());
    const std::string stored_line = metadata_to_json_line(*database.get_metadata(1));
    const std::string file_before = read_file(dir / "metadata.jsonl");

    for (const TextField& field : fields) {
        Metadata bad = kept;
        bad.*field.member = "2024-\xFF";
        const std::string message = std::string("Metadata field '") + field.name + "' is not valid UTF-8";
        auto added = database.add_vector(vector_of(4, 2.0f).view(), bad);
        ASSERT_FALSE(added) << field.name;
        EXPECT_EQ(added.error().code, ErrorCode::InvalidArgument);
        EXPECT_EQ(added.error().message, message);
        auto updated = database.update_metadata(1, bad);
        ASSERT_FALSE(updated) << field.name;
        EXPECT_EQ(updated.error().code, ErrorCode::InvalidArgument);
        EXPECT_EQ(updated.error().message, message);

        EXPECT_EQ(database.size(), 1u);
        EXPECT_EQ(metadata_to_json_line(*database.get_metadata(1)), stored_line) << field.name;
        EXPECT_EQ(read_file(dir / "metadata.jsonl"), file_before) << field.name;
    }
    // With both bias and asset invalid, the expected message names asset.
    Metadata several = kept;
    several.bias = "\xC0\x80";
    several.asset = "\xED\xA0\x80";
    EXPECT_EQ(database.add_vector(vector_of(4, 2.0f).view(), several).error().message,
              "Metadata field 'asset' is not valid UTF-8");
    // An update of an id without a record would insert one: it does not.
    EXPECT_FALSE(database.update_metadata(9, several));
    EXPECT_FALSE(database.get_metadata(9));

    // The text check comes after the readiness and dimension checks.
    EXPECT_EQ(database.add_vector(vector_of(3, 2.0f).view(), several).error().code,
              ErrorCode::DimensionMismatch);
    VectorDatabase idle(small_config(dir / "idle"));
    EXPECT_EQ(idle.add_vector(vector_of(4, 2.0f).view(), several).error().message,
              "Database not initialized");
    EXPECT_EQ(idle.update_metadata(1, several).error().message, "Database not initialized");

    // No id was taken, and nothing reaches the file.
    EXPECT_EQ(add_or_fail(database, vector_of(4, 3.0f), kept), 2u);
    // Removing the new id and syncing again must leave the file byte-identical to the snapshot
    // taken before the loop.
    ASSERT_TRUE(database.remove(2));
    ASSERT_TRUE(database.sync());
    EXPECT_EQ(read_file(dir / "metadata.jsonl"), file_before);
}

// Removal deletes both the vector and the record, and a second removal reports NotFound.
// remove_by_date counts every record with that date, including record 50, which has no live
// vector, so the three journals plus it give 4.
TEST(DatabaseWrite, RemovalAndRemovalByDate) {
    TempDir dir;
    auto database = ready_database(small_config(dir.path()));
    for (int i = 1; i <= 3; ++i) {
        add_or_fail(database, vector_of(4, static_cast<float>(i)),
                    record_of(DocumentType::Journal, "2024-02-02"));
    }
    add_or_fail(database, vector_of(4, 4.0f), record_of(DocumentType::Chart, "2024-02-03"));
    // A record without a live vector is not counted, but removal takes it.
    ASSERT_TRUE(database.update_metadata(50, record_of(DocumentType::Journal, "2024-02-02")));

    ASSERT_TRUE(database.remove(4));
    EXPECT_FALSE(database.get_vector(4));
    EXPECT_FALSE(database.get_metadata(4));
    EXPECT_EQ(database.size(), 3u);
    auto twice = database.remove(4);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().code, ErrorCode::NotFound);
    EXPECT_EQ(twice.error().message, "Vector ID not found");

    EXPECT_EQ(database.remove_by_date("1999-01-01"), 0u);
    EXPECT_EQ(database.remove_by_date("2024-02-02"), 4u);
    EXPECT_EQ(database.size(), 0u);
    EXPECT_TRUE(database.find_by_date("2024-02-02").empty());
    EXPECT_FALSE(database.get_metadata(50));
}

// update_metadata replaces the record of id 5 and keeps id 5 even though record.id is 7. The four
// vectors added without a record count as DocumentType::Unknown.
TEST(DatabaseWrite, UpdateAndCounts) {
    TempDir dir;
    auto database = ready_database(small_config(dir.path()));
    for (int i = 1; i <= 5; ++i) add_or_fail(database, vector_of(4, static_cast<float>(i)));
    Metadata record = record_of(DocumentType::WeeklyRundown, "2024-03-03", "XAGUSD");
    record.id = 7;
    ASSERT_TRUE(database.update_metadata(5, record));
    EXPECT_EQ(database.get_metadata(5)->id, 5u);
    EXPECT_EQ(database.get_metadata(5)->asset, "XAGUSD");
    EXPECT_FALSE(database.get_metadata(7));
    EXPECT_EQ(database.count_by_type(DocumentType::WeeklyRundown), 1u);
    EXPECT_EQ(database.count_by_type(DocumentType::Unknown), 4u);
    EXPECT_EQ(database.count_by_type(DocumentType::PreMarket), 0u);
    EXPECT_EQ(database.find_by_asset("XAGUSD").size(), 1u);
    EXPECT_EQ(database.find_by_type(DocumentType::WeeklyRundown).size(), 1u);

    const IndexStats stats = database.stats();
    EXPECT_EQ(stats.total_vectors, 5u);
    EXPECT_EQ(stats.dimension, 4u);
    EXPECT_EQ(stats.index_type, "HNSW");
    database.optimize();
    // compact must succeed on a database that has had no removals.
    EXPECT_TRUE(database.compact());
}

// Tracks the index file's inode across syncs, where an unchanged inode means no rewrite. An empty
// database is written once and a second sync leaves it alone. An add makes the next sync replace
// the file, and a deleted file is written again.
TEST(DatabaseWrite, SyncWritesTheIndexOnlyWhenItChanged) {
    TempDir dir;
    {
        auto database = ready_database(small_config(dir.path()));
        ASSERT_TRUE(database.sync());
        EXPECT_TRUE(fs::exists(dir / "index.hnsw"));
        const ino_t empty = inode_of(dir / "index.hnsw");
        ASSERT_TRUE(database.sync());
        EXPECT_EQ(inode_of(dir / "index.hnsw"), empty);

        add_or_fail(database, vector_of(4, 1.0f));
        ASSERT_TRUE(database.sync());
        const ino_t one = inode_of(dir / "index.hnsw");
        EXPECT_NE(one, empty);
        ASSERT_TRUE(database.sync());
        EXPECT_EQ(inode_of(dir / "index.hnsw"), one);

        // A deleted file is written again even though nothing changed.
        fs::remove(dir / "index.hnsw");
        ASSERT_TRUE(database.sync());
        EXPECT_TRUE(fs::exists(dir / "index.hnsw"));
    }
    const ino_t closed = inode_of(dir / "index.hnsw");
    {
        // Opening and destroying a ready database with no changes must not rewrite the existing
        // file.
        ASSERT_TRUE(ready_database(small_config(dir.path())).is_ready());
    }
    EXPECT_EQ(inode_of(dir / "index.hnsw"), closed);  // open and close without changes
}

// Destruction alone, with no sync call, leaves index.hnsw on disk.
TEST(DatabaseWrite, DestroyingAReadyDatabaseWritesTheIndex) {
    TempDir dir;
    {
        ready_database(small_config(dir.path()));
    }
    EXPECT_TRUE(fs::exists(dir / "index.hnsw"));
}

// The ef_search given in a query's options is kept by the database and saved with the index. It
// reads 50 after the first save, 200 after a query asks for 200, and still 200 after a reopen. It
// reads 120 once the second database is destroyed after a query with 120, so the destructor's save
// includes it.
TEST(DatabaseWrite, SearchWidthSetByAQueryStaysThroughSyncAndReopen) {
    TempDir dir;
    {
        auto database = ready_database(small_config(dir.path()));
        add_or_fail(database, vector_of(4, 1.0f));
        ASSERT_TRUE(database.sync());
        EXPECT_EQ(saved_ef_search(dir / "index.hnsw"), 50u);
        QueryOptions options;
        options.ef_search = 200;
        ASSERT_TRUE(database.query_vector(vector_of(4, 1.0f).view(), options));
        ASSERT_TRUE(database.sync());
        EXPECT_EQ(saved_ef_search(dir / "index.hnsw"), 200u);
    }
    {
        auto database = ready_database(small_config(dir.path()));
        add_or_fail(database, vector_of(4, 2.0f));  // forces the next save
        ASSERT_TRUE(database.sync());
        EXPECT_EQ(saved_ef_search(dir / "index.hnsw"), 200u);
        QueryOptions options;
        options.ef_search = 120;
        ASSERT_TRUE(database.query_vector(vector_of(4, 1.0f).view(), options));
    }
    EXPECT_EQ(saved_ef_search(dir / "index.hnsw"), 120u);
}

TEST(DatabaseWrite, DimensionIsFixedAtInit) {
    TempDir dir;
    auto database = ready_database(small_config(dir.path()));
    // Python reaches the record through config(); edits after init must not
    // change what the live database accepts.
    const_cast<DatabaseConfig&>(database.config()).dimension = 3;
    // The 4-long vector is still accepted and the 3-long one refused, so the checks use the
    // dimension in force at init, not the edited config.
    EXPECT_EQ(add_or_fail(database, vector_of(4, 1.0f)), 1u);
    EXPECT_FALSE(database.add_vector(vector_of(3, 1.0f).view(), {}));
    ASSERT_TRUE(database.query_vector(vector_of(4, 1.0f).view(), {}));
    EXPECT_FALSE(database.query_vector(vector_of(3, 1.0f).view(), {}));
    EXPECT_EQ(database.stats().dimension, 4u);
}

// Three writers each add 60 vectors and remove every tenth one (i = 0, 10, ..., 50, so six per
// writer). Meanwhile three readers query with different options and call the read methods, and one
// thread syncs and compacts. Every failed call is counted.
TEST(DatabaseWrite, ConcurrentWritersAndReaders) {
    TempDir dir;
    auto database = ready_database(small_config(dir.path(), 8));
    constexpr int WRITERS = 3;
    constexpr int ADDS_PER_WRITER = 60;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int w = 0; w < WRITERS; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < ADDS_PER_WRITER; ++i) {
                const Vector vector = vector_of(8, static_cast<float>(w * 1000 + i), 1.0f);
                const Metadata record =
                    record_of(i % 2 ? DocumentType::Chart : DocumentType::Journal, "2024-07-01");
                auto id = database.add_vector(vector.view(), record);
                if (!id) ++failures;
                if (id && i % 10 == 0 && !database.remove(*id)) ++failures;
            }
        });
    }
    for (int r = 0; r < 3; ++r) {
        threads.emplace_back([&, r] {
            QueryOptions options;
            options.k = 5;
            if (r == 1) options.type_filter = DocumentType::Chart;
            if (r == 2) options.ef_search = 64;
            for (int i = 0; i < 100; ++i) {
                if (!database.query_vector(vector_of(8, static_cast<float>(i), 1.0f).view(), options))
                    ++failures;
                (void)database.size();
                (void)database.find_by_date("2024-07-01");
                (void)database.all_dates();
                (void)database.get_vector(static_cast<std::uint64_t>(i + 1));
                (void)database.get_metadata(static_cast<std::uint64_t>(i + 1));
                (void)database.stats();
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 5; ++i) {
            if (!database.sync()) ++failures;
            if (!database.compact()) ++failures;
        }
    });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    // 3 * (60 - 6) = 162 vectors stay live, all carrying the same date.
    const std::uint64_t live = WRITERS * (ADDS_PER_WRITER - ADDS_PER_WRITER / 10);
    EXPECT_EQ(database.size(), live);
    EXPECT_EQ(database.find_by_date("2024-07-01").size(), live);
}

// Four threads export without pause, so that their holds of the lock always
// overlap, while a fifth adds. Counted in exports rather than seconds: while
// the add waits, only the exports already running when it began to wait
// finish (and any that began in the instant before), never the ones after.
TEST(DatabaseWrite, ConcurrentExportsNeverStarveAWriter) {
    TempDir dir;
    auto database = ready_database(small_config(dir.path(), 8));
    // The 2000 records give each export real work to do.
    for (int i = 0; i < 2000; ++i) {
        add_or_fail(database, vector_of(8, static_cast<float>(i)),
                    record_of(DocumentType::Journal, "2024-07-01"));
    }
    constexpr std::uint64_t READERS = 4;
    // A starved add gets in once the readers stop, after this many exports.
    constexpr std::uint64_t GIVE_UP = 2000;
    std::atomic<std::uint64_t> exports{0};
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (std::uint64_t r = 0; r < READERS; ++r) {
        readers.emplace_back([&, r] {
            const fs::path out = dir / ("export" + std::to_string(r) + ".jsonl");
            // Each reader stops when told to or after GIVE_UP exports in total. A starved add
            // therefore still completes, and the test fails its bound instead of hanging.
            while (!stop.load() && exports.load() < GIVE_UP) {
                if (!database.export_training_data(out)) ++failures;
                ++exports;
            }
        });
    }
    while (exports.load() < 4 * READERS) std::this_thread::yield();  // overlapping by now
    const std::uint64_t before = exports.load();
    add_or_fail(database, vector_of(8, -1.0f));
    // Exports finished while the add waited, plus any that finished in the instant before it began
    // to wait.
    const std::uint64_t while_waiting = exports.load() - before;
    stop = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(failures.load(), 0);
    // At most 3 * 4 = 12 in-flight exports may finish while the add waits. A starved add would see
    // this climb toward GIVE_UP.
    EXPECT_LE(while_waiting, 3 * READERS);
    // The 2000 records from the fill plus the one add.
    EXPECT_EQ(database.size(), 2001u);
}
