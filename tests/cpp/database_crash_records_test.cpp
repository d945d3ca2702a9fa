// What a database holds after its process died between appending a record
// and saving the index: the record's line is in "metadata.jsonl", its vector
// in no file. Each crash is real: a forked child writes and then kills itself.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "database_fixture.hpp"
#include "kez/vector_database.hpp"
#include "storage_test_support.hpp"

namespace fs = std::filesystem;
using namespace kez;
using namespace kez::testing;

namespace {

// A dimension large enough that one more vector makes "index.hnsw" outgrow a
// file size limit that still lets a metadata line through.
constexpr std::uint32_t DIMENSION = 256;

const Metadata SAVED = record_of(DocumentType::Journal, "2024-01-01", "XAUUSD");
const Metadata UNSAVED = record_of(DocumentType::Chart, "2024-01-02", "XAGUSD");

// Runs `writes` on a fresh database of `config` in a forked child, which
// then dies by SIGKILL: nothing reaches the files that `writes` did not put
// there itself.
void write_then_die(const DatabaseConfig& config, const std::function<void(VectorDatabase&)>& writes) {
    std::fflush(nullptr);  // nothing buffered may be written twice
    const pid_t child = ::fork();
    if (child == 0) {
        // Never destroyed: destruction would synchronise.
        auto* database = new VectorDatabase(config);
        if (auto ready = database->init(); !ready) {
            ADD_FAILURE() << ready.error().message;
        } else {
            writes(*database);
        }
        if (::testing::Test::HasFailure()) ::_exit(1);
        ::kill(::getpid(), SIGKILL);
        ::_exit(2);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child failed before dying (exit code " << WEXITSTATUS(status) << ")";
}

std::uint64_t add_in_child(VectorDatabase& database, float first, const Metadata& record) {
    auto id = database.add_vector(vector_of(DIMENSION, first).view(), record);
    EXPECT_TRUE(id) << (id ? "" : id.error().message);
    return id ? *id : 0;
}

void sync_in_child(VectorDatabase& database) {
    auto synced = database.sync();
    EXPECT_TRUE(synced) << (synced ? "" : synced.error().message);
}

// Two ways an addition loses its vector but keeps its record line.
struct Loss {
    const char* name;
    std::function<void(VectorDatabase&, const fs::path&)> after_saved_addition;
};

const std::vector<Loss>& losses() {
    static const std::vector<Loss> all = {
        {"killed before the next sync",
         [](VectorDatabase& database, const fs::path&) {
             EXPECT_EQ(add_in_child(database, 2.0f, UNSAVED), 2u);
         }},
        {"sync failed for want of space",
         [](VectorDatabase& database, const fs::path& dir) {
             // Room for the appended line, none for the grown index.
             const std::uint64_t limit = fs::file_size(dir / "metadata.jsonl") + 1024;
             ASSERT_GT(fs::file_size(dir / "index.hnsw") + DIMENSION * sizeof(float), limit);
             kez::test::limit_file_size(limit);
             EXPECT_EQ(add_in_child(database, 2.0f, UNSAVED), 2u);
             EXPECT_FALSE(database.sync());
         }},
    };
    return all;
}

}  // namespace

TEST(DatabaseCrashRecords, RecordWhoseVectorNeverReachedTheIndexFileIsLeftOut) {
    for (const Loss& loss : losses()) {
        SCOPED_TRACE(loss.name);
        TempDir dir;
        const DatabaseConfig config = small_config(dir.path(), DIMENSION);
        write_then_die(config, [&](VectorDatabase& database) {
            EXPECT_EQ(add_in_child(database, 1.0f, SAVED), 1u);
            sync_in_child(database);
            loss.after_saved_addition(database, dir.path());
        });
        ASSERT_EQ(lines_holding(read_file(dir / "metadata.jsonl"), UNSAVED.date), 1u) << "no crash to test";

        {
            auto database = ready_database(config);
            EXPECT_EQ(database.size(), 1u);
            EXPECT_FALSE(database.get_vector(2));
            EXPECT_FALSE(database.get_metadata(2));
            EXPECT_EQ(database.count_by_type(DocumentType::Chart), 0u);
            EXPECT_EQ(database.count_by_type(DocumentType::Journal), 1u);
            EXPECT_EQ(database.all_dates(), std::vector<std::string>{SAVED.date});
            EXPECT_TRUE(database.find_by_date(UNSAVED.date).empty());
            EXPECT_TRUE(database.find_by_asset(UNSAVED.asset).empty());
            ASSERT_TRUE(database.export_training_data(dir / "export.jsonl"));
            const std::string exported = read_file(dir / "export.jsonl");
            EXPECT_EQ(lines_holding(exported, ""), 1u);
            EXPECT_EQ(lines_holding(exported, SAVED.date), 1u);
            EXPECT_EQ(lines_holding(exported, UNSAVED.date), 0u);
            EXPECT_EQ(database.remove_by_date(UNSAVED.date), 0u);
            auto removed = database.remove(2);
            ASSERT_FALSE(removed);
            EXPECT_EQ(removed.error().code, ErrorCode::NotFound);
            EXPECT_EQ(removed.error().message, "Vector ID not found");

            // The saved addition is whole.
            ASSERT_TRUE(database.get_metadata(1));
            EXPECT_EQ(database.get_metadata(1)->asset, SAVED.asset);
            EXPECT_EQ(database.get_vector(1)->data, vector_of(DIMENSION, 1.0f).data);

            ASSERT_TRUE(database.sync());
            const std::string records = read_file(dir / "metadata.jsonl");
            EXPECT_EQ(lines_holding(records, UNSAVED.date), 0u);
            EXPECT_EQ(lines_holding(records, SAVED.date), 1u);
        }
        auto reopened = ready_database(config);
        EXPECT_EQ(reopened.size(), 1u);
        EXPECT_FALSE(reopened.get_metadata(2));
        EXPECT_TRUE(reopened.get_metadata(1));
    }
}

TEST(DatabaseCrashRecords, NextIdStaysAboveTheDroppedIds) {
    TempDir dir;
    const DatabaseConfig config = small_config(dir.path(), DIMENSION);
    write_then_die(config, [](VectorDatabase& database) {
        add_in_child(database, 1.0f, SAVED);
        sync_in_child(database);
        for (float first = 2.0f; first <= 4.0f; first += 1.0f) add_in_child(database, first, UNSAVED);
    });
    auto database = ready_database(config);
    EXPECT_EQ(database.size(), 1u);
    EXPECT_TRUE(database.find_by_date(UNSAVED.date).empty());
    EXPECT_EQ(add_or_fail(database, vector_of(DIMENSION, 5.0f), UNSAVED), 5u);
    ASSERT_EQ(database.find_by_date(UNSAVED.date).size(), 1u);
    EXPECT_EQ(database.find_by_date(UNSAVED.date)[0].id, 5u);
    EXPECT_EQ(database.get_vector(5)->data, vector_of(DIMENSION, 5.0f).data);
}

TEST(DatabaseCrashRecords, WithoutAnIndexFileEveryRecordStays) {
    TempDir dir;
    const DatabaseConfig config = small_config(dir.path(), DIMENSION);
    write_then_die(config, [](VectorDatabase& database) {
        add_in_child(database, 1.0f, SAVED);
        sync_in_child(database);
        add_in_child(database, 2.0f, UNSAVED);
    });
    // Every vector is lost alike: the records are all that is left.
    fs::remove(dir / "index.hnsw");
    auto database = ready_database(config);
    EXPECT_EQ(database.size(), 0u);
    EXPECT_TRUE(database.get_metadata(1));
    EXPECT_TRUE(database.get_metadata(2));
    EXPECT_EQ(database.count_by_type(SAVED.type) + database.count_by_type(UNSAVED.type), 2u);
    EXPECT_EQ(database.all_dates(), (std::vector<std::string>{SAVED.date, UNSAVED.date}));
    EXPECT_EQ(add_or_fail(database, vector_of(DIMENSION, 3.0f)), 3u);
}

TEST(DatabaseCrashRecords, RemoveTakesARecordThatHasNoVector) {
    TempDir dir;
    const DatabaseConfig config = small_config(dir.path());
    {
        auto database = ready_database(config);
        add_or_fail(database, vector_of(4, 1.0f), SAVED);
        ASSERT_TRUE(database.update_metadata(50, UNSAVED));
        ASSERT_TRUE(database.get_metadata(50));

        ASSERT_TRUE(database.remove(50));
        EXPECT_FALSE(database.get_metadata(50));
        EXPECT_TRUE(database.find_by_date(UNSAVED.date).empty());
        EXPECT_EQ(database.size(), 1u);  // the vectors are untouched
        EXPECT_TRUE(database.get_vector(1));
        EXPECT_TRUE(database.get_metadata(1));
        for (const std::uint64_t gone : {50u, 51u}) {
            auto again = database.remove(gone);
            ASSERT_FALSE(again) << gone;
            EXPECT_EQ(again.error().code, ErrorCode::NotFound) << gone;
            EXPECT_EQ(again.error().message, "Vector ID not found") << gone;
        }
        ASSERT_TRUE(database.sync());
        EXPECT_EQ(lines_holding(read_file(dir / "metadata.jsonl"), UNSAVED.date), 0u);
    }
    auto reopened = ready_database(config);
    EXPECT_FALSE(reopened.get_metadata(50));
    EXPECT_EQ(reopened.size(), 1u);
}

namespace {

// A directory whose records have no vectors in "index.hnsw", each way such a
// directory comes about without a crash after a sync.
struct RecordsWithoutIndex {
    const char* name;
    std::function<void(const DatabaseConfig&, const fs::path&)> make;
};

const std::vector<RecordsWithoutIndex>& records_without_index() {
    static const std::vector<RecordsWithoutIndex> all = {
        {"synchronised, then index.hnsw deleted",
         [](const DatabaseConfig& config, const fs::path& dir) {
             {
                 auto database = ready_database(config);
                 for (float first = 1.0f; first <= 3.0f; first += 1.0f) {
                     add_or_fail(database, vector_of(DIMENSION, first), SAVED);
                 }
             }
             fs::remove(dir / "index.hnsw");
         }},
        {"killed before the first sync",
         [](const DatabaseConfig& config, const fs::path&) {
             write_then_die(config, [](VectorDatabase& database) {
                 for (float first = 1.0f; first <= 3.0f; first += 1.0f) add_in_child(database, first, SAVED);
             });
         }},
    };
    return all;
}

std::vector<std::uint64_t> ids_of(const std::vector<Metadata>& records) {
    std::vector<std::uint64_t> ids;
    for (const Metadata& record : records) ids.push_back(record.id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace

// An opening that finds records but no index keeps them and writes an empty
// index; the openings after it (before and after new vectors) keep them too.
TEST(DatabaseCrashRecords, ARecordKeptAtOneOpeningStaysAtTheNext) {
    for (const RecordsWithoutIndex& origin : records_without_index()) {
        SCOPED_TRACE(origin.name);
        TempDir dir;
        const DatabaseConfig config = small_config(dir.path(), DIMENSION);
        origin.make(config, dir.path());
        ASSERT_FALSE(fs::exists(dir / "index.hnsw"));
        const std::vector<std::uint64_t> kept{1, 2, 3};
        {
            auto first = ready_database(config);
            EXPECT_EQ(first.size(), 0u);
            EXPECT_EQ(ids_of(first.find_by_type(SAVED.type)), kept);
        }
        {
            auto second = ready_database(config);  // its index file holds no vector
            EXPECT_EQ(ids_of(second.find_by_type(SAVED.type)), kept);
            ASSERT_TRUE(second.sync());
            EXPECT_EQ(lines_holding(read_file(dir / "metadata.jsonl"), SAVED.date), 3u);
            EXPECT_EQ(add_or_fail(second, vector_of(DIMENSION, 4.0f), UNSAVED), 4u);
        }
        auto third = ready_database(config);  // every record lies below the vector
        EXPECT_EQ(third.size(), 1u);
        EXPECT_EQ(ids_of(third.find_by_type(SAVED.type)), kept);
        EXPECT_EQ(ids_of(third.find_by_type(UNSAVED.type)), std::vector<std::uint64_t>{4});
        EXPECT_EQ(third.remove_by_date(SAVED.date), 3u);  // a call removes them
    }
}

// A record that update_metadata stored for an id without a vector stays while
// it lies below the largest id of a saved vector, and goes once it lies above.
TEST(DatabaseCrashRecords, ARecordWithoutAVectorStaysBelowTheLargestSavedId) {
    TempDir dir;
    const DatabaseConfig config = small_config(dir.path());
    {
        auto database = ready_database(config);
        for (float first = 1.0f; first <= 5.0f; first += 1.0f) add_or_fail(database, vector_of(4, first));
        ASSERT_TRUE(database.remove(3));
        ASSERT_TRUE(database.update_metadata(3, UNSAVED));
        ASSERT_TRUE(database.update_metadata(9, UNSAVED));
    }
    auto reopened = ready_database(config);
    EXPECT_EQ(ids_of(reopened.find_by_type(UNSAVED.type)), std::vector<std::uint64_t>{3});
    EXPECT_EQ(add_or_fail(reopened, vector_of(4, 6.0f)), 10u);  // above the dropped id
}
