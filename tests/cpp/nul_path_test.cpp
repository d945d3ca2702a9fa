// Every operation outside the database that takes a path refuses one holding
// a NUL byte before it touches any file: the system would otherwise read or
// write the file named by the part before the NUL.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "database_fixture.hpp"
#include "ingest/ingest_test_seam.hpp"
#include "kez/bm25_engine.hpp"
#include "kez/content_hash.hpp"
#include "kez/flat_index.hpp"
#include "kez/hnsw_index.hpp"
#include "kez/keyword_extractor.hpp"
#include "kez/query_rewriter.hpp"
#include "kez/selvane_ingest.hpp"
#include "kez/vector_database.hpp"

namespace kez {
namespace {

namespace fs = std::filesystem;

const std::string NUL_TAIL("\0junk", 5);

// `cut` followed by a NUL and more: the system would see only `cut`.
std::string with_nul(const fs::path& cut) { return cut.native() + NUL_TAIL; }

template <class T>
Result<void> outcome(Result<T>&& result) {
    if (!result) return std::move(result).error();
    return {};
}

void expect_refused(const Result<void>& result) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ErrorCode::InvalidArgument);
    EXPECT_EQ(result.error().message, "Path contains a NUL byte");
}

// A driver whose insertions succeed, as with encoders, and count what
// reached them; a rewriter that shows whether a synonym file was read.
struct Subjects {
    Subjects() {
        IngestTestSeam::set_text_sink(driver, [this](std::string_view, const Metadata&) {
            return Result<std::uint64_t>(++handed_over);
        });
        IngestTestSeam::set_image_sink(driver, [this](const fs::path&, const Metadata&) {
            return Result<std::uint64_t>(++handed_over);
        });
    }

    testing::TempDir dir{"nul"};
    VectorDatabase db{DatabaseConfig{}};
    SelvaneIngest driver{db};
    std::uint64_t handed_over = 0;
    hybrid::QueryRewriter rewriter{hybrid::RewriteConfig{}};
};

struct PathOperation {
    const char* name;
    // Leaves a file that the operation would accept at the cut path; empty
    // for the operations that write, which must create nothing at all.
    std::function<void(const fs::path& cut)> prepare;
    std::function<Result<void>(Subjects&, const std::string& path)> run;
};

void write_text(const fs::path& path, const std::string& text) { testing::write_text(path, text); }

HnswConfig graph_config() {
    HnswConfig config;
    config.dimension = 2;
    config.max_elements = 4;
    return config;
}

std::vector<PathOperation> operations() {
    return {
        {"Bm25Save",
         {},
         [](Subjects&, const std::string& path) {
             hybrid::BM25Engine engine{hybrid::BM25Config{}};
             (void)engine.add_document(1, "gold rally");
             return engine.save(path);
         }},
        {"Bm25Load",
         [](const fs::path& cut) {
             write_text(cut, "BM25_ENGINE_V1\nDOCUMENTS_START\n1\t2\tgold rally\nDOCUMENTS_END\n");
         },
         [](Subjects&, const std::string& path) { return outcome(hybrid::BM25Engine::load(path)); }},
        {"KeywordExtractorSave",
         {},
         [](Subjects&, const std::string& path) {
             hybrid::KeywordExtractor extractor;
             (void)extractor.train({"gold rally"});
             return extractor.save(path);
         }},
        {"KeywordExtractorLoad",
         [](const fs::path& cut) { write_text(cut, "KEYWORD_EXTRACTOR_V1\ntrained=1\n"); },
         [](Subjects&, const std::string& path) { return outcome(hybrid::KeywordExtractor::load(path)); }},
        {"FlatIndexSave",
         {},
         [](Subjects&, const std::string& path) {
             FlatIndex index(2, DistanceMetric::L2);
             const float values[] = {1.0f, 2.0f};
             (void)index.add(7, VectorView{values, 2});
             return index.save(path);
         }},
        {"FlatIndexLoad",
         [](const fs::path& cut) { ASSERT_TRUE(FlatIndex(2, DistanceMetric::L2).save(cut.native())); },
         [](Subjects&, const std::string& path) { return outcome(FlatIndex::load(path)); }},
        {"GraphIndexSave",
         {},
         [](Subjects&, const std::string& path) {
             HnswIndex index(graph_config());
             const float values[] = {1.0f, 2.0f};
             (void)index.add(7, VectorView{values, 2});
             return index.save(path);
         }},
        {"GraphIndexLoad",
         [](const fs::path& cut) { ASSERT_TRUE(HnswIndex(graph_config()).save(cut.native())); },
         [](Subjects&, const std::string& path) { return outcome(HnswIndex::load(path)); }},
        {"SynonymFile", [](const fs::path& cut) { write_text(cut, "gold bullion\n"); },
         [](Subjects& subjects, const std::string& path) { return subjects.rewriter.load_synonyms(path); }},
        {"FileHash", [](const fs::path& cut) { write_text(cut, "bytes"); },
         [](Subjects&, const std::string& path) { return outcome(file_hash(path)); }},
        {"IngestJournal", [](const fs::path& cut) { write_text(cut, "# Journal\nGold: $2,400.5\n"); },
         [](Subjects& subjects, const std::string& path) {
             return outcome(subjects.driver.ingest_journal(path));
         }},
        {"IngestReport", [](const fs::path& cut) { write_text(cut, "## Summary\nWeekly text\n"); },
         [](Subjects& subjects, const std::string& path) {
             return outcome(subjects.driver.ingest_report(path));
         }},
        {"IngestChart", [](const fs::path& cut) { write_text(cut, "png bytes"); },
         [](Subjects& subjects, const std::string& path) {
             return outcome(subjects.driver.ingest_chart(path));
         }},
    };
}

