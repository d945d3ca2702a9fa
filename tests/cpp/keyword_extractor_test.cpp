/*
 * Exercises KeywordExtractor from end to end: extracting lowercased terms with their counts, first
 * positions and scores, the effect of training on a corpus and of each KeywordConfig setting, and
 * the text file that save writes and load reads back. The expected scores follow from three
 * things: the term count, an inverse document frequency of log((N + 1) / (df + 1)) + 1 once the
 * extractor is trained, and a boost for an early first position. File tests write into a TempDir
 * and compare the bytes. The failing-save test runs in a child process so that its file size limit
 * stays out of the test runner.
 */
#include "kez/keyword_extractor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage_test_support.hpp"

namespace {

using kez::ErrorCode;
using kez::hybrid::Keyword;
using kez::hybrid::KeywordConfig;
using kez::hybrid::KeywordExtractor;
using kez::test::TempDir;

// Unwraps an extraction result and records a test failure when extract reports an error.
std::vector<Keyword> extract(const KeywordExtractor& extractor, const std::string& text) {
    auto keywords = extractor.extract(text);
    EXPECT_TRUE(keywords);
    return std::move(keywords).value();
}

// Keeps only the terms, in result order, so that the ranking can be compared in one assertion.
std::vector<std::string> terms(const std::vector<Keyword>& keywords) {
    std::vector<std::string> out;
    for (const Keyword& k : keywords) out.push_back(k.term);
    return out;
}

// Writes the text as keywords.txt in dir and loads it. Every call reuses that same name, so a
// later call in the same test overwrites the earlier file. The error message is streamed only when
// loading failed.
KeywordExtractor load_text(const TempDir& dir, const std::string& text) {
    kez::test::write_file(dir / "keywords.txt", text);
    auto loaded = KeywordExtractor::load((dir / "keywords.txt").string());
    EXPECT_TRUE(loaded) << loaded.error().message;
    return std::move(loaded).value();
}

// The exact first line of every saved file; load rejects any other first line, as
// RefusesWhatIsNotItsFile shows.
const std::string TAG = "KEYWORD_EXTRACTOR_V1\n";

}  // namespace

TEST(KeywordExtractor, CountsAndEarlyPositionsWithoutTraining) {
    const KeywordExtractor extractor;
    const auto keywords = extract(extractor, "Gold gold GOLD silver");
    ASSERT_EQ(keywords.size(), 2u);
    EXPECT_EQ(keywords[0].term, "gold");
    EXPECT_EQ(keywords[0].frequency, 3u);
    EXPECT_EQ(keywords[0].positions, (std::vector<std::uint64_t>{0, 1, 2}));
    // "gold" occurs three times, first at index 0, and 6.0 is that count doubled. The scores in
    // this test fit a position weight of 1 + 1 / (1 + p / 10) for first position p: 2 at p = 0,
    // 21/11 ≈ 1.909 at p = 1 and 23/13 ≈ 1.769 at p = 3.
    EXPECT_EQ(keywords[0].score, 6.0f);
    EXPECT_EQ(keywords[1].term, "silver");
    EXPECT_EQ(keywords[1].positions, std::vector<std::uint64_t>{3});
    // "silver" is count 1 times 23/13 for its first index, 3.
    EXPECT_FLOAT_EQ(keywords[1].score, 1.7692308f);

    // A stop word still takes its token index.
    const auto after_stop_word = extract(extractor, "the gold");
    ASSERT_EQ(after_stop_word.size(), 1u);
    EXPECT_EQ(after_stop_word[0].positions, std::vector<std::uint64_t>{1});
    // Count 1 times 21/11, the weight for index 1.
    EXPECT_FLOAT_EQ(after_stop_word[0].score, 1.9090909f);

    // None of these yields a keyword: an empty text, stop words only, one-character tokens only,
    // and punctuation only.
    for (const char* nothing : {"", "the and of", "a b c 1 2", "?! ... ;"}) {
        EXPECT_TRUE(extract(extractor, nothing).empty()) << nothing;
    }
    // A limit of zero returns an empty list even though both scores pass min_score.
    EXPECT_TRUE(extract(KeywordExtractor(KeywordConfig{.max_keywords = 0}), "gold silver").empty());
}

