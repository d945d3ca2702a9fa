/*
 * These tests check how a vector database directory is created, opened and refused.
 * create_selvane_db lays out a fresh directory, open_database reads the settings from
 * "config.json" and rewrites that file in one fixed form, and init checks the settings and the
 * stored index and vectors file against each other. Most refusal tests snapshot or reread the
 * files afterwards to show that a refused open wrote nothing. The rest cover id assignment, calls
 * on a database that is not ready, and moving a database between handles.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include "database_fixture.hpp"
#include "kez/vector_database.hpp"

namespace fs = std::filesystem;
using namespace kez;
using namespace kez::testing;

namespace {

// The expected canonical file for a default database: keys in alphabetical order, two-space
// indent, no trailing newline, metric 0 standing for Cosine.
constexpr const char* DEFAULT_CONFIG =
    "{\n  \"dimension\": 512,\n  \"hnsw_m\": 16,\n  \"metric\": 0,\n  \"version\": 1\n}";

// Returns the inode of `path`, so a test can tell whether a file was replaced or left in place.
ino_t inode_of(const fs::path& path) {
    // The struct is value-initialised, so if stat fails the returned inode is 0.
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_ino;
}

}  // namespace

TEST(DatabaseOpen, FreshDatabaseHasOnlyItsConfigVectorsAndModels) {
    TempDir dir;
    const fs::path root = dir / "new" / "db";
    auto database = create_selvane_db(root);
    ASSERT_TRUE(database) << database.error().message;
    EXPECT_TRUE(database->is_ready());
    EXPECT_EQ(database->size(), 0u);

    EXPECT_TRUE(fs::is_directory(root / "models"));
    EXPECT_TRUE(fs::is_empty(root / "models"));
    // For the default 512 dimensions this works out to 64 + 20,480,000 = 20,480,064 bytes, so the
    // vectors file is sized up front before any vector is added.
    EXPECT_EQ(fs::file_size(root / "vectors.bin"), 64u + 10'000u * 512u * 4u);
    EXPECT_EQ(read_file(root / "config.json"), DEFAULT_CONFIG);
    EXPECT_FALSE(fs::exists(root / "index.hnsw"));
    EXPECT_FALSE(fs::exists(root / "metadata.jsonl"));
    // The three entries are "models", "vectors.bin" and "config.json". The index and metadata
    // files appear only later.
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator{}), 3);  // no temporary left

    // The first id handed out is 1, not 0.
    EXPECT_EQ(add_or_fail(*database, vector_of(512, 1.0f)), 1u);
}

TEST(DatabaseOpen, OpenNeedsConfigFile) {
    TempDir dir;
    { ASSERT_TRUE(create_selvane_db(dir.path())); }
    // Only the config file is removed. The vectors file stays, which shows that the config file
    // alone decides whether a database is found.
    fs::remove(dir / "config.json");
    ASSERT_TRUE(fs::exists(dir / "vectors.bin"));
    auto opened = open_database(dir.path());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, ErrorCode::IoError);
    EXPECT_EQ(opened.error().message, "Database not found at path");
    // A directory that does not exist at all is refused as well.
    EXPECT_FALSE(open_database(dir / "missing"));
}

TEST(DatabaseOpen, ConfigFileIsReadBackAndRewritten) {
    TempDir dir;
    {
        // The database is dropped at the end of this block, so the directory is closed before the
        // config file is overwritten.
        auto database = ready_database(small_config(dir.path(), 128, DistanceMetric::DotProduct));
        ASSERT_TRUE(database.is_ready());
    }
    // A member added by hand is dropped by the rewrite.
    write_text(dir / "config.json", R"({"dimension":128,"metric":2,"hnsw_m":8,"extra":"x"})");
    auto opened = open_database(dir.path());
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->config().dimension, 128u);
    EXPECT_EQ(opened->config().metric, DistanceMetric::DotProduct);
    EXPECT_EQ(opened->config().hnsw_m, 8u);
    // The file names no ef_search value, so the default of 50 applies.
    EXPECT_EQ(opened->config().hnsw_ef_search, 50u);
    EXPECT_EQ(opened->config().path, dir.path());
    // The rewrite keeps only the known keys in alphabetical order and adds "version": 1.
    EXPECT_EQ(read_file(dir / "config.json"),
              "{\n  \"dimension\": 128,\n  \"hnsw_m\": 8,\n  \"metric\": 2,\n  \"version\": 1\n}");
    EXPECT_EQ(add_or_fail(*opened, vector_of(128, 1.0f)), 1u);
    // The dimension read back from the file is 128, so a 512-wide vector is refused.
    EXPECT_FALSE(opened->add_vector(vector_of(512, 1.0f).view(), {}));
}

TEST(DatabaseOpen, EmptyConfigObjectOpensWithDefaults) {
    TempDir dir;
    { ASSERT_TRUE(create_selvane_db(dir.path())); }
    write_text(dir / "config.json", "{}");
    auto opened = open_database(dir.path());
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->config().dimension, 512u);
    EXPECT_EQ(opened->config().metric, DistanceMetric::Cosine);
    EXPECT_EQ(opened->config().hnsw_m, 16u);
    // An empty object is filled with the defaults and rewritten byte for byte as a freshly created
    // database would be.
    EXPECT_EQ(read_file(dir / "config.json"), DEFAULT_CONFIG);
}

TEST(DatabaseOpen, MalformedConfigFile) {
    TempDir dir;
    { ASSERT_TRUE(create_selvane_db(dir.path())); }
    // Broken syntax, a non-object top level, a string where a number belongs and a null all throw
    // rather than return an error.
    for (const char* text : {"{", "[1,2]", R"({"dimension":"512"})", R"({"hnsw_m":null})"}) {
        write_text(dir / "config.json", text);
        EXPECT_ANY_THROW((void)open_database(dir.path())) << text;
    }
    // Numbers that no setting can hold are refused instead of converted.
    for (const char* text : {R"({"dimension":1e300})", R"({"dimension":-1.5})", R"({"metric":3e9})"}) {
        write_text(dir / "config.json", text);
        auto opened = open_database(dir.path());
        ASSERT_FALSE(opened) << text;
        EXPECT_EQ(opened.error().code, ErrorCode::InvalidFormat);
    }
    // A metric is one byte: 257 names L2. The index was built for Cosine and
    // would refuse it.
    fs::remove(dir / "index.hnsw");
    // Fractions are dropped, so 512.9 gives dimension 512. Metric 257 keeps only its low byte, 1,
    // which gives L2.
    write_text(dir / "config.json", R"({"metric":257,"dimension":512.9})");
    auto opened = open_database(dir.path());
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->config().metric, DistanceMetric::L2);
    EXPECT_EQ(opened->config().dimension, 512u);
}

TEST(DatabaseOpen, SettingsOutOfRangeOrBooleanAreRefusedAndNothingIsRewritten) {
    TempDir dir;
    {
        ASSERT_TRUE(create_selvane_db(dir.path()));
    }
    // Each entry is just outside what its setting can hold or is a boolean. 4294967300 lies above
    // 2^32 − 1, the metric bounds lie one past the signed 32-bit range, and the last hnsw_m is
    // exactly 2^64.
    const char* refused[] = {
        R"({"dimension":4294967300})",
        R"({"dimension":-1})",
        R"({"dimension":true})",
        R"({"hnsw_m":-1})",
        R"({"hnsw_m":false})",
        R"({"metric":2147483648})",
        R"({"metric":-2147483649})",
        R"({"metric":true})",
        R"({"hnsw_m":18446744073709551616})",
    };
    for (const char* text : refused) {
        write_text(dir / "config.json", text);
        auto opened = open_database(dir.path());
        ASSERT_FALSE(opened) << text;
        EXPECT_EQ(opened.error().code, ErrorCode::InvalidFormat) << text;
        EXPECT_EQ(opened.error().message, "Invalid config file") << text;
        // The refused text is still in the file, so a refusal never triggers the rewrite.
        EXPECT_EQ(read_file(dir / "config.json"), text);
    }
    // The extremes that fit are taken as they are.
    write_text(dir / "config.json",
               R"({"dimension":512,"hnsw_m":18446744073709551615,"metric":-2147483648})");
    auto opened = open_database(dir.path());
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->config().hnsw_m, 18446744073709551615u);
    EXPECT_EQ(opened->config().metric, DistanceMetric::Cosine);
}

TEST(DatabaseOpen, ConfigFileThatIsNotUtf8SaysSo) {
    TempDir dir;
    {
        ASSERT_TRUE(create_selvane_db(dir.path()));
    }
    // Each string holds bytes that are not valid UTF-8. The UTF-8 check runs before parsing and
    // gives its own message.
    for (const std::string& text :
         {std::string("{\"dimension\": 8, \"x\": \"\xff\"}"), std::string("{\"a\": \xc3}"),
          std::string("{\"x\": \"\xed\xa0\x80\"}"), std::string("{\"x\": \"\xc0\xaf\"}")}) {
        write_text(dir / "config.json", text);
        auto opened = open_database(dir.path());
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().code, ErrorCode::InvalidFormat);
        EXPECT_EQ(opened.error().message, "Invalid config file: not valid UTF-8");
        // A refused file is left exactly as written.
        EXPECT_EQ(read_file(dir / "config.json"), text);
    }
    // UTF-8 that is valid is only text to the parser.
    write_text(dir / "config.json", "{\"dimension\": 512, \"note\": \"Gold \xc3\xa9 \xf0\x9f\x93\x88\"}");
    auto opened = open_database(dir.path());
    ASSERT_TRUE(opened) << opened.error().message;
}

TEST(DatabaseOpen, UnchangedConfigFileIsNotRewritten) {
    TempDir dir;
    { ASSERT_TRUE(create_selvane_db(dir.path())); }
    // This relies on a rewrite replacing the file. An unchanged inode then shows the open wrote
    // nothing.
    const ino_t before = inode_of(dir / "config.json");
    { ASSERT_TRUE(open_database(dir.path())); }
    EXPECT_EQ(inode_of(dir / "config.json"), before);
}

TEST(DatabaseOpen, ConfigFileThatCannotBeWrittenDoesNotFailInit) {
    TempDir dir;
    // A non-empty directory called "config.json" means the config file can be neither written nor
    // replaced.
    fs::create_directories(dir / "config.json" / "occupied");
    auto database = create_selvane_db(dir.path());
    ASSERT_TRUE(database) << database.error().message;
    EXPECT_TRUE(fs::is_directory(dir / "config.json"));
    // Creation still succeeds. The directory holds the blocking "config.json" directory beside
    // "vectors.bin" and "models".
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 3);
}

TEST(DatabaseOpen, IndexOfAnotherDimensionIsRefused) {
    TempDir dir;
    {
        auto database = ready_database(small_config(dir.path(), 4));
        add_or_fail(database, vector_of(4, 1.0f));
        ASSERT_TRUE(database.sync());
    }
    // "vectors.bin" would refuse too; without it only the index can tell.
    fs::remove(dir / "vectors.bin");
    // The new config asks for dimension 8, but the index on disk was built with dimension 4.
    VectorDatabase database(small_config(dir.path(), 8));
    auto ready = database.init();
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error().code, ErrorCode::DimensionMismatch);
    EXPECT_FALSE(database.is_ready());
    EXPECT_FALSE(fs::exists(dir / "vectors.bin"));  // the stores were not touched
}

TEST(DatabaseOpen, UnknownMetricInConfigFileIsRefusedAndNamed) {
    struct Case {
        const char* text;
        const char* message;  // empty: opens, with `metric`
        DistanceMetric metric;
    };
    // Only the low byte names a metric, so the number as written is named.
    const Case cases[] = {
        {R"({"metric":99})", "Invalid config file: unknown metric 99", {}},
        {R"({"metric":4})", "Invalid config file: unknown metric 4", {}},
        {R"({"metric":255})", "Invalid config file: unknown metric 255", {}},
        {R"({"metric":-1})", "Invalid config file: unknown metric -1", {}},
        {R"({"metric":355})", "Invalid config file: unknown metric 355", {}},
        {R"({"metric":3})", "", DistanceMetric::L2Squared},
        {R"({"metric":258})", "", DistanceMetric::DotProduct},
    };
    // Each case gets its own fresh directory, so a refused case cannot leave changes that affect
    // the next.
    for (const Case& item : cases) {
        TempDir dir;
        { ASSERT_TRUE(create_selvane_db(dir.path())); }
        fs::remove(dir / "index.hnsw");  // built for Cosine, it would refuse the others
        write_text(dir / "config.json", item.text);
        auto opened = open_database(dir.path());
        // An empty message marks a case that must open successfully.
        if (*item.message == '\0') {
            ASSERT_TRUE(opened) << item.text << ": " << opened.error().message;
            EXPECT_EQ(opened->config().metric, item.metric) << item.text;
            continue;
        }
        ASSERT_FALSE(opened) << item.text;
        EXPECT_EQ(opened.error().code, ErrorCode::InvalidFormat) << item.text;
        // The message names the number as written, for example -1, whose low byte would read as
        // 255.
        EXPECT_EQ(opened.error().message, item.message) << item.text;
        EXPECT_EQ(read_file(dir / "config.json"), item.text);
    }
}

TEST(DatabaseOpen, IndexOfAnotherMetricIsRefusedAndTheDirectoryStaysOpenable) {
    constexpr std::size_t METRIC_BYTE = 20;  // after magic, version, dimension and m
    struct Case {
        const char* name;
        DistanceMetric opened_with;
        int config_file_metric;  // -1: opened by init with `opened_with`, else by open_database
        int index_metric_byte;   // -1: as built (L2)
        const char* message;
    };
    const Case cases[] = {
        {"init, Cosine", DistanceMetric::Cosine, -1, -1,
         "Index metric mismatch: file has L2 but config has Cosine"},
        {"init, L2Squared", DistanceMetric::L2Squared, -1, -1,
         "Index metric mismatch: file has L2 but config has L2Squared"},
        {"config.json: 2", {}, 2, -1, "Index metric mismatch: file has L2 but config has DotProduct"},
        {"index byte 99", {}, 1, 99, "Index metric mismatch: file has 99 but config has L2"},
        {"index byte 3", {}, 1, 3, "Index metric mismatch: file has L2Squared but config has L2"},
    };
    // Every case builds an L2 database of dimension 4 holding one synced vector. It then
    // mismatches either the config passed to init, the config file, or the metric byte inside the
    // index.
    for (const Case& item : cases) {
        TempDir dir;
        {
            auto database = ready_database(small_config(dir.path()));
            add_or_fail(database, vector_of(4, 1.0f));
            ASSERT_TRUE(database.sync());
        }
        if (item.index_metric_byte >= 0) {
            std::string bytes = read_file(dir / "index.hnsw");
            // This confirms the offset really holds the metric before it is overwritten.
            ASSERT_EQ(bytes[METRIC_BYTE], static_cast<char>(DistanceMetric::L2));
            bytes[METRIC_BYTE] = static_cast<char>(item.index_metric_byte);
            write_text(dir / "index.hnsw", bytes);
        }
        if (item.config_file_metric >= 0) {
            write_text(dir / "config.json",
                       "{\"dimension\":4,\"metric\":" + std::to_string(item.config_file_metric) + "}");
        }
        const auto before = directory_snapshot(dir.path());
        Result<void> ready;
        if (item.config_file_metric < 0) {
            VectorDatabase database(small_config(dir.path(), 4, item.opened_with));
            ready = database.init();
            EXPECT_FALSE(database.is_ready()) << item.name;
        } else {
            auto opened = open_database(dir.path());
            // The opened database is discarded and only its success or error is kept, so both
            // paths compare alike.
            ready = opened ? Result<void>{} : Result<void>{opened.error()};
        }
        ASSERT_FALSE(ready) << item.name;
        EXPECT_EQ(ready.error().code, ErrorCode::InvalidArgument) << item.name;
        EXPECT_EQ(ready.error().message, item.message) << item.name;
        // Refused before "config.json" (or anything else) was written.
        EXPECT_EQ(directory_snapshot(dir.path()), before) << item.name;
        if (item.config_file_metric < 0) {
            // The refused init left the directory intact, so it opens as built, with L2 and one
            // vector.
            auto again = open_database(dir.path());
            ASSERT_TRUE(again) << item.name << ": " << again.error().message;
            EXPECT_EQ(again->config().metric, DistanceMetric::L2) << item.name;
            EXPECT_EQ(again->size(), 1u) << item.name;
        }
    }
}

TEST(DatabaseOpen, OpeningWithAnotherMetricLeavesTheEarlierHandleOpen) {
    TempDir dir;
    auto earlier = ready_database(small_config(dir.path()));
    add_or_fail(earlier, vector_of(4, 1.0f));
    ASSERT_TRUE(earlier.sync());
    add_or_fail(earlier, vector_of(4, 2.0f));  // not on disk yet
    VectorDatabase other(small_config(dir.path(), 4, DistanceMetric::DotProduct));
    auto ready = other.init();
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error().message, "Index metric mismatch: file has L2 but config has DotProduct");
    EXPECT_FALSE(other.is_ready());
    ASSERT_TRUE(earlier.is_ready());
    // This handle was not disturbed by the refused open, so its ids go on from 1 and 2 to 3.
    EXPECT_EQ(add_or_fail(earlier, vector_of(4, 3.0f)), 3u);
    ASSERT_TRUE(earlier.sync());
    earlier = VectorDatabase(small_config(dir / "elsewhere"));  // closes it
    auto reopened = open_database(dir.path());
    ASSERT_TRUE(reopened) << reopened.error().message;
    // All three vectors reached disk, including the one that was not yet synced when the other
    // handle was refused.
    EXPECT_EQ(reopened->size(), 3u);
    EXPECT_EQ(reopened->config().metric, DistanceMetric::L2);
}

TEST(DatabaseOpen, VectorsFileOfAnotherDimensionIsRefused) {
    TempDir dir;
    { ASSERT_TRUE(ready_database(small_config(dir.path(), 4)).is_ready()); }
    fs::remove(dir / "index.hnsw");  // so that only "vectors.bin" can tell
    // With the index removed, the dimension mismatch is caught by the vectors file, and its
    // message gives both sizes.
    VectorDatabase database(small_config(dir.path(), 8));
    auto ready = database.init();
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error().code, ErrorCode::DimensionMismatch);
    EXPECT_EQ(ready.error().message, "Dimension mismatch: file has 4 but config has 8");
}

TEST(DatabaseOpen, UnusableSettingsAreRefusedBeforeAnyFileIsTouched) {
    struct Case {
        const char* name;
        void (*spoil)(DatabaseConfig&);
    };
    // Each case breaks one setting. The "m 1" case together with the accepted smallest values
    // below shows that hnsw_m must be at least 2.
    const Case cases[] = {
        {"dimension 0", [](DatabaseConfig& c) { c.dimension = 0; }},
        {"m 0", [](DatabaseConfig& c) { c.hnsw_m = 0; }},
        {"m 1", [](DatabaseConfig& c) { c.hnsw_m = 1; }},
        {"ef_construction 0", [](DatabaseConfig& c) { c.hnsw_ef_construction = 0; }},
        {"metric 99", [](DatabaseConfig& c) { c.metric = static_cast<DistanceMetric>(99); }},
        {"metric 4", [](DatabaseConfig& c) { c.metric = static_cast<DistanceMetric>(4); }},
    };
    for (const Case& item : cases) {
        TempDir dir;
        DatabaseConfig config = small_config(dir / "db");
        item.spoil(config);
        VectorDatabase database(config);
        auto ready = database.init();
        ASSERT_FALSE(ready) << item.name;
        EXPECT_EQ(ready.error().code, ErrorCode::InvalidArgument) << item.name;
        // Refused settings create not even the database directory.
        EXPECT_FALSE(fs::exists(dir / "db")) << item.name;
    }
    // The smallest accepted settings: dimension 1, m 2, ef_construction 1. The placeholder path is
    // replaced before use.
    DatabaseConfig smallest = small_config("unused");
    smallest.dimension = 1;
    smallest.hnsw_m = 2;
    smallest.hnsw_ef_construction = 1;
    TempDir dir;
    smallest.path = dir.path();
    EXPECT_TRUE(ready_database(smallest).is_ready());
}

TEST(DatabaseOpen, SecondInitIsRefusedAndChangesNothing) {
    TempDir dir;
    auto database = ready_database(small_config(dir.path()));
    add_or_fail(database, vector_of(4, 1.0f));
    // A handle that is already ready refuses a second init and keeps its data and next id.
    auto again = database.init();
    ASSERT_FALSE(again);
    EXPECT_TRUE(database.is_ready());
    EXPECT_EQ(database.size(), 1u);
    EXPECT_EQ(add_or_fail(database, vector_of(4, 2.0f)), 2u);
}

TEST(DatabaseOpen, NextIdLiesAboveEveryRemainingRecord) {
    TempDir dir;
    {
        auto database = ready_database(small_config(dir.path()));
        for (int i = 1; i <= 10; ++i) add_or_fail(database, vector_of(4, static_cast<float>(i)));
        ASSERT_TRUE(database.remove(3));
        ASSERT_TRUE(database.remove(10));
        ASSERT_TRUE(database.sync());
    }
    VectorDatabase database(small_config(dir.path()));
    ASSERT_TRUE(database.init());
    // After removing 3 and 10 from ids 1 to 10, the largest id left is 9, so the next id is 10.
    // Removed ids are not reused beyond that largest live id.
    EXPECT_EQ(add_or_fail(database, vector_of(4, 11.0f)), 10u);
}

TEST(DatabaseOpen, IdsNeverWrap) {
    constexpr std::uint64_t LAST = std::numeric_limits<std::uint64_t>::max();
    TempDir dir;
    { ASSERT_TRUE(ready_database(small_config(dir.path())).is_ready()); }
    // The metadata file is replaced by one record whose id is one below the largest 64-bit value.
    write_text(dir / "metadata.jsonl", "{\"id\":" + std::to_string(LAST - 1) + "}\n");
    {
        VectorDatabase database(small_config(dir.path()));
        ASSERT_TRUE(database.init());
        // The next id is the largest value, and the one after that would wrap to 0.
        EXPECT_EQ(add_or_fail(database, vector_of(4, 1.0f)), LAST);
        auto exhausted = database.add_vector(vector_of(4, 2.0f).view(), {});
        ASSERT_FALSE(exhausted);
        EXPECT_EQ(exhausted.error().code, ErrorCode::CapacityExceeded);
        EXPECT_EQ(database.size(), 1u);
    }
    // Reopened: the largest live id is the last one, so nothing is left.
    VectorDatabase database(small_config(dir.path()));
    ASSERT_TRUE(database.init());
    auto exhausted = database.add_vector(vector_of(4, 3.0f).view(), {});
    ASSERT_FALSE(exhausted);
    EXPECT_EQ(exhausted.error().code, ErrorCode::CapacityExceeded);
    // No record appears at id 0, so the exhausted counter did not wrap.
    EXPECT_FALSE(database.get_metadata(0));
}

TEST(DatabaseOpen, NotReadyDatabaseTouchesNothing) {
    TempDir dir;
    VectorDatabase database(small_config(dir / "db"));
    EXPECT_FALSE(database.is_ready());
    const Vector vector = vector_of(4, 1.0f);
    EXPECT_FALSE(database.add_vector(vector.view(), {}));
    EXPECT_FALSE(database.query_vector(vector.view(), {}));
    EXPECT_FALSE(database.remove(1));
    EXPECT_EQ(database.remove_by_date("2024-01-01"), 0u);  // a plain count, never an error
    EXPECT_FALSE(database.update_metadata(1, {}));
    EXPECT_FALSE(database.sync());
    EXPECT_FALSE(database.compact());
    EXPECT_FALSE(database.export_training_data(dir / "out.jsonl"));
    // optimize returns nothing, so the test only checks that the later calls still find nothing.
    database.optimize();
    EXPECT_EQ(database.size(), 0u);
    EXPECT_EQ(database.count_by_type(DocumentType::Journal), 0u);
    EXPECT_FALSE(database.get_vector(1));
    EXPECT_FALSE(database.get_metadata(1));
    EXPECT_TRUE(database.find_by_date("").empty());
    EXPECT_TRUE(database.find_by_asset("").empty());
    EXPECT_TRUE(database.all_dates().empty());
    EXPECT_EQ(database.stats().total_vectors, 0u);
    // Not even the database's own subdirectory was created.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(DatabaseOpen, MovesCarryTheDatabase) {
    TempDir dir;
    auto first = ready_database(small_config(dir / "a"));
    add_or_fail(first, vector_of(4, 1.0f));
    VectorDatabase second(std::move(first));
    // The moved-from handle is left not ready and reports size 0.
    EXPECT_FALSE(first.is_ready());
    EXPECT_EQ(first.size(), 0u);
    EXPECT_TRUE(second.is_ready());
    // The id counter travels with the move, so the next id is 2.
    EXPECT_EQ(add_or_fail(second, vector_of(4, 2.0f)), 2u);

    // Assigning over a ready database synchronises it first.
    auto third = ready_database(small_config(dir / "b"));
    add_or_fail(third, vector_of(4, 3.0f));
    third = std::move(second);
    // The index file in "b" shows that the target was synced before it was overwritten.
    EXPECT_TRUE(fs::exists(dir / "b" / "index.hnsw"));
    EXPECT_EQ(third.size(), 2u);
    // After the move the handle serves directory "a" with its two vectors.
    EXPECT_EQ(third.config().path, dir / "a");
    EXPECT_FALSE(second.is_ready());
}
