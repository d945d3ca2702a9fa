/*
 * Checks how VectorDatabase::query_vector orders, limits and filters hits, using a fixture whose
 * metadata file is edited between two openings so that one indexed vector has no record. SetUp
 * builds the directory with a first handle and closes it. It then removes one JSON line and opens
 * the fixture's own database_ on the result, and every test queries that handle from the origin.
 * The table test separates result-side rules, which keep hits without records and need
 * include_metadata, from index-side filters, which drop such hits. Further tests cover score and
 * distance fields, a query of the wrong length, an empty database and a cosine self-match.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "database_fixture.hpp"
#include "kez/vector_database.hpp"

namespace fs = std::filesystem;
using namespace kez;
using namespace kez::testing;

namespace {

// Six vectors on a line under L2, so a query at the origin meets them in id
// order at distances 0, 1, ..., 5. Vector 5 has no record.
class DatabaseQuery : public ::testing::Test {
protected:
    void SetUp() override {
        {
            // The first handle lives only inside this block, so it is gone before the metadata
            // file is edited and database_ opens the same directory.
            auto database = ready_database(small_config(dir_.path()));
            // Ids are handed out from 1, so the vector at 0 gets id 1 and the one at 5 gets id 6;
            // the record dropped below belongs to id 5.
            add_or_fail(database, vector_of(4, 0.0f),
                        record_of(DocumentType::Journal, "2024-01-02", "A", "BULLISH"));
            add_or_fail(database, vector_of(4, 1.0f),
                        record_of(DocumentType::Journal, "2024-01-02", "B", "BEARISH"));
            add_or_fail(database, vector_of(4, 2.0f),
                        record_of(DocumentType::Chart, "2024-01-03", "A", "BULLISH"));
            add_or_fail(database, vector_of(4, 3.0f), record_of(DocumentType::Chart, "2024-01-05", "B"));
            add_or_fail(database, vector_of(4, 4.0f), record_of(DocumentType::Chart, "2024-01-04", "A"));
            // Id 6 has an empty date, which the date cases below rely on.
            add_or_fail(database, vector_of(4, 5.0f), record_of(DocumentType::PreMarket, "", "A", "NEUTRAL"));
            // The sync writes metadata.jsonl so that the edit below has lines to work on.
            ASSERT_TRUE(database.sync());
        }
        // Drop the line of id 5: its vector stays in the index.
        const std::string lines = read_file(dir_ / "metadata.jsonl");
        std::string kept;
        std::size_t start = 0;
        while (start < lines.size()) {
            const std::size_t end = lines.find('\n', start);
            // Each line is copied together with its newline, so the kept lines still join into one
            // line per record.
            const std::string line = lines.substr(start, end - start + 1);
            // The trailing comma keeps the match to id 5 alone, not ids that start with 5 such as
            // 50.
            if (line.find("\"id\":5,") == std::string::npos) kept += line;
            start = end + 1;
        }
        write_text(dir_ / "metadata.jsonl", kept);
        // Reopening loads the edited file, while the untouched index still holds all six vectors.
        ASSERT_TRUE(database_.init());
        ASSERT_FALSE(database_.get_metadata(5));
        // Six counts index entries, not records: the vector of id 5 is there without its record.
        ASSERT_EQ(database_.size(), 6u);
    }

    // Returns the ids in the order query_vector ranks them. A failed query records a test failure
    // with its message and yields an empty list, which then also fails the case's comparison.
    std::vector<std::uint64_t> ids_for(const QueryOptions& options) {
        auto results = database_.query_vector(origin_.view(), options);
        EXPECT_TRUE(results) << (results ? "" : results.error().message);
        std::vector<std::uint64_t> ids;
        if (results) {
            for (const QueryResult& result : *results) ids.push_back(result.id);
        }
        return ids;
    }

    TempDir dir_;
    // Declared after dir_ so the directory path exists when it is built; it is only opened by init
    // in SetUp.
    VectorDatabase database_{small_config(dir_.path())};
    Vector origin_ = vector_of(4, 0.0f);
};

using Ids = std::vector<std::uint64_t>;

}  // namespace

TEST_F(DatabaseQuery, RulesAndFilters) {
    // A k far past six, even when doubled for an index-side filter, must still return only what
    // exists.
    constexpr std::uint64_t LARGEST_K = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* name;
        QueryOptions options;
        Ids expected;
    };
    // Starts from default QueryOptions and applies one change, so each case shows only what it
    // differs in.
    auto with = [](auto change) {
        QueryOptions options;
        change(options);
        return options;
    };
    const Case cases[] = {
        {"defaults", {}, {1, 2, 3, 4, 5, 6}},
        {"k 2", with([](QueryOptions& o) { o.k = 2; }), {1, 2}},
        {"k 0", with([](QueryOptions& o) { o.k = 0; }), {}},
        {"k beyond the live count", with([](QueryOptions& o) { o.k = LARGEST_K; }), {1, 2, 3, 4, 5, 6}},
        // Result-side rules: a hit without a record stays, the empty date sorts first.
        {"date_from", with([](QueryOptions& o) { o.date_from = "2024-01-03"; }), {3, 4, 5}},
        {"date_to", with([](QueryOptions& o) { o.date_to = "2024-01-03"; }), {1, 2, 3, 5, 6}},
        {"date_from and date_to inclusive",
         with([](QueryOptions& o) { o.date_from = o.date_to = "2024-01-02"; }),
         {1, 2, 5}},
        {"bias", with([](QueryOptions& o) { o.bias_filter = "BULLISH"; }), {1, 3, 5}},
        {"deduplicate by date", with([](QueryOptions& o) { o.deduplicate_by_date = true; }), {1, 3, 4, 5, 6}},
        {"rules need metadata",
         with([](QueryOptions& o) {
             // With records left out, the date, bias and deduplication rules are not applied, so
             // every hit comes back even with values that would match nothing.
             o.include_metadata = false;
             o.date_to = "2000-01-01";
             o.bias_filter = "NONE";
             o.deduplicate_by_date = true;
         }),
         {1, 2, 3, 4, 5, 6}},
        // Index-side filters: records are required, up to 2k hits come back.
        {"type", with([](QueryOptions& o) { o.type_filter = DocumentType::Chart; }), {3, 4}},
        {"type, k 1 gives up to 2 hits",
         with([](QueryOptions& o) {
             // The Chart records left are ids 3 and 4, and k 1 lets two hits come back, so both
             // do.
             o.type_filter = DocumentType::Chart;
             o.k = 1;
         }),
         {3, 4}},
        {"date", with([](QueryOptions& o) { o.date_filter = "2024-01-02"; }), {1, 2}},
        {"asset", with([](QueryOptions& o) { o.asset_filter = "A"; }), {1, 3, 6}},
        {"asset, k 1",
         with([](QueryOptions& o) {
             // Asset A has ids 1, 3 and 6, and with k 1 only the two nearest, 1 and 3, return.
             o.asset_filter = "A";
             o.k = 1;
         }),
         {1, 3}},
        {"asset, k beyond the live count",
         with([](QueryOptions& o) {
             o.asset_filter = "A";
             o.k = LARGEST_K;
         }),
         {1, 3, 6}},
        {"type without metadata",
         with([](QueryOptions& o) {
             // Index-side filters still apply when records are not returned with the results.
             o.type_filter = DocumentType::Chart;
             o.include_metadata = false;
         }),
         {3, 4}},
        {"type and bias",
         with([](QueryOptions& o) {
             // The Journal filter gives ids 1 and 2, and the bias rule then keeps only id 2.
             o.type_filter = DocumentType::Journal;
             o.bias_filter = "BEARISH";
         }),
         {2}},
        {"type that no record has",
         with([](QueryOptions& o) { o.type_filter = DocumentType::YearlyReport; }),
         {}},
        {"filtered, k 0",
         with([](QueryOptions& o) {
             o.asset_filter = "A";
             o.k = 0;
         }),
         {}},
    };
    // Each case's name is printed with a mismatch so the failing row can be found.
    for (const Case& item : cases) EXPECT_EQ(ids_for(item.options), item.expected) << item.name;
}

TEST_F(DatabaseQuery, ResultsCarryDistanceScoreAndRecord) {
    auto results = database_.query_vector(origin_.view(), {});
    ASSERT_TRUE(results);
    ASSERT_EQ(results->size(), 6u);
    // The origin is vector 0 itself, so the nearest hit is id 1 at distance 0.
    const QueryResult& self = (*results)[0];
    EXPECT_EQ(self.id, 1u);
    EXPECT_EQ(self.distance, 0.0f);
    // Here score is 1 minus distance: distance 0 gives 1, and distance 3 at position 3 gives -2.
    EXPECT_EQ(self.score, 1.0f);
    ASSERT_TRUE(self.metadata);
    EXPECT_EQ(self.metadata->id, 1u);
    EXPECT_EQ(self.metadata->bias, "BULLISH");
    EXPECT_EQ((*results)[3].distance, 3.0f);
    EXPECT_EQ((*results)[3].score, -2.0f);
    EXPECT_FALSE((*results)[4].metadata);  // id 5 has no record

    QueryOptions bare;
    // With include_metadata off, no result carries a record, including those whose record exists.
    bare.include_metadata = false;
    auto bare_results = database_.query_vector(origin_.view(), bare);
    ASSERT_TRUE(bare_results);
    for (const QueryResult& result : *bare_results) {
        EXPECT_FALSE(result.metadata) << result.id;
    }
}

TEST_F(DatabaseQuery, WrongLengthFailsWhateverTheOptions) {
    QueryOptions filtered;
    filtered.type_filter = DocumentType::Chart;
    filtered.ef_search = 100;
    // A five-element query against a four-dimension database fails in the same way when a filter
    // and ef_search are set, so the filtered path also checks the length.
    for (const QueryOptions& options : {QueryOptions{}, filtered}) {
        auto results = database_.query_vector(vector_of(5, 0.0f).view(), options);
        ASSERT_FALSE(results);
        EXPECT_EQ(results.error().code, ErrorCode::DimensionMismatch);
        EXPECT_EQ(results.error().message, "Query dimension mismatch");
    }
}

// A fresh database answers with an empty success, not an error, whether or not an index-side
// filter is set.
TEST(DatabaseQueryEmpty, EmptyDatabaseAnswersNothing) {
    TempDir dir;
    auto database = ready_database(small_config(dir.path()));
    QueryOptions filtered;
    filtered.asset_filter = "A";
    for (const QueryOptions& options : {QueryOptions{}, filtered}) {
        auto results = database.query_vector(vector_of(4, 0.0f).view(), options);
        ASSERT_TRUE(results);
        EXPECT_TRUE(results->empty());
    }
}

TEST(DatabaseQueryCosine, SelfQueryScoresOne) {
    TempDir dir;
    auto database = ready_database(small_config(dir.path(), 8, DistanceMetric::Cosine));
    // Twenty cosine vectors get ids 1 to 20 in order, so a query equal to the seventh one added
    // must match id 7.
    for (int i = 1; i <= 20; ++i) add_or_fail(database, vector_of(8, static_cast<float>(i), 1.0f));
    const Vector query = vector_of(8, 7.0f, 1.0f);
    QueryOptions options;
    options.k = 1;
    auto results = database.query_vector(query.view(), options);
    ASSERT_TRUE(results);
    ASSERT_EQ(results->size(), 1u);
    EXPECT_EQ((*results)[0].id, 7u);
    // The cosine distance of a vector to itself is near 0, giving a score near 1; the tolerance
    // allows for float rounding.
    EXPECT_NEAR((*results)[0].score, 1.0f, 1e-6f);
}