TEST(KeywordExtractor, TrainingWeighsRareWordsUp) {
    KeywordExtractor extractor;
    // Two documents, so N = 2: "gold" appears in both (df 2) and "silver" in one (df 1).
    ASSERT_TRUE(extractor.train({"The gold", "gold and silver"}));
    const auto keywords = extract(extractor, "gold silver");
    ASSERT_EQ(terms(keywords), (std::vector<std::string>{"silver", "gold"}));
    // For "silver": (log(3/2) + 1) × 21/11 ≈ 1.4055 × 1.9091 ≈ 2.6832. This beats gold's 2.0 even
    // though silver comes second in the text.
    EXPECT_FLOAT_EQ(keywords[0].score, 2.6831605f);
    EXPECT_EQ(keywords[1].score, 2.0f);  // in every document: log(3/3) + 1 = 1, doubled at position 0

    // A word the corpus never held keeps its plain count.
    EXPECT_FLOAT_EQ(extract(extractor, "copper")[0].score, 2.0f);

    // Training again replaces what was learned: now 'silver' is everywhere.
    ASSERT_TRUE(extractor.train({"silver"}));
    // Now N = 1 and silver's df is 1, so silver gets (log(2/2) + 1) × 21/11 ≈ 1.909, while the
    // absent "gold" gets 1 × 2 = 2.
    EXPECT_EQ(extract(extractor, "gold silver")[0].term, "gold");

    // An empty corpus trains too; no word is in it, so counts stay plain.
    ASSERT_TRUE(extractor.train({}));
    EXPECT_EQ(extract(extractor, "gold")[0].score, 2.0f);
}

TEST(KeywordExtractor, SettingsShapeTheScores) {
    const std::string text = "gold silver silver copper copper copper";
    for (bool tfidf : {true, false}) {
        // With position weight off and no training, scores are bare counts whether or not tfidf is
        // on: copper 3, silver 2, gold 1.
        KeywordExtractor plain(KeywordConfig{.use_tfidf = tfidf, .use_position_weight = false});
        const auto keywords = extract(plain, text);
        ASSERT_EQ(terms(keywords), (std::vector<std::string>{"copper", "silver", "gold"}));
        EXPECT_EQ(keywords[0].score, 3.0f);
        EXPECT_EQ(keywords[2].score, 1.0f);
    }
    // Silver scores exactly 2.0 and is kept, so a score equal to min_score passes.
    const KeywordExtractor at_least_two(KeywordConfig{.min_score = 2.0f, .use_position_weight = false});
    EXPECT_EQ(terms(extract(at_least_two, text)), (std::vector<std::string>{"copper", "silver"}));

    KeywordExtractor untfidf(KeywordConfig{.use_tfidf = false, .use_position_weight = false});
    // Even after training, use_tfidf off leaves the score at the plain count of 1.
    ASSERT_TRUE(untfidf.train({"gold", "silver"}));
    EXPECT_EQ(extract(untfidf, "gold")[0].score, 1.0f);

    // Equal scores: the earlier word first; then the list is cut to the limit.
    const KeywordExtractor two(KeywordConfig{.max_keywords = 2, .use_position_weight = false});
    EXPECT_EQ(terms(extract(two, "zinc iron lead tin")), (std::vector<std::string>{"zinc", "iron"}));
}

TEST(KeywordExtractorFile, WritesTheSettingsAndSortedFrequencies) {
    TempDir dir;
    KeywordExtractor extractor(
        KeywordConfig{.max_keywords = 7, .min_score = 0.00001f, .use_position_weight = false});
    // After this corpus the document frequencies are gold 2 and silver 1, with total_documents 2.
    ASSERT_TRUE(extractor.train({"silver gold", "gold"}));
    ASSERT_TRUE(extractor.save((dir / "k.txt").string()));
    // Settings are written as key=value lines in a fixed order. min_score uses a short float form
    // (1e-05) and booleans are written as 0 or 1. The frequency table sits between the START and
    // END markers, one term, tab, count per line.
    EXPECT_EQ(kez::test::read_file(dir / "k.txt"),
              TAG +
                  "max_keywords=7\nmin_score=1e-05\nuse_tfidf=1\nuse_position_weight=0\ntotal_documents=2\n"
                  "trained=1\nDOCUMENT_FREQUENCY_START\ngold\t2\nsilver\t1\nDOCUMENT_FREQUENCY_END\n");

    // Defaults: 10 keywords, min_score 0.1, both weightings on, untrained, and an empty table.
    const KeywordExtractor fresh;
    ASSERT_TRUE(fresh.save((dir / "fresh.txt").string()));
    EXPECT_EQ(kez::test::read_file(dir / "fresh.txt"),
              TAG +
                  "max_keywords=10\nmin_score=0.1\nuse_tfidf=1\nuse_position_weight=1\ntotal_documents=0\n"
                  "trained=0\nDOCUMENT_FREQUENCY_START\nDOCUMENT_FREQUENCY_END\n");
}

