// The linear scanners against the standard library's ECMAScript engine, on
// many short texts built from the bytes and fragments each pattern reacts to.
// The engine is only safe on short inputs, which is why the library does not
// use it; short inputs are enough to pin down every greedy and lazy choice.

#include "ingest/pattern_scanners.hpp"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

namespace kez::scan {
namespace {

// Joins between zero and max_pieces pieces, each picked at random, so with a limit of 10 about one
// text in eleven is empty. The pieces list must not be empty, because pick's upper bound is its
// size minus one.
std::string random_text(std::mt19937& rng, const std::vector<std::string>& pieces, int max_pieces) {
    std::uniform_int_distribution<int> count(0, max_pieces);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::string text;
    for (int i = count(rng); i > 0; --i) text += pieces[pick(rng)];
    return text;
}

// Runs `check` (which answers whether the engine found a match) on random
// texts, and makes sure that the texts exercise both outcomes often.
template <class Check>
void for_random_texts(const std::vector<std::string>& pieces, Check check) {
    // The fixed seed draws the same 20000 texts on every run, so any failing text comes back on
    // the next run.
    constexpr int ROUNDS = 20000;
    std::mt19937 rng(20240603);
    int matched = 0;
    for (int round = 0; round < ROUNDS; ++round) matched += check(random_text(rng, pieces, 10)) ? 1 : 0;
    // ROUNDS / 20 is 1000, so between 1001 and 18999 of the texts must match. A piece list that
    // almost never or almost always matches fails here instead of passing while checking little.
    EXPECT_GT(matched, ROUNDS / 20);
    EXPECT_LT(matched, ROUNDS - ROUNDS / 20);
}

// Takes the leftmost match and returns its first group. Each pattern below has a group that always
// takes part in a match, so nullopt means only "no match".
std::optional<std::string> regex_first_group(const std::string& text, const std::regex& pattern) {
    std::smatch match;
    if (!std::regex_search(text, match, pattern)) return std::nullopt;
    return match[1].str();
}

// Copies the scanner's view into an owned string so that it compares directly with the engine's
// answer, and passes nullopt through unchanged.
std::optional<std::string> as_string(std::optional<std::string_view> view) {
    if (!view) return std::nullopt;
    return std::string(*view);
}

TEST(PatternScanners, DateMatchesEngine) {
    const std::regex pattern(R"((\d{4}-\d{2}-\d{2}))");
    // Near misses such as "-0" and "12-" build digit runs that are too long or broken. For
    // "12024-05-03" the engine fails at offset 0, where the fifth byte is a digit, and returns
    // "2024-05-03" from offset 1.
    for_random_texts({"2024-05-03", "1", "2024", "-", "05", "x", "-0", "12-"}, [&](const std::string& text) {
        const auto expected = regex_first_group(text, pattern);
        EXPECT_EQ(as_string(first_date(text)), expected) << text;
        return expected.has_value();
    });
}

// One engine pattern together with the keyword, case flag and capture kind that first_capture is
// given for the same figure.
struct FigurePattern {
    const char* regex;
    const char* keyword;
    bool ignore_case;
    Capture capture;
};

TEST(PatternScanners, FigureCapturesMatchEngine) {
    const FigurePattern patterns[] = {
        {R"(gold[:\s]*\$?([\d,]+\.?\d*))", "gold", true, Capture::Money},
        {R"(DXY[:\s]*([\d.]+))", "DXY", false, Capture::Number},
        {R"(10Y[:\s]*([\d.]+)%)", "10Y", false, Capture::Percent},
        {R"(bias[:\s]*(\w+))", "bias", true, Capture::Word},
    };
    for (const FigurePattern& figure : patterns) {
        auto flags = std::regex::ECMAScript;
        if (figure.ignore_case) flags |= std::regex::icase;
        const std::regex pattern(figure.regex, flags);
        const std::string lower = figure.keyword;
        // For case-insensitive keywords the upper-case text tests icase matching, and "GOLD BIAS"
        // holds both keywords so that each acts as noise for the other. For DXY the lower-case
        // "dxy" must not match.
        const std::string upper = figure.ignore_case ? "GOLD BIAS" : "dxy";
        // On "gold:$1,25." the gold pattern takes ":" and "$", then "1,25" for the digits and
        // commas, then "." and no further digits, so the group is "1,25.". The "1.5%" piece fed to
        // the 10Y pattern gives "1.5".
        const std::vector<std::string> pieces = {
            lower + " 1.5%", lower, upper, ":", " ", "\n", "$", ",", ".", "1", "25", "%", "ed", "_", "x"};
        for_random_texts(pieces, [&](const std::string& text) {
            const auto expected = regex_first_group(text, pattern);
            EXPECT_EQ(as_string(first_capture(text, figure.keyword, figure.ignore_case, figure.capture)),
                      expected)
                << figure.regex << " on '" << text << "'";
            return expected.has_value();
        });
    }
}

TEST(PatternScanners, TitleMatchesEngine) {
    // Without multi-line mode "^" and "$" mean the whole text's start and end, and "." stops at
    // "\n" and "\r". Greedy "\s+" gives back one blank when needed, so "# \t" captures "\t".
    const std::regex pattern(R"(^#\s+(.+)$)");
    for_random_texts({"# Title", "#", " ", "\t", "\n", "\r", "\f", "T", "ab"}, [&](const std::string& text) {
        const auto expected = regex_first_group(text, pattern);
        EXPECT_EQ(as_string(title(text)), expected) << text;
        return expected.has_value();
    });
}

TEST(PatternScanners, SectionStartsMatchEngine) {
    // After each match the iterator resumes at the match's end, so matches never overlap. "### A"
    // fails at offset 0, where a "#" follows "##", and matches at 1. "\s+" may cross a line feed,
    // so "##\nA" matches at 0.
    const std::regex pattern(R"(##\s+[^\n]+)");
    for_random_texts({"#", "##", " ", "\n", "\r", "\t", "A", "x y"}, [&](const std::string& text) {
        std::vector<std::size_t> expected;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator();
             ++it) {
            expected.push_back(static_cast<std::size_t>(it->position()));
        }
        EXPECT_EQ(section_starts(text), expected) << text;
        return !expected.empty();
    });
}

TEST(PatternScanners, PngLinksMatchEngine) {
    // Both lazy parts stop at the earliest ".png)", and "." does not cross "\n" or "\r".
    // "![a](x.png)x.png)" therefore yields "x.png", and ".PNG)" never matches because the pattern
    // is case-sensitive.
    const std::regex pattern(R"(\!\[.*?\]\((.*?\.png)\))");
    for_random_texts({"![a](x.png)", "![a", "![", "!", "[", "]", "(", ")", "](", ".png", "x.png)", "x", "\n",
                      "\r", ".PNG)"},
                     [&](const std::string& text) {
                         std::vector<std::string> expected;
                         for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern);
                              it != std::sregex_iterator(); ++it) {
                             expected.push_back((*it)[1].str());
                         }
                         std::vector<std::string> links;
                         for (const std::string_view link : png_links(text)) links.emplace_back(link);
                         EXPECT_EQ(links, expected) << text;
                         return !expected.empty();
                     });
}

