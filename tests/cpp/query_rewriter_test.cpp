/*
 * Checks the exact output of QueryRewriter::rewrite. Each word of the query stays as written and
 * is followed by its stem and then its synonyms, within the limits set in RewriteConfig. Synonyms
 * come from add_synonym or from a file read by load_synonyms, which keeps entries from earlier
 * calls unless a term is given again. The tests also fix how punctuation is dropped, how file
 * lines, comments and line ends are read, and which errors a file that cannot be opened gives.
 */
#include "kez/query_rewriter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage_test_support.hpp"

namespace {

using kez::ErrorCode;
using kez::hybrid::QueryRewriter;
using kez::hybrid::RewriteConfig;
using kez::test::TempDir;

// Designated initializers must follow the member declaration order of RewriteConfig. Unless the
// caller says otherwise, max_synonyms is 5.
RewriteConfig config(bool stems, bool synonyms, std::uint64_t max_synonyms = 5) {
    return RewriteConfig{.expand_synonyms = synonyms, .use_stemming = stems, .max_synonyms = max_synonyms};
}

// Unwraps the rewritten query and marks the test failed when rewrite returns an error.
std::string rewrite(const QueryRewriter& rewriter, const std::string& query) {
    auto rewritten = rewriter.rewrite(query);
    EXPECT_TRUE(rewritten);
    return std::move(rewritten).value();
}

// Holds a comment line, a term with two synonyms and a term whose synonym follows two blanks, so a
// run of blanks separates words.
const std::string EXAMPLE_FILE = "# precious metals\ngold bullion XAU\nsilver  ag\n";

}  // namespace

TEST(QueryRewriter, AppendsStemsAndSynonymsAfterEachWord) {
    TempDir dir;
    kez::test::write_file(dir / "synonyms.txt", EXAMPLE_FILE);
    QueryRewriter rewriter(config(true, true, 1));
    ASSERT_TRUE(rewriter.load_synonyms((dir / "synonyms.txt").string()));
    // Trace: with a limit of 1, "Gold" gets only "bullion", and "prices" and "rising" get stems.
    // The comma and "!" are gone from the output.
    EXPECT_EQ(rewrite(rewriter, "Gold prices, rising!"), "Gold bullion prices price rising ris");
    // Every occurrence of a word is expanded again, and the original spelling stays in front.
    EXPECT_EQ(rewrite(rewriter, "SILVER and the silver"), "SILVER ag and the silver ag");  // nothing dropped

    QueryRewriter all_synonyms(config(false, true, 2));
    ASSERT_TRUE(all_synonyms.load_synonyms((dir / "synonyms.txt").string()));
    EXPECT_EQ(rewrite(all_synonyms, "gold silver"), "gold bullion xau silver ag");
    // A limit of 0 adds no synonyms even when expansion is on.
    QueryRewriter no_synonyms(config(false, true, 0));
    ASSERT_TRUE(no_synonyms.load_synonyms((dir / "synonyms.txt").string()));
    EXPECT_EQ(rewrite(no_synonyms, "gold"), "gold");
    QueryRewriter off(config(false, false));
    ASSERT_TRUE(off.load_synonyms((dir / "synonyms.txt").string()));
    // With both switches off, only the words remain, joined by single spaces.
    EXPECT_EQ(rewrite(off, "Gold, prices!"), "Gold prices");
}

TEST(QueryRewriter, StemsOnlyWhenTheStemDiffersAndHasTwoBytes) {
    const QueryRewriter rewriter(config(true, false));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"is", "is"},           {"bed", "bed"},     {"news", "news new"},
        {"sing", "sing"},       {"glass", "glass"}, {"RUNNING", "RUNNING runn"},
        {"rated", "rated rat"},
    };
    // "RUNNING" gives "runn", so stems come out lower-case while the word keeps its case.
    for (const auto& [query, expected] : cases) EXPECT_EQ(rewrite(rewriter, query), expected) << query;
}

TEST(QueryRewriter, QueriesWithoutTokensComeBackUnchanged) {
    const QueryRewriter rewriter(config(true, true));
    // Unlike the queries above, a query with no words comes back byte for byte, blanks and
    // punctuation included.
    for (const char* query : {"", "?!", "  ... ;"}) EXPECT_EQ(rewrite(rewriter, query), query);
}

TEST(QueryRewriter, AddedSynonymsAreKeyedByTheLowerCasedTerm) {
    QueryRewriter rewriter(config(false, true));
    ASSERT_TRUE(rewriter.add_synonym("GOLD", {"Bullion"}));
    // Synonyms given to add_synonym keep their case ("Bullion"), while those read from a file come
    // out lower-case ("AG" becomes "ag").
    EXPECT_EQ(rewrite(rewriter, "gold"), "gold Bullion");  // the synonym as given
    EXPECT_EQ(rewrite(rewriter, "GoLd"), "GoLd Bullion");
    // A second add_synonym call for the same term replaces its list, and an empty list leaves the
    // term with no synonyms.
    ASSERT_TRUE(rewriter.add_synonym("gold", {}));  // replaces: no synonyms now
    EXPECT_EQ(rewrite(rewriter, "gold"), "gold");
}

TEST(SynonymFile, LinesCommentsAndLineEnds) {
    TempDir dir;
    QueryRewriter rewriter(config(false, true));
    // This entry, added before the file is loaded, survives the load, as "copper cu" shows.
    ASSERT_TRUE(rewriter.add_synonym("copper", {"cu"}));
    kez::test::write_file(dir / "s.txt",
                          "# comment\n"
                          " # note\n"  // a leading blank: "#" is a term here
                          "lonely\n"   // a term alone is ignored
                          "\n"
                          "Gold Bullion\n"
                          "gold xau au\n"  // a later line replaces the earlier list
                          "silver\tAG\v\fargent");
    ASSERT_TRUE(rewriter.load_synonyms((dir / "s.txt").string()));
    EXPECT_EQ(rewrite(rewriter, "gold silver lonely copper"),
              "gold xau au silver ag argent lonely copper cu");
    EXPECT_EQ(rewrite(rewriter, "#"), "#");  // "#" is no token, so the query comes back as it is

    // Carriage-return line ends give the same entries as line feeds alone.
    QueryRewriter crlf(config(false, true));
    std::string with_cr;
    // Turns each line feed of the example into a carriage return and line feed.
    for (const char c : EXAMPLE_FILE) with_cr += c == '\n' ? std::string("\r\n") : std::string(1, c);
    kez::test::write_file(dir / "crlf.txt", with_cr);
    ASSERT_TRUE(crlf.load_synonyms((dir / "crlf.txt").string()));
    EXPECT_EQ(rewrite(crlf, "gold silver"), "gold bullion xau silver ag");
}

TEST(SynonymFile, UnopenableFileLeavesTheTable) {
    TempDir dir;
    QueryRewriter rewriter(config(false, true));
    ASSERT_TRUE(rewriter.add_synonym("gold", {"bullion"}));
    const auto missing = (dir / "missing.txt").string();
    auto failed = rewriter.load_synonyms(missing);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, ErrorCode::IoError);
    EXPECT_EQ(failed.error().message, "Failed to open synonym file: " + missing);
    // Loading a directory also fails with IoError; its message is not checked.
    auto directory = rewriter.load_synonyms(dir.path().string());
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().code, ErrorCode::IoError);
    // After both failed loads the synonym added first still applies.
    EXPECT_EQ(rewrite(rewriter, "gold"), "gold bullion");
}