TEST(KeywordExtractorFile, RoundTripRestoresWhatExtractionReads) {
    TempDir dir;
    // This min_score has more digits than the file keeps.
    KeywordExtractor extractor(KeywordConfig{.max_keywords = 3, .min_score = 0.1234567f});
    ASSERT_TRUE(extractor.train({"gold rally", "silver rally", "copper rally", "gold dip"}));
    const auto path = (dir / "k.txt").string();
    ASSERT_TRUE(extractor.save(path));
    // The value is written with six significant digits, so the reloaded extractor holds 0.123457.
    EXPECT_NE(kez::test::read_file(path).find("min_score=0.123457\n"), std::string::npos);
    auto loaded = KeywordExtractor::load(path);
    ASSERT_TRUE(loaded);

    const std::string text = "rally gold silver tin rally copper";
    const auto before = extract(extractor, text);
    const auto after = extract(*loaded, text);
    // The text holds five distinct words ("tin" never trained), and the result is cut to
    // max_keywords, 3.
    ASSERT_EQ(after.size(), 3u);
    ASSERT_EQ(terms(after), terms(before));
    // Scores compare exactly because only min_score was rounded and it does not enter the scores.
    for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].score, before[i].score);
    ASSERT_TRUE(loaded->save((dir / "again.txt").string()));
    const std::string again = kez::test::read_file(dir / "again.txt");
    EXPECT_EQ(again, kez::test::read_file(path));  // min_score was already rounded once
}

TEST(KeywordExtractorFile, ReadsLeniently) {
    TempDir dir;
    // Only the tag: an untrained extractor with the default settings.
    const auto bare = load_text(dir, "KEYWORD_EXTRACTOR_V1");
    // Defaults, untrained, position weight on: gold scores 3 × 2 = 6.
    EXPECT_EQ(extract(bare, "Gold gold GOLD silver")[0].score, 6.0f);

    // Later keys win, unknown keys and lines without '=' are ignored, only
    // "1" is true, and damaged frequency lines are skipped.
    const auto lenient =
        load_text(dir, TAG +
                           "max_keywords=1\nmax_keywords=5\nnoise\n\ncolour=blue\n"
                           "use_position_weight=true\ntotal_documents=9\ntrained=1\n"
                           "DOCUMENT_FREQUENCY_START\ngold\ngold 8\n\n  \nsilver\t2\nsilver\t1\n"
                           "tin\tx\nDOCUMENT_FREQUENCY_END\ncopper\t1\n");
    const auto keywords = extract(lenient, "gold silver copper tin");
    // With total_documents 9, N + 1 = 10. Silver takes its last line, df 1, giving log(10/2) + 1 ≈
    // 2.609. Gold gets df 8, giving ≈ 1.105. Copper and tin are absent from the table and keep
    // count 1, in text order. "use_position_weight=true" is not "1", so there is no boost.
    ASSERT_EQ(terms(keywords), (std::vector<std::string>{"silver", "gold", "copper", "tin"}));
    EXPECT_FLOAT_EQ(keywords[0].score, std::log(10.0f / 2.0f) + 1.0f);  // no position boost
    EXPECT_FLOAT_EQ(keywords[1].score, std::log(10.0f / 9.0f) + 1.0f);  // 'gold 8' read like a tab
    EXPECT_EQ(keywords[2].score, 1.0f);                                 // after the end marker: not read
}

// A comma-decimal numeric locale in the host process must change neither
// what is written nor what is read ("1.5" must not be read as 1).
TEST(KeywordExtractorFile, NumbersIgnoreTheHostLocale) {
    TempDir dir;
    const std::string path = (dir / "k.txt").string();
    const std::string settings = "max_keywords=10\nmin_score=0.25\n";
    std::string bytes;
    std::vector<Keyword> keywords;
    {
        const kez::test::CommaDecimalLocale comma(dir / "locales");
        if (!comma.active()) GTEST_SKIP() << "no comma-decimal locale can be built here";
        // Saved while the comma locale is active; the bytes must still contain "min_score=0.25"
        // with a point.
        ASSERT_TRUE(KeywordExtractor(KeywordConfig{.min_score = 0.25f}).save(path));
        bytes = kez::test::read_file(path);
        // Untrained, no position weight: a word scores its count, so "tin"
        // (1) falls below 1.5 and would pass a bar read as 1.
        kez::test::write_file(dir / "strict.txt", TAG + "min_score=1.5\nuse_position_weight=0\n");
        keywords =
            extract(KeywordExtractor::load((dir / "strict.txt").string()).value(), "gold gold gold gold tin");
    }
    EXPECT_NE(bytes.find(settings), std::string::npos) << bytes;
    EXPECT_EQ(terms(keywords), (std::vector<std::string>{"gold"}));
}

