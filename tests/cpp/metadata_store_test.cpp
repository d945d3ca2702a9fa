/*
 * Tests for two things: the one-line JSON text of a metadata record, and a file-backed store of
 * records keyed by id. The line tests fix the exact serialised text and which value type each key
 * accepts when read back. The store tests follow a record through init or load (replaying the
 * file), add (appends a line at once), update and remove (memory only, marking the store dirty),
 * and sync (rewrites one line per record, only when the content changed). They also check the
 * date, type and asset lookups against a full scan. Failures that need a file-size limit or
 * dropped privileges run inside expect_in_child.
 */
#include "kez/metadata_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "storage/metadata_json.hpp"
#include "storage_test_support.hpp"

namespace fs = std::filesystem;
using kez::DocumentType;
using kez::Metadata;
using kez::MetadataStore;
using kez::test::read_file;
using kez::test::TempDir;
using kez::test::write_file;

namespace {

// Sets every stored field, plus transient_text, which the expected line leaves out and a reload
// returns empty. The negative updated_at checks that the times are written and read as signed
// numbers.
Metadata full_record() {
    Metadata m;
    m.id = 42;
    m.type = DocumentType::Chart;
    m.date = "2024-03-15";
    m.source_file = "/data/charts/gold.png";
    m.asset = "Gold \xC3\xA9";  // "Gold é"
    m.bias = "BEARISH";
    m.gold_price = 2650.5f;
    m.silver_price = 31.25f;
    m.gsr = 84.8f;
    m.dxy = 104.0f;
    m.vix = 13.5f;
    m.yield_10y = 4.25f;
    // A 64-character hash: 32 'a' then 32 'f'.
    m.content_hash = std::string(32, 'a') + std::string(32, 'f');
    m.created_at = 1'700'000'000'000;
    m.updated_at = -5;
    m.transient_text = "never stored";
    return m;
}

// Only id, date, type and asset are set; every other field keeps its default. As the sparse case
// shows, those defaults are written as "" and 0, and unset figures are not written at all.
Metadata record(std::uint64_t id, std::string date = "", DocumentType type = DocumentType::Journal,
                std::string asset = "") {
    Metadata m;
    m.id = id;
    m.date = std::move(date);
    m.type = type;
    m.asset = std::move(asset);
    return m;
}

// Sorting makes each comparison independent of the order in which all() and the find_by_* lookups
// return records.
std::vector<std::uint64_t> ids_of(std::vector<Metadata> records) {
    std::vector<std::uint64_t> ids;
    for (const Metadata& m : records) ids.push_back(m.id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Compares every stored field but not transient_text. The figures are compared exactly, so a float
// written to the line must read back as the same float.
void expect_same(const Metadata& a, const Metadata& b) {
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(a.date, b.date);
    EXPECT_EQ(a.source_file, b.source_file);
    EXPECT_EQ(a.asset, b.asset);
    EXPECT_EQ(a.bias, b.bias);
    EXPECT_EQ(a.gold_price, b.gold_price);
    EXPECT_EQ(a.silver_price, b.silver_price);
    EXPECT_EQ(a.gsr, b.gsr);
    EXPECT_EQ(a.dxy, b.dxy);
    EXPECT_EQ(a.vix, b.vix);
    EXPECT_EQ(a.yield_10y, b.yield_10y);
    EXPECT_EQ(a.content_hash, b.content_hash);
    EXPECT_EQ(a.created_at, b.created_at);
    EXPECT_EQ(a.updated_at, b.updated_at);
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
// void. Returning the store by value relies on MetadataStore being movable.
MetadataStore loaded(const fs::path& path) {
    MetadataStore store(path);
    EXPECT_TRUE(store.init());
    return store;
}

}  // namespace

// Keys come in alphabetical order with no spaces, and type is written as its number (Chart is 1).
// Floats are written as the double they widen to: 2650.5f stays 2650.5, but 84.8f becomes
// 84.80000305175781.
TEST(MetadataLine, FullRecordIsOneCompactObjectWithSortedKeys) {
    EXPECT_EQ(
        kez::metadata_to_json_line(full_record()),
        "{\"asset\":\"Gold \xC3\xA9\",\"bias\":\"BEARISH\",\"content_hash\":\"" + std::string(32, 'a') +
            std::string(32, 'f') +
            "\",\"created_at\":1700000000000,\"date\":\"2024-03-15\",\"dxy\":104.0,\"gold_price\":2650.5,"
            "\"gsr\":84.80000305175781,\"id\":42,\"silver_price\":31.25,\"source_file\":\"/data/charts/"
            "gold.png\",\"type\":1,\"updated_at\":-5,\"vix\":13.5,\"yield_10y\":4.25}");

    // Only bias and two figures are set here. The unset figures gold_price, dxy, vix and yield_10y
    // vanish from the line, while the strings and integers still appear with empty or zero values.
    Metadata sparse;
    sparse.id = 7;
    sparse.type = DocumentType::Journal;
    sparse.bias = "BULLISH";
    sparse.silver_price = 31.25f;
    sparse.gsr = 84.8f;
    EXPECT_EQ(kez::metadata_to_json_line(sparse),
              "{\"asset\":\"\",\"bias\":\"BULLISH\",\"content_hash\":\"\",\"created_at\":0,\"date\":\"\","
              "\"gsr\":84.80000305175781,\"id\":7,\"silver_price\":31.25,\"source_file\":\"\",\"type\":0,"
              "\"updated_at\":0}");
}

// The stray 0xFF byte is replaced by EF BF BD, the UTF-8 form of U+FFFD. NaN and infinity are
// written as null, so the line stays valid JSON.
TEST(MetadataLine, InvalidTextAndNonFiniteFiguresStillMakeAValidLine) {
    Metadata m = record(3);
    m.source_file = "bad\xFFname";
    m.gold_price = std::numeric_limits<float>::quiet_NaN();
    m.vix = std::numeric_limits<float>::infinity();
    const std::string line = kez::metadata_to_json_line(m);
    EXPECT_NE(line.find("\"source_file\":\"bad\xEF\xBF\xBDname\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"gold_price\":null"), std::string::npos) << line;
    EXPECT_NE(line.find("\"vix\":null"), std::string::npos) << line;

    // Reading null back gives an empty optional, not NaN or infinity.
    const auto back = kez::metadata_from_json_line(line);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->source_file, "bad\xEF\xBF\xBDname");
    EXPECT_FALSE(back->gold_price);
    EXPECT_FALSE(back->vix);
}

// Each row gives a line and whether a record comes back; kept rows also give the expected id, type
// as an int, gsr and created_at.
TEST(MetadataLine, LoaderAcceptsOnlyTheValueTypesOfEachKey) {
    struct Case {
        const char* line;
        bool kept;
        std::uint64_t id = 0;
        int type = 0;
        std::optional<float> gsr = std::nullopt;
        std::int64_t created_at = 0;
    };
    // type is read as a 32-bit number and then cut to 8 bits: 300 becomes 300 - 256 = 44, and -1
    // becomes 255. true counts as 1 and 2.9 is truncated to 2. id must be a non-negative number
    // within 64 bits. gsr takes numbers and booleans, but not values beyond float range.
    // created_at stops at 2^63 - 1. The string keys reject anything but a string, null included.
    // Only a CR may follow the object.
    const Case cases[] = {
        {R"({"id":5})", true, 5, 0},  // no "type" means Journal
        {R"({"id":5,"type":300})", true, 5, 44},
        {R"({"id":5,"type":-1})", true, 5, 255},
        {R"({"id":5,"type":true})", true, 5, 1},
        {R"({"id":5,"type":2.9})", true, 5, 2},
        {R"({"id":5,"type":11})", true, 5, 11},
        {R"({"id":5,"type":"1"})", false},
        {R"({"id":5,"type":1e12})", false},        // not a 32-bit number
        {R"({"id":5,"type":4294967297})", false},  // nor this
        {R"({"id":3.7})", true, 3, 0},             // truncated
        {R"({"id":18446744073709551615})", true, 18446744073709551615u, 0},
        {R"({"id":1e30})", false},  // beyond 64 bits
        {R"({"id":-1})", false},
        {R"({"id":-2.5})", false},
        {R"({"id":true})", false},
        {R"({"id":"5"})", false},
        {R"({"id":5,"gsr":true})", true, 5, 0, 1.0f},
        {R"({"id":5,"gsr":false})", true, 5, 0, 0.0f},
        {R"({"id":5,"gsr":84})", true, 5, 0, 84.0f},
        {R"({"id":5,"gsr":null})", true, 5, 0, std::nullopt},
        {R"({"id":5,"gsr":"3.1"})", false},
        {R"({"id":5,"gsr":1e300})", false},  // no float holds it
        {R"({"id":5,"gsr":[1]})", false},
        {R"({"id":5,"created_at":-7})", true, 5, 0, std::nullopt, -7},
        {R"({"id":5,"created_at":1.9})", true, 5, 0, std::nullopt, 1},
        {R"({"id":5,"created_at":9223372036854775808})", false},
        {R"({"id":5,"created_at":1e30})", false},
        {R"({"id":5,"created_at":false})", false},
        {R"({"id":5,"date":7})", false},
        {R"({"id":5,"bias":null})", false},
        {R"({"id":5,"unknown":{"a":[]}})", true, 5, 0},  // unknown keys are ignored
        {"{\"id\":5}\r", true, 5, 0},                    // a CR before the line end
        {R"({"id":5} trailing)", false},
        {R"({"id":5} // comment)", false},
        {R"([{"id":5}])", false},
        {R"("just a string")", false},
        {"plain text", false},
        {"", false},
    };
    // SCOPED_TRACE puts the line under test into any failure message. The ASSERT ends the whole
    // test at the first row whose keep-or-drop outcome is wrong.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const auto parsed = kez::metadata_from_json_line(c.line);
        ASSERT_EQ(parsed.has_value(), c.kept);
        if (!parsed) continue;
        EXPECT_EQ(parsed->id, c.id);
        EXPECT_EQ(static_cast<int>(parsed->type), c.type);
        EXPECT_EQ(parsed->gsr, c.gsr);
        EXPECT_EQ(parsed->created_at, c.created_at);
    }
}

// Each add writes its line straight away, so a second store on the same path sees both records
// before the writer is destroyed.
TEST(MetadataStore, AddedRecordsSurviveAReopenWithoutSync) {
    TempDir dir;
    const fs::path path = dir / "metadata.jsonl";
    {
        MetadataStore store(path);
        ASSERT_TRUE(store.init());
        ASSERT_TRUE(store.add(full_record()));
        ASSERT_TRUE(store.add(record(43, "2024-03-16")));
        // Destruction would rewrite the file; read it before that.
        MetadataStore reader = loaded(path);
        // The reader has just replayed the file and changed nothing, so it is not dirty.
        ASSERT_EQ(reader.size(), 2u);
        const auto back = reader.get(42);
        ASSERT_TRUE(back);
        expect_same(*back, full_record());
        EXPECT_TRUE(back->transient_text.empty());
        EXPECT_FALSE(reader.dirty());
    }
    // After both stores are destroyed, the file still yields the same two records.
    MetadataStore after = loaded(path);
    EXPECT_EQ(after.size(), 2u);
}

// When the file is replayed, a later line for an id replaces the earlier one. Blank, non-JSON and
// array lines are skipped, and so is the id 6 line, because its dxy is a string. The last line is
// read even without a line feed.
TEST(MetadataStore, LaterLinesWinAndUnreadableLinesAreSkipped) {
    TempDir dir;
    const fs::path path = dir / "metadata.jsonl";
    const std::string content =
        "{\"id\":5,\"date\":\"first\"}\n"
        "\n"
        "not json\n"
        "[1,2]\n"
        "{\"id\":6,\"dxy\":\"3.1\"}\n"
        "{\"id\":5,\"date\":\"second\"}\n"
        "{\"id\":7}\n"
        "{\"id\":5,\"date\":\"second\"}";  // a last line without a line feed
    write_file(path, content);

    MetadataStore store(path);
    ASSERT_TRUE(store.update(record(100)));  // held before loading: kept
    ASSERT_TRUE(store.load());
    // 100 comes from the update made before load: loading merged the file into the store's records
    // rather than clearing them first.
    EXPECT_EQ(ids_of(store.all()), (std::vector<std::uint64_t>{5, 7, 100}));
    EXPECT_EQ(store.get(5)->date, "second");

    // Loading leaves the store clean even though the file holds duplicates and junk. A clean sync
    // leaves the file byte for byte as it was.
    MetadataStore fresh = loaded(path);
    EXPECT_FALSE(fresh.dirty());
    ASSERT_TRUE(fresh.sync());  // clean: the file stays as it is, duplicates included
    EXPECT_EQ(read_file(path), content);
}

// init takes a missing file as an empty store, while load returns the open failure as an error.
TEST(MetadataStore, MissingFileIsAnEmptyStoreAndLoadReportsIt) {
    TempDir dir;
    MetadataStore store(dir / "metadata.jsonl");
    ASSERT_TRUE(store.init());
    EXPECT_EQ(store.size(), 0u);
    auto missing = store.load();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Failed to open metadata file");
}

// Every add appends a line, even for an id already present; update and remove only change memory
// and mark the store dirty.
TEST(MetadataStore, SyncRewritesOneLinePerRecordAndAppendsLandInTheNewFile) {
    TempDir dir;
    const fs::path path = dir / "metadata.jsonl";
    MetadataStore store(path);
    ASSERT_TRUE(store.init());
    ASSERT_TRUE(store.add(record(1, "2024-01-01")));
    ASSERT_TRUE(store.add(record(1, "2024-01-02")));  // appended twice
    ASSERT_TRUE(store.add(record(2)));
    ASSERT_TRUE(store.update(record(3)));
    ASSERT_TRUE(store.remove(2));
    const std::string appended = read_file(path);
    // Three line feeds, one from each add; update(3) and remove(2) wrote nothing.
    EXPECT_EQ(std::count(appended.begin(), appended.end(), '\n'), 3);
    EXPECT_TRUE(store.dirty());

    ASSERT_TRUE(store.sync());
    EXPECT_FALSE(store.dirty());
    const std::string rewritten = read_file(path);
    // After sync, one line for each live record: ids 1 and 3.
    EXPECT_EQ(std::count(rewritten.begin(), rewritten.end(), '\n'), 2);
    EXPECT_EQ(ids_of(loaded(path).all()), (std::vector<std::uint64_t>{1, 3}));

    // The append stream must follow the replaced file.
    ASSERT_TRUE(store.add(record(4)));
    // The new line follows the rewritten content directly, so the append went to the file now at
    // the path.
    EXPECT_EQ(read_file(path), rewritten + kez::metadata_to_json_line(record(4)) + "\n");
    EXPECT_EQ(ids_of(loaded(path).all()), (std::vector<std::uint64_t>{1, 3, 4}));
}

// The store is dirty but its content is unchanged, so sync must neither rewrite nor replace the
// file.
TEST(MetadataStore, SyncWithNothingChangedLeavesTheFileAlone) {
    TempDir dir;
    const fs::path path = dir / "metadata.jsonl";
    MetadataStore store(path);
    // No init here: update works on an unloaded store, and sync creates the file.
    ASSERT_TRUE(store.update(record(1)));
    ASSERT_TRUE(store.sync());
    // Comparing inode numbers tells whether the path now names a different file.
    const auto inode = [&] {
        struct stat status {};
        ::stat(path.c_str(), &status);
        return status.st_ino;
    };
    const auto before = inode();
    ASSERT_TRUE(store.remove(99));  // unknown id: dirty, yet the same content
    ASSERT_TRUE(store.update(record(1)));
    EXPECT_TRUE(store.dirty());
    ASSERT_TRUE(store.sync());
    EXPECT_FALSE(store.dirty());
    EXPECT_EQ(inode(), before);  // not replaced
    EXPECT_EQ(read_file(path), kez::metadata_to_json_line(record(1)) + "\n");
}

// A rewrite that fails partway leaves the old file byte for byte as it was. The store stays dirty
// with all four records, so a later sync can succeed.
TEST(MetadataStore, FailedRewriteKeepsTheOldFileAndTheRecords) {
    TempDir dir;
    const fs::path path = dir / "metadata.jsonl";
    {
        MetadataStore store(path);
        for (std::uint64_t id = 1; id <= 3; ++id)
            ASSERT_TRUE(store.add(record(id, "2024-05-0" + std::to_string(id))));
    }
    const std::string before = read_file(path);
    kez::test::expect_in_child([&] {
        MetadataStore store(path);
        ASSERT_TRUE(store.init());
        Metadata big = record(4);
        // A 64 KiB source_file makes the rewritten content larger than the 16 KiB limit set just
        // below.
        big.source_file = std::string(64 * 1024, 'x');
        ASSERT_TRUE(store.update(big));
        kez::test::limit_file_size(16 * 1024);
        auto failed = store.sync();
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().code, kez::ErrorCode::IoError);
        EXPECT_TRUE(store.dirty());
        EXPECT_EQ(store.size(), 4u);
        EXPECT_EQ(read_file(path), before);
        // No temporary file is left behind either.
        EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator{}), 1);

