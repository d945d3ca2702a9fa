/*
 * Checks the chain that turns raw text into index terms. tokenize splits bytes into tokens,
 * to_lower folds ASCII capitals, stem_word strips at most one suffix, STOP_WORDS filters common
 * words, and analyze runs them in order under a BM25Config. Each test pins an exact term list, so
 * a change to any step shows up as a different result. The cases include non-ASCII bytes, NUL
 * bytes, empty input and extreme minimum lengths.
 */
#include "kez/text_analysis.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using kez::hybrid::analyze;
using kez::hybrid::BM25Config;
using kez::hybrid::stem_word;
using kez::hybrid::STOP_WORDS;
using kez::hybrid::to_lower;
using kez::hybrid::tokenize;
using Terms = std::vector<std::string>;

TEST(Tokenize, SplitsOnEveryByteOutsideLettersDigitsHyphenUnderscore) {
    EXPECT_EQ(tokenize(""), Terms{});
    EXPECT_EQ(tokenize("  ,.;!? "), Terms{});
    EXPECT_EQ(tokenize("e.g."), (Terms{"e", "g"}));
    EXPECT_EQ(tokenize("a_b-c"), Terms{"a_b-c"});
    // Hyphens are token bytes even with no letter around them, so "--" stands as a token of its
    // own.
    EXPECT_EQ(tokenize("-- x"), (Terms{"--", "x"}));
    EXPECT_EQ(tokenize("Gold\tROSE\nrally-continued"), (Terms{"Gold", "ROSE", "rally-continued"}));
    // A UTF-8 letter is two bytes above 0x7F: under the POSIX locale they end
    // the token and vanish, leaving the ASCII pieces.
    EXPECT_EQ(tokenize("caf\xC3\xA9s na\xC3\xAFve"), (Terms{"caf", "s", "na", "ve"}));
    // Embedded NUL bytes are separators like any other non-token byte.
    EXPECT_EQ(tokenize(std::string("ab\0cd", 5)), (Terms{"ab", "cd"}));
}

TEST(ToLower, ChangesOnlyAsciiCapitalsAndKeepsTheLength) {
    EXPECT_EQ(to_lower("GoLD-Price_3"), "gold-price_3");
    const std::string high = "\xC3\x89T\xC3\x89";
    // The two-byte sequences pass through unchanged and the string keeps its length, so byte
    // offsets into the original stay valid.
    EXPECT_EQ(to_lower(high), "\xC3\x89t\xC3\x89");
}

// The pairs pin the rule boundaries. Three-letter bed, gas and ing keep their endings, while
// four-letter shed, abcs and sing lose them. Words ending in ss are left alone. Capitals match no
// rule. Only one rule fires, so ings loses its s but keeps ing.
TEST(StemWord, AppliesAtMostOneSuffixRule) {
    const std::vector<std::pair<std::string, std::string>> table = {
        {"running", "runn"},
        {"prices", "price"},
        {"rated", "rat"},
        {"glass", "glass"},
        {"gold", "gold"},
        {"sing", "s"},
        {"bed", "bed"},
        {"gas", "gas"},
        {"ing", "ing"},
        {"ings", "ing"},
        {"seeds", "seed"},
        {"needed", "need"},
        {"RUNNING", "RUNNING"},
        {"boss", "boss"},
        {"trading", "trad"},
        {"sings", "sing"},
        {"", ""},
        {"abcs", "abc"},
        {"shed", "sh"},
        {"ss", "ss"},
    };
    for (const auto& [word, stem] : table) EXPECT_EQ(stem_word(word), stem) << word;
}

TEST(StopWords, HoldsTheTwentyNineLowerCaseWordsExactly) {
    // With exactly 29 members and all 29 listed words present, the set holds these words and
    // nothing else.
    EXPECT_EQ(STOP_WORDS.size(), 29u);
    for (const char* word : {"a",   "an",  "and",  "are",  "as",   "at",   "be",  "by",   "for",  "from",
                             "has", "he",  "in",   "is",   "it",   "its",  "of",  "on",   "that", "the",
                             "to",  "was", "were", "will", "with", "this", "but", "they", "have"}) {
        EXPECT_TRUE(STOP_WORDS.contains(word)) << word;
    }
    // The lookup is case sensitive, which is why analyze lower-cases before it filters.
    EXPECT_FALSE(STOP_WORDS.contains("The"));
    EXPECT_FALSE(STOP_WORDS.contains("not"));
}

TEST(Analyze, RunsLowerCaseLengthStopWordStemInThatOrder) {
    const BM25Config defaults;
    // Trace: The and and are stop words after lower-casing, "3" and "a" are dropped (a single
    // character falls under the default minimum length, and "a" is also a stop word), prices loses
    // its s, and rally-continued loses ed.
    EXPECT_EQ(analyze("The Gold prices ROSE, and silver: a 3% rally-continued!", defaults),
              (Terms{"gold", "price", "rose", "silver", "rally-continu"}));
    // Nothing is tested after stemming: a stem may be short or a stop word.
    EXPECT_EQ(analyze("ands sing", defaults), (Terms{"and", "s"}));
    // Repeated words stay, one term per occurrence.
    EXPECT_EQ(analyze("gold gold", defaults), (Terms{"gold", "gold"}));
    EXPECT_EQ(analyze("", defaults), Terms{});
    // "I" is not a stop word: it is dropped only because one character is below the default
    // minimum length.
    EXPECT_EQ(analyze("the of a I", defaults), Terms{});
}

TEST(Analyze, HonoursEachConfigurationField) {
    BM25Config no_stem;
    no_stem.use_stemming = false;
    EXPECT_EQ(analyze("prices glass", no_stem), (Terms{"prices", "glass"}));
    EXPECT_EQ(analyze("prices glass", BM25Config{}), (Terms{"price", "glass"}));

    BM25Config cased;
    cased.case_sensitive = true;
    // With case kept, "The" is not in the lower-case stop list and survives while "the" is
    // dropped. "Prices" still loses its lower-case s.
    EXPECT_EQ(analyze("The the Prices", cased), (Terms{"The", "Price"}));
    // The suffix rules are lower-case only.
    EXPECT_EQ(analyze("PRICES", cased), Terms{"PRICES"});

    // Minimum lengths 0 and 1 behave alike: every single-character token is kept unless it is a
    // stop word, as "a" is.
    for (std::uint64_t min_length : {0u, 1u}) {
        BM25Config short_terms;
        short_terms.min_term_length = min_length;
        EXPECT_EQ(analyze("x 3 a", short_terms), (Terms{"x", "3"})) << min_length;
    }
    BM25Config long_terms;
    long_terms.min_term_length = 100;
    // A minimum of 100 exceeds every token, so nothing is left.
    EXPECT_EQ(analyze("gold silver rally-continued", long_terms), Terms{});
}