TEST(KeywordExtractorFile, RefusesWhatIsNotItsFile) {
    TempDir dir;
    const auto missing = (dir / "missing.txt").string();
    auto not_there = KeywordExtractor::load(missing);
    ASSERT_FALSE(not_there);
    EXPECT_EQ(not_there.error().code, ErrorCode::IoError);
    EXPECT_EQ(not_there.error().message, "Failed to open file for reading: " + missing);
    // A directory path also fails to load, with IoError.
    auto directory = KeywordExtractor::load(dir.path().string());
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().code, ErrorCode::IoError);

    // An empty file, a different version, a CRLF ending and a leading space each fail the exact
    // first-line check.
    for (const char* text :
         {"", "KEYWORD_EXTRACTOR_V2\n", "KEYWORD_EXTRACTOR_V1\r\n", " KEYWORD_EXTRACTOR_V1\n"}) {
        kez::test::write_file(dir / "bad.txt", text);
        auto bad = KeywordExtractor::load((dir / "bad.txt").string());
        ASSERT_FALSE(bad) << text;
        EXPECT_EQ(bad.error().code, ErrorCode::InvalidInput);
        EXPECT_EQ(bad.error().message, "Invalid keyword extractor file format");
    }

    // A setting that is not a number: the parsing exception is the answer.
    kez::test::write_file(dir / "nan.txt", TAG + "max_keywords=many\n");
    EXPECT_THROW((void)KeywordExtractor::load((dir / "nan.txt").string()), std::invalid_argument);
    kez::test::write_file(dir / "big.txt", TAG + "total_documents=99999999999999999999999\n");
    // A count beyond 64 bits throws out_of_range instead of wrapping.
    EXPECT_THROW((void)KeywordExtractor::load((dir / "big.txt").string()), std::out_of_range);
}

TEST(KeywordExtractorFile, ExtremeCountsDoNotWrapToInfiniteScores) {
    TempDir dir;
    // df + 1 in 32 bits would be 0: a division by zero, an infinite score, first place.
    const auto loaded =
        load_text(dir, TAG + "total_documents=3\ntrained=1\nDOCUMENT_FREQUENCY_START\ngold\t4294967295\n");
    const auto keywords = extract(loaded, "gold silver");
    // log(4 / 2^32) + 1 ≈ -19.8 times the count stays below min_score 0.1, so gold is dropped. The
    // unknown "silver" scores 1 × 21/11.
    ASSERT_EQ(terms(keywords), std::vector<std::string>{"silver"});  // gold's weight is below zero
    EXPECT_TRUE(std::isfinite(keywords[0].score));

    // total + 1 in 64 bits would be 0: the logarithm of zero.
    const auto most = load_text(dir, TAG +
                                         "total_documents=18446744073709551615\ntrained=1\n"
                                         "DOCUMENT_FREQUENCY_START\ngold\t1\n");
    const auto rare = extract(most, "gold");
    ASSERT_EQ(rare.size(), 1u);
    // N + 1 = 2^64 and df + 1 = 2 give log(2^63) + 1, doubled for index 0.
    EXPECT_FLOAT_EQ(rare[0].score, 2.0f * (std::log(0x1p64f / 2.0f) + 1.0f));
}

TEST(KeywordExtractorFile, FailedSaveKeepsThePreviousFile) {
    TempDir dir;
    const auto path = (dir / "k.txt").string();
    const KeywordExtractor small;
    ASSERT_TRUE(small.save(path));
    const std::string old_text = kez::test::read_file(path);

    kez::test::expect_in_child([&] {
        std::vector<std::string> corpus;
        for (int i = 0; i < 5000; ++i) corpus.push_back("term" + std::to_string(i));
        KeywordExtractor big;
        ASSERT_TRUE(big.train(corpus));
        // 5000 distinct terms need far more than 4096 bytes, so the write fails partway.
        kez::test::limit_file_size(4096);
        auto failed = big.save(path);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().code, ErrorCode::IoError);
    });
    // The old contents survive, and the directory count shows that no partial or temporary file is
    // left beside k.txt.
    EXPECT_EQ(kez::test::read_file(path), old_text);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

    const auto nowhere = (dir / "missing" / "k.txt").string();
    // A missing parent directory is not created, so save fails to open the file.
    auto unopened = small.save(nowhere);
    ASSERT_FALSE(unopened);
    EXPECT_EQ(unopened.error().code, ErrorCode::IoError);
    EXPECT_EQ(unopened.error().message, "Failed to open file for writing: " + nowhere);
}