        kez::test::unlimit_file_size();
        // With the limit lifted, the same dirty records are written out.
        ASSERT_TRUE(store.sync());
        EXPECT_FALSE(store.dirty());
        EXPECT_EQ(loaded(path).size(), 4u);
    });

    // The parent directory "gone" does not exist, so every open of the file fails.
    MetadataStore orphan(dir / "gone" / "metadata.jsonl");
    ASSERT_TRUE(orphan.update(record(1)));
    auto no_directory = orphan.sync();
    ASSERT_FALSE(no_directory);
    EXPECT_EQ(no_directory.error().message, "Failed to open metadata file for writing");
    EXPECT_TRUE(orphan.dirty());
    auto no_append = orphan.add(record(2));
    ASSERT_FALSE(no_append);
    EXPECT_EQ(no_append.error().message, "Failed to open metadata file for append");
    EXPECT_TRUE(orphan.contains(2));  // kept, for the next rewrite or the owner to undo
}

// A rewrite keeps the file's permission bits. It also refuses when the file itself cannot be
// opened for writing, and when a directory stands at the path.
TEST(MetadataStore, RewriteRefusesWhatCouldNotBeOpenedForWritingAndKeepsFileModes) {
    TempDir dir;
    const fs::path path = dir / "metadata.jsonl";
    {
        MetadataStore store(path);
        ASSERT_TRUE(store.add(record(1)));
    }
    const std::string before = read_file(path);

    // A private file stays private.
    ::chmod(path.c_str(), 0600);
    {
        MetadataStore store(path);
        ASSERT_TRUE(store.init());
        ASSERT_TRUE(store.update(record(2)));
        ASSERT_TRUE(store.sync());
    }
    struct stat status {};
    ::stat(path.c_str(), &status);
    // After the rewrite the file still has mode 0600.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    const std::string rewritten = read_file(path);

    // A read-only file is not replaced behind its owner's back.
    ::chmod(path.c_str(), 0444);
    ::chmod(dir.path().c_str(), 0777);
    kez::test::expect_in_child([&] {
        kez::test::drop_privileges();
        MetadataStore store(path);
        ASSERT_TRUE(store.init());
        ASSERT_TRUE(store.update(record(3)));
        auto refused = store.sync();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "Failed to open metadata file for writing");
    });
    EXPECT_EQ(read_file(path), rewritten);
    // Shows that the earlier sync really rewrote the file, adding record 2, so the unchanged
    // content after the refusal means something.
    EXPECT_NE(rewritten, before);

    // A directory in the file's place is reported as the open's failure.
    const fs::path directory = dir / "as_directory";
    fs::create_directories(directory);
    MetadataStore on_directory(directory);
    ASSERT_TRUE(on_directory.update(record(1)));
    auto refused = on_directory.sync();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Failed to open metadata file for writing");
    // The directory is still there after the refused sync.
    EXPECT_TRUE(fs::is_directory(directory));
}