TEST(PatternScanners, SummaryMatchesEngineWithEndOfText) {
    // The summary pattern's final "\Z" means the end of the text, which is
    // what "$" means to the engine without multi-line mode.
    const std::regex pattern(R"(##\s*(?:Executive\s+)?Summary\s*\n([\s\S]*?)(?=\n##|$))");
    // "\s*" gives back a line feed for the required "\n", so "## Summary\n\n\nx" skips the blank
    // lines and captures "x". The lazy body stops before the first "\n##", which gives "x" for "##
    // Summary\nx\n## Summary\n".
    for_random_texts({"## Summary\n", "## Executive Summary", "##", "#", "Summary", "Executive", " ", "\n",
                      "\r", "x", "\n##", "Summ"},
                     [&](const std::string& text) {
                         const auto expected = regex_first_group(text, pattern);
                         EXPECT_EQ(as_string(summary_body(text)), expected) << text;
                         return expected.has_value();
                     });
}

TEST(PatternScanners, BlankLineSplitMatchesEngine) {
    const std::regex pattern("\n\n+");
    for_random_texts({"\n", "\n\n", "a", " ", "\r"}, [&](const std::string& text) {
        // Empty pieces differ between split conventions and are dropped by
        // every caller; compare the others.
        std::vector<std::string> expected;
        // Index -1 yields the text between separators, so "a\n\n\na" gives "a" and "a". "a\na" and
        // "a\n\r\na" stay whole because their line feeds are not adjacent.
        for (auto it = std::sregex_token_iterator(text.begin(), text.end(), pattern, -1);
             it != std::sregex_token_iterator(); ++it) {
            if (it->length() > 0) expected.push_back(it->str());
        }
        std::vector<std::string> pieces;
        for (const std::string_view piece : split_at_blank_lines(text)) {
            if (!piece.empty()) pieces.emplace_back(piece);
        }
        EXPECT_EQ(pieces, expected) << text;
        // Only a text that was really cut into two or more non-empty pieces counts as a match for
        // the balance check.
        return expected.size() > 1;
    });
}

}  // namespace
}  // namespace kez::scan
