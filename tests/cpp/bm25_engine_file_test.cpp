/*
 * Tests of BM25Engine's text file. Saving gives an exact byte layout: a format line, the settings
 * and the totals, then one line per document (id, a count, escaped text) between DOCUMENTS_START
 * and DOCUMENTS_END. Loading gives an engine that saves the same bytes again and scores queries
 * identically. The loader's tolerance of missing keys and malformed document lines is tested
 * alongside its refusals. Further tests check that numbers ignore the host locale and that a
 * failed write leaves an earlier file in place. Each test works in the fixture's own temporary
 * directory.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "kez/bm25_engine.hpp"
#include "storage_test_support.hpp"

namespace fs = std::filesystem;
using kez::ErrorCode;
using kez::hybrid::BM25Config;
using kez::hybrid::BM25Engine;
using kez::test::read_file;

namespace {

class BM25FileTest : public ::testing::Test {
protected:
    std::string path(const char* name) const { return (dir_ / name).string(); }

    // Writes the bytes to a file in the fixture's directory and returns its full path, ready to
    // pass to load().
    std::string write(const char* name, const std::string& bytes) const {
        kez::test::write_file(path(name), bytes);
        return path(name);
    }

    // The directory belongs to this test alone, so file names such as "in.bm25" can be reused from
    // test to test.
    kez::test::TempDir dir_;
};

// These are the header bytes that a BM25Config{} engine saves: the format line followed by its
// five settings.
const std::string DEFAULT_HEADER =
    "BM25_ENGINE_V1\nk1=1.2\nb=0.75\nmin_term_length=2\nuse_stemming=1\ncase_sensitive=0\n";

// A failed save is recorded as a test failure. The string returned is whatever read_file then
// finds at the path.
std::string saved(const BM25Engine& engine, const std::string& path) {
    auto result = engine.save(path);
    EXPECT_TRUE(result) << result.error().message;
    return read_file(path);
}

}  // namespace

// Documents come out ordered by id, whatever order they were added in (2 before 1 here), and the
// line feed in the text is written as backslash-n. The counts give 3 + 2 = 5 total terms over 2
// documents, so avg_doc_length is 2.5.
TEST_F(BM25FileTest, SavesTheDocumentedFormatByteForByte) {
    BM25Engine engine(BM25Config{});
    ASSERT_TRUE(engine.add_document(2, "Silver rally"));
    ASSERT_TRUE(engine.add_document(1, "Gold rose\nsharply"));
    EXPECT_EQ(saved(engine, path("a.bm25")), DEFAULT_HEADER +
                                                 "total_documents=2\ntotal_terms=5\navg_doc_length=2.5\n"
                                                 "DOCUMENTS_START\n"
                                                 "1\t3\tGold rose\\nsharply\n"
                                                 "2\t2\tSilver rally\n"
                                                 "DOCUMENTS_END\n");

    // Tabs, carriage returns and high bytes go out as they are; a backslash
    // is doubled so that it cannot be mistaken for an escaped line feed.
    BM25Engine awkward(BM25Config{});
    ASSERT_TRUE(awkward.add_document(3, "path C:\\new\tcol\r\nend \xC3\xA9t\xC3\xA9"));
    ASSERT_TRUE(awkward.add_document(4, "one two three"));
    ASSERT_TRUE(awkward.add_document(5, "four five six"));
    // The counts 4 + 3 + 3 = 10 over three documents give 3.33333, written with six significant
    // digits.
    EXPECT_EQ(saved(awkward, path("b.bm25")),
              DEFAULT_HEADER +
                  "total_documents=3\ntotal_terms=10\navg_doc_length=3.33333\n"
                  "DOCUMENTS_START\n"
                  "3\t4\tpath C:\\\\new\tcol\r\\nend \xC3\xA9t\xC3\xA9\n"
                  "4\t3\tone two three\n"
                  "5\t3\tfour five six\n"
                  "DOCUMENTS_END\n");
}

// Non-default settings and a text full of backslashes, escape-like sequences, a tab and a trailing
// backslash. The loaded engine must save the same bytes and give the same ids, exact float scores
// and matched-term counts for every query.
TEST_F(BM25FileTest, RoundTripsConfigurationTextsAndScores) {
    BM25Config config;
    config.k1 = 1.5f;
    config.b = 0.6f;
    config.min_term_length = 3;
    config.use_stemming = false;
    config.case_sensitive = true;
    BM25Engine engine(config);
    ASSERT_TRUE(engine.add_document(10, "Gold\\nrallied \\\\ again\nand\tagain\\"));
    ASSERT_TRUE(engine.add_document(11, "gold prices fell"));
    ASSERT_TRUE(engine.add_document(12, "Gold Gold silver"));

    const std::string first = saved(engine, path("engine.bm25"));
    auto loaded = BM25Engine::load(path("engine.bm25"));
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(saved(*loaded, path("again.bm25")), first);  // texts came back exactly
    EXPECT_EQ(loaded->document_count(), 3u);
    EXPECT_EQ(loaded->term_count(), engine.term_count());
    EXPECT_EQ(loaded->average_document_length(), engine.average_document_length());
    for (const char* query : {"Gold", "gold silver", "again rallied", "prices"}) {
        auto before = engine.search(query, 10, 0.0f);
        auto after = loaded->search(query, 10, 0.0f);
        ASSERT_TRUE(before && after);
        ASSERT_EQ(before->size(), after->size()) << query;
        for (std::size_t i = 0; i < before->size(); ++i) {
            EXPECT_EQ((*before)[i].id, (*after)[i].id);
            EXPECT_EQ((*before)[i].score, (*after)[i].score);
            EXPECT_EQ((*before)[i].matched_terms, (*after)[i].matched_terms);
        }
    }
}

// With six significant digits, 1234567 is written as 1.23457e+06, so this k1 does not come back
// exactly. The test checks instead that the loaded engine saves the same bytes again.
TEST_F(BM25FileTest, EmptyEngineSavesAndLoadsItsConfiguration) {
    BM25Config config;
    config.k1 = 1234567.0f;
    config.use_stemming = false;
    BM25Engine engine(config);
    const std::string bytes = saved(engine, path("empty.bm25"));
    EXPECT_EQ(bytes,
              "BM25_ENGINE_V1\nk1=1.23457e+06\nb=0.75\nmin_term_length=2\nuse_stemming=0\ncase_sensitive=0\n"
              "total_documents=0\ntotal_terms=0\navg_doc_length=0\nDOCUMENTS_START\nDOCUMENTS_END\n");
    auto loaded = BM25Engine::load(path("empty.bm25"));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->document_count(), 0u);
    EXPECT_EQ(saved(*loaded, path("again.bm25")), bytes);
}

TEST_F(BM25FileTest, LoaderToleratesWhatTheFormatAllows) {
    struct Case {
        const char* name;
        std::string file;
        std::string resaved;  // what the loaded engine saves to
    };
    const std::string no_docs =
        "total_documents=0\ntotal_terms=0\navg_doc_length=0\nDOCUMENTS_START\nDOCUMENTS_END\n";
    // In "defaults", b=0.5 is overridden by b=0.25, the lines "noise" and the empty line are
    // ignored, and "k1= 2.5xyz" still reads as 2.5.
    const Case cases[] = {
        // Missing keys keep their defaults; a later key wins; 'true' is not "1".
        {"defaults",
         "BM25_ENGINE_V1\nuse_stemming=true\nb=0.5\nb=0.25\nnoise\n\nk1= 2.5xyz\nDOCUMENTS_START\n",
         "BM25_ENGINE_V1\nk1=2.5\nb=0.25\nmin_term_length=2\nuse_stemming=0\ncase_sensitive=0\n" + no_docs},
        // Without DOCUMENTS_START every line is a header line.
        {"no start", "BM25_ENGINE_V1\n1\t1\tgold\n", DEFAULT_HEADER + no_docs},
        // Without DOCUMENTS_END the documents present load; bad lines are
        // skipped; the stored length is ignored; the byte after it is
        // dropped whatever it is (here a backslash).
        {"no end",
         DEFAULT_HEADER + "DOCUMENTS_START\nx\t1\tgold\n7\n 7 99 gold silver\n+8\t0\\tprices\\\\n\\n",
         DEFAULT_HEADER +
             "total_documents=2\ntotal_terms=3\navg_doc_length=1.5\nDOCUMENTS_START\n7\t2\tgold silver\n"
             "8\t1\ttprices\\\\n\\n\nDOCUMENTS_END\n"},
    };
    // Every case loads from the same file name and is judged by what the loaded engine saves,
    // which shows its settings and documents at once.
    for (const Case& c : cases) {
        auto loaded = BM25Engine::load(write("in.bm25", c.file));
        ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().message;
        EXPECT_EQ(saved(*loaded, path("out.bm25")), c.resaved) << c.name;
    }
}

TEST_F(BM25FileTest, LoaderRefusesWhatItCannotUse) {
    struct Case {
        const char* name;
        std::string file;
        ErrorCode code;
        std::string message;
    };
    // Header problems all give the same generic message. The first line must be exactly
    // BM25_ENGINE_V1, so a trailing carriage return fails it. A bad document instead names its id
    // and the engine's own reason.
    const Case cases[] = {
        {"empty", "", ErrorCode::InvalidInput, "Invalid BM25 engine file format"},
        {"other version", "BM25_ENGINE_V2\n", ErrorCode::InvalidInput, "Invalid BM25 engine file format"},
        {"carriage return", "BM25_ENGINE_V1\r\n", ErrorCode::InvalidInput, "Invalid BM25 engine file format"},
        {"duplicate", DEFAULT_HEADER + "DOCUMENTS_START\n5\t1\tgold\n5\t1\tsilver\nDOCUMENTS_END\n",
         ErrorCode::InvalidInput, "Failed to load document 5: Document already exists"},
        {"no terms", DEFAULT_HEADER + "DOCUMENTS_START\n6\t1\tthe and\n", ErrorCode::InvalidInput,
         "Failed to load document 6: No valid terms in document"},
    };
    for (const Case& c : cases) {
        auto loaded = BM25Engine::load(write("in.bm25", c.file));
        ASSERT_FALSE(loaded) << c.name;
        EXPECT_EQ(loaded.error().code, c.code) << c.name;
        EXPECT_EQ(loaded.error().message, c.message) << c.name;
    }
    // A missing file is an IoError, and its message carries the path.
    auto missing = BM25Engine::load(path("missing.bm25"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ErrorCode::IoError);
    EXPECT_EQ(missing.error().message, "Failed to open file for reading: " + path("missing.bm25"));

    // Number parsing keeps the standard library's exceptions.
    EXPECT_THROW((void)BM25Engine::load(write("k1.bm25", "BM25_ENGINE_V1\nk1=abc\n")), std::invalid_argument);
    // 1e99 does not fit in a float, so reading b throws out_of_range instead of returning an error
    // result.
    EXPECT_THROW((void)BM25Engine::load(write("b.bm25", "BM25_ENGINE_V1\nb=1e99\n")), std::out_of_range);
    EXPECT_THROW((void)BM25Engine::load(write("m.bm25", "BM25_ENGINE_V1\nmin_term_length=x\n")),
                 std::invalid_argument);
}

// The parent directory does not exist, so the open fails and the message names the target path.
TEST_F(BM25FileTest, SaveThatCannotOpenReportsThePath) {
    BM25Engine engine(BM25Config{});
    const std::string target = path("no-such-dir/engine.bm25");
    auto result = engine.save(target);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ErrorCode::IoError);
    EXPECT_EQ(result.error().message, "Failed to open file for writing: " + target);
}

// A comma-decimal numeric locale must not change what is written or read.
TEST_F(BM25FileTest, NumbersIgnoreTheHostLocale) {
    // These values are declared outside the block, so the checks below run after comma has been
    // destroyed.
    std::string bytes;
    std::string again;
    bool loaded_ok = false;
    {
        const kez::test::CommaDecimalLocale comma(dir_ / "locales");
        if (!comma.active()) GTEST_SKIP() << "no comma-decimal locale can be built here";
        BM25Config config;
        config.k1 = 1.5f;
        BM25Engine engine(config);
        ASSERT_TRUE(engine.add_document(1, "gold silver copper"));
        ASSERT_TRUE(engine.add_document(2, "gold"));
        bytes = saved(engine, path("engine.bm25"));
        auto loaded = BM25Engine::load(path("engine.bm25"));
        loaded_ok = static_cast<bool>(loaded);
        if (loaded) again = saved(*loaded, path("again.bm25"));
    }

    // Under a comma-decimal locale, a locale-aware writer would give "1,5". avg_doc_length is (3 +
    // 1) / 2 = 2.
    EXPECT_NE(bytes.find("\nk1=1.5\nb=0.75\n"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find("\navg_doc_length=2\n"), std::string::npos) << bytes;
    ASSERT_TRUE(loaded_ok);
    EXPECT_EQ(again, bytes);
}

// A write that fails after the file was opened (here: a file-size limit, as
// a full disk would) is an IoError and leaves the earlier file in place.
TEST_F(BM25FileTest, SaveThatCannotBeWrittenKeepsTheEarlierFile) {
    const std::string target = write("engine.bm25", "earlier save");
    BM25Engine engine(BM25Config{});
    for (std::uint64_t id = 1; id <= 300; ++id) {
        ASSERT_TRUE(engine.add_document(id, "gold silver rally number " + std::to_string(id)));
    }
    // The file-size limit is set only in a child process, so it does not bind the test runner.
    // With 300 lines of roughly 30 bytes each, the file goes well past 4096 bytes, so the write
    // fails partway through.
    kez::test::expect_in_child([&] {
        kez::test::limit_file_size(4096);
        auto result = engine.save(target);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, ErrorCode::IoError);
        EXPECT_EQ(result.error().message, "Failed to write file: " + target);
    });
    EXPECT_EQ(read_file(target), "earlier save");
    // A single entry shows that the failed save left no extra file beside the target.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator{}), 1);
}