// A failed append removes its partial line and reports an IoError, but keeps the record in memory
// for the caller to remove. The next add then succeeds.
TEST(MetadataStore, FailedAppendIsReportedCutOffAndRetriedWithAFreshStream) {
    TempDir dir;
    const fs::path path = dir / "metadata.jsonl";
    kez::test::expect_in_child([&] {
        MetadataStore store(path);
        ASSERT_TRUE(store.init());
        ASSERT_TRUE(store.add(record(1)));
        const std::string before = read_file(path);

        // About 40 more bytes fit, while the line with a 200-byte source_file is longer, so the
        // write stops partway.
        kez::test::limit_file_size(before.size() + 40);  // room for part of a line only
        Metadata big = record(2);
        big.source_file = std::string(200, 'y');
        auto failed = store.add(big);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().code, kez::ErrorCode::IoError);
        EXPECT_EQ(failed.error().message, "Failed to open metadata file for append");
        EXPECT_EQ(read_file(path), before);  // the partial line is gone again
        EXPECT_TRUE(store.contains(2));
        ASSERT_TRUE(store.remove(2));  // what the owner does to undo the add

        kez::test::unlimit_file_size();
        ASSERT_TRUE(store.add(record(3)));
        // The reload finds no leftover fragment between records 1 and 3.
        EXPECT_EQ(ids_of(loaded(path).all()), (std::vector<std::uint64_t>{1, 3}));
    });
}