void PrintTo(const PathOperation& operation, std::ostream* out) { *out << operation.name; }

class NulPath : public ::testing::TestWithParam<PathOperation> {};

TEST_P(NulPath, IsRefusedBeforeAnyFileIsTouched) {
    const PathOperation& operation = GetParam();
    Subjects subjects;
    const fs::path cut = subjects.dir / "Daily_Journal_2024-06-03.md";
    if (operation.prepare) operation.prepare(cut);
    const std::string before = testing::read_file(cut);

    expect_refused(operation.run(subjects, with_nul(cut)));

    if (operation.prepare) {
        // The file under the cut name would have loaded; nothing of it did.
        EXPECT_EQ(testing::read_file(cut), before);
        EXPECT_EQ(subjects.handed_over, 0u);
        EXPECT_FALSE(subjects.driver.is_ingested(cut));
        EXPECT_EQ(subjects.rewriter.rewrite("gold").value(), "gold");
    } else {
        // Neither the cut name nor a temporary file beside it was created.
        EXPECT_TRUE(fs::is_empty(subjects.dir.path()));
    }
}

INSTANTIATE_TEST_SUITE_P(EveryPathTakingOperation, NulPath, ::testing::ValuesIn(operations()),
                         [](const auto& test) { return std::string(test.param.name); });

// A pass cannot fail: an output folder that names another folder is one
// error line, like a file that cannot be handled, and nothing is listed.
TEST(NulPathIngest, OutputFolderIsOneErrorLineAndNothingIsListed) {
    Subjects subjects;
    const fs::path root = subjects.dir / "out";
    fs::create_directories(root);
    write_text(root / "Daily_Journal_2024-06-03.md", "# Journal\n");
    IngestConfig config;
    config.selvane_output = with_nul(root);

    EXPECT_TRUE(subjects.driver.discover_files(config).empty());
    const IngestStats stats = subjects.driver.ingest(config).value();
    EXPECT_EQ(stats.errors, 1u);
    EXPECT_EQ(stats.journals_added + stats.charts_added + stats.reports_added + stats.skipped, 0u);
    const std::vector<std::string> line{with_nul(root) + ": Path contains a NUL byte"};
    EXPECT_EQ(stats.error_messages, line);
    EXPECT_EQ(subjects.driver.last_stats().error_messages, line);

    int asked = 0;
    IngestTestSeam::set_pause(subjects.driver, [](std::chrono::seconds) {});
    ASSERT_TRUE(subjects.driver.watch(config, [&asked] { return ++asked > 1; }));
    EXPECT_EQ(subjects.driver.last_stats().error_messages, line);
    EXPECT_EQ(subjects.handed_over, 0u);

    // The same folder without the NUL is handled.
    config.selvane_output = root;
    EXPECT_EQ(subjects.driver.ingest(config).value().journals_added, 1u);
}

}  // namespace
}  // namespace kez