// The file ends partway through the line for id 2. Finding 3 on reload shows the new line was not
// joined onto the broken one.
TEST(MetadataStore, AppendAfterACrashedLineKeepsTheNewRecord) {
    TempDir dir;
    const fs::path path = dir / "metadata.jsonl";
    write_file(path, "{\"id\":1}\n{\"id\":2,\"da");  // cut off in the middle
    {
        MetadataStore store(path);
        ASSERT_TRUE(store.init());
        ASSERT_TRUE(store.add(record(3)));
        EXPECT_EQ(ids_of(loaded(path).all()), (std::vector<std::uint64_t>{1, 3}));
    }
}

// Lookups match whole values byte for byte and are case-sensitive: a trailing space, an unpadded
// month or "GOLD" finds nothing. An empty date or empty asset is a key like any other.
TEST(MetadataStore, LookUpsMatchExactBytesAndFollowEveryChange) {
    TempDir dir;
    MetadataStore store(dir / "metadata.jsonl");
    ASSERT_TRUE(store.update(record(1, "2024-01-05", DocumentType::Journal, "gold")));
    ASSERT_TRUE(store.update(record(2, "2024-01-05 ", DocumentType::Chart, "gold")));
    ASSERT_TRUE(store.update(record(3, "2024-1-05", DocumentType::Chart, "")));
    ASSERT_TRUE(store.update(record(4, "", DocumentType::Unknown, "silver")));

    EXPECT_EQ(ids_of(store.find_by_date("2024-01-05")), std::vector<std::uint64_t>{1});
    EXPECT_EQ(ids_of(store.find_by_date("")), std::vector<std::uint64_t>{4});
    EXPECT_EQ(ids_of(store.find_by_type(DocumentType::Chart)), (std::vector<std::uint64_t>{2, 3}));
    EXPECT_EQ(ids_of(store.find_by_asset("gold")), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(ids_of(store.find_by_asset("")), std::vector<std::uint64_t>{3});
    EXPECT_TRUE(store.find_by_asset("GOLD").empty());

    // Moving record 1 to another date, type and asset must take it out of its old lookups and put
    // it into the new ones.
    ASSERT_TRUE(store.update(record(1, "2024-02-01", DocumentType::Chart, "silver")));
    ASSERT_TRUE(store.remove(2));
    EXPECT_TRUE(store.find_by_date("2024-01-05").empty());
    EXPECT_EQ(ids_of(store.find_by_type(DocumentType::Chart)), (std::vector<std::uint64_t>{1, 3}));
    EXPECT_TRUE(store.find_by_type(DocumentType::Journal).empty());
    EXPECT_EQ(ids_of(store.find_by_asset("silver")), (std::vector<std::uint64_t>{1, 4}));
    // The returned record carries its current asset, not the value it had when first added.
    EXPECT_EQ(store.find_by_asset("silver").front().asset, "silver");  // copies of the current record
}

// 3000 seeded steps over ids 0 to 49: action 0 removes, 1 adds, 2 and 3 update. Each lookup is
// then checked against a scan of all().
TEST(MetadataStore, LookUpsAgreeWithAFullScanUnderRandomChanges) {
    TempDir dir;
    const fs::path path = dir / "metadata.jsonl";
    MetadataStore store(path);
    std::mt19937 random(11);
    const std::string dates[] = {"2024-01-01", "2024-01-02", ""};
    const std::string assets[] = {"gold", "silver", ""};
    for (int step = 0; step < 3000; ++step) {
        const std::uint64_t id = random() % 50;
        const int action = static_cast<int>(random() % 4);
        if (action == 0) {
            ASSERT_TRUE(store.remove(id));
        } else {
            // Types are drawn from 0 to 12, so values with no name of their own are indexed too.
            Metadata m = record(id, dates[random() % 3], static_cast<DocumentType>(random() % 13),
                                assets[random() % 3]);
            ASSERT_TRUE(action == 1 ? store.add(m) : store.update(m));
        }
    }
    // The scan builds each lookup's expected answer from all() alone.
    const auto scan = [&](auto matches) {
        std::vector<Metadata> hits;
        for (const Metadata& m : store.all()) {
            if (matches(m)) hits.push_back(m);
        }
        return ids_of(hits);
    };
    for (const std::string& date : dates) {
        EXPECT_EQ(ids_of(store.find_by_date(date)), scan([&](const Metadata& m) { return m.date == date; }));
    }
    for (const std::string& asset : assets) {
        EXPECT_EQ(ids_of(store.find_by_asset(asset)),
                  scan([&](const Metadata& m) { return m.asset == asset; }));
    }
    for (int type = 0; type < 13; ++type) {
        const auto t = static_cast<DocumentType>(type);
        EXPECT_EQ(ids_of(store.find_by_type(t)), scan([&](const Metadata& m) { return m.type == t; }));
    }
    // The file, replayed, gives the same records.
    ASSERT_TRUE(store.sync());
    MetadataStore reloaded = loaded(path);
    EXPECT_EQ(ids_of(reloaded.all()), ids_of(store.all()));
    // Dereferencing get is sound here only because the id lists matched on the previous line.
    for (const Metadata& m : store.all()) expect_same(*reloaded.get(m.id), m);
}

// The moved-from store is left empty and clean, so destroying it does not touch the file. The
// store moved into target carries the original path with it.
TEST(MetadataStore, MovedFromStoreNeverRewritesTheFile) {
    TempDir dir;
    const fs::path path = dir / "metadata.jsonl";
    MetadataStore target(dir / "other.jsonl");
    {
        MetadataStore source(path);
        ASSERT_TRUE(source.add(record(1)));
        MetadataStore moved(std::move(source));
        EXPECT_EQ(source.size(), 0u);
        EXPECT_FALSE(source.dirty());
        target = std::move(moved);
    }
    EXPECT_EQ(target.size(), 1u);
    // Move assignment replaced target's own path, other.jsonl, with the source's path.
    EXPECT_EQ(target.path(), path);
    ASSERT_TRUE(target.add(record(2)));
    ASSERT_TRUE(target.sync());
    EXPECT_EQ(ids_of(loaded(path).all()), (std::vector<std::uint64_t>{1, 2}));
}

// Named types map to their names; 11 and 200 both fall back to "unknown".
TEST(DocumentTypeName, NamesEveryKnownTypeAndUnknownForTheRest) {
    EXPECT_EQ(kez::document_type_name(DocumentType::ThreeMonthReport), "3m_report");
    EXPECT_EQ(kez::document_type_name(DocumentType::OneYearReport), "1y_report");
    EXPECT_EQ(kez::document_type_name(DocumentType::PreMarket), "premarket");
    EXPECT_EQ(kez::document_type_name(static_cast<DocumentType>(9)), "yearly_report");
    EXPECT_EQ(kez::document_type_name(static_cast<DocumentType>(11)), "unknown");
    EXPECT_EQ(kez::document_type_name(static_cast<DocumentType>(200)), "unknown");
}
