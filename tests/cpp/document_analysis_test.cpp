/*
 * Pins the behaviour of kez's document analysis: document type detection from file name, image
 * suffix and leading content; extraction of the first date in a name; market figures and bias read
 * from text; and parse_markdown's title, sections, image links and summary. Most tests are tables
 * of input and expected output, so a changed rule shows as a single failing row. Figures must
 * match std::strtof on the captured text, and parse_markdown reads figures only from a window at
 * the start of the content. The last test feeds inputs of millions of bytes that a backtracking or
 * quadratic parser would not finish, so those must stay linear.
 */
#include "kez/document_analysis.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace kez {
namespace {

TEST(DocumentType, NameRulesThenImageSuffixThenContent) {
    struct Case {
        const char* name;
        std::string content;
        DocumentType expected;
    };
    // 600 filler bytes push the phrase past the start of the content that is searched.
    const std::string late_phrase = std::string(600, 'x') + "Catalyst Watchlist";
    const Case cases[] = {
        {"2024-05-03_Weekly_Journal.md", "", DocumentType::Journal},  // row 1 wins over row 5
        {"JOURNAL.MD", "", DocumentType::Journal},
        {"catalyst_list.md", "", DocumentType::CatalystWatchlist},
        {"inst_matrix.md", "", DocumentType::InstitutionalMatrix},
        {"Institutional.md", "", DocumentType::InstitutionalMatrix},
        {"calendar.md", "", DocumentType::EconomicCalendar},
        {"weekly.png", "", DocumentType::WeeklyRundown},  // keywords before the image suffix
        {"Q3M_notes.md", "", DocumentType::ThreeMonthReport},
        {"one_year.md", "", DocumentType::OneYearReport},
        {"1Y.md", "", DocumentType::OneYearReport},
        {"monthly_yearly.md", "", DocumentType::MonthlyReport},
        {"monthly.md", "", DocumentType::Unknown},
        {"Pre_Market.md", "", DocumentType::PreMarket},
        {"EURUSD.PNG", "", DocumentType::Chart},
        {"x.jpg", "", DocumentType::Chart},
        {"photo.jpeg", "", DocumentType::Unknown},
        {"png", "", DocumentType::Unknown},
        {"notes.md", "# Catalyst Watchlist\n", DocumentType::CatalystWatchlist},
        {"notes.md", "An INSTITUTIONAL SCENARIO", DocumentType::InstitutionalMatrix},
        {"notes.md", "economic calendar", DocumentType::EconomicCalendar},
        {"notes.md", late_phrase, DocumentType::Unknown},  // beyond the first 500 bytes
        {"notes.md", std::string(482, 'x') + "catalyst watchlist", DocumentType::CatalystWatchlist},
        {"notes.md", std::string(483, 'x') + "catalyst watchlist", DocumentType::Unknown},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(detect_document_type(c.name, c.content), c.expected) << c.name;
    }
}

TEST(DocumentDate, FirstDateWithoutCalendarCheck) {
    // The first date wins even when another follows.
    EXPECT_EQ(extract_date_from_filename("notes_2024-01-15_v2_2024-02-01.md"), "2024-01-15");
    // Month 13 and day 45 are accepted: only the digit pattern is checked.
    EXPECT_EQ(extract_date_from_filename("2024-13-45.md"), "2024-13-45");
    EXPECT_EQ(extract_date_from_filename("/out/2024-06-01/charts"), "2024-06-01");
    // No boundary is needed around the date: the match starts after "x1" and stops after the first
    // two day digits.
    EXPECT_EQ(extract_date_from_filename("x12024-01-015"), "2024-01-01");
    // Underscores or single-digit months do not match the pattern.
    EXPECT_FALSE(extract_date_from_filename("2024_01_15.md"));
    EXPECT_FALSE(extract_date_from_filename("2024-1-15.md"));
    EXPECT_FALSE(extract_date_from_filename(""));
}

TEST(MarketData, FiguresFromFirstMatchOnly) {
    const MarketData gold = extract_market_data("Gold: $2,650.50");
    EXPECT_EQ(gold.gold_price, 2650.5f);
    EXPECT_EQ(extract_market_data("GOLD 2650").gold_price, 2650.0f);
    // Whitespace including a newline may follow the colon, and commas between digits are dropped,
    // so "1,2,3" reads 123.
    EXPECT_EQ(extract_market_data("gold:\n\t$1,2,3").gold_price, 123.0f);

    // The first gold match captures ',' and yields no number; the later
    // 'gold 2650' is never consulted.
    const MarketData words = extract_market_data("Gold, silver and DXY. Later gold 2650, silver 31");
    // Only the first match for each figure is consulted; here the text after "Gold" is ',' and no
    // number.
    EXPECT_FALSE(words.gold_price);
    EXPECT_EQ(words.silver_price, 31.0f);
    EXPECT_FALSE(words.dxy);

    const MarketData indexes = extract_market_data("DXY: 104.2, VIX 15.3, 10Y: 4.25%, GSR: 88.1");
    EXPECT_EQ(indexes.dxy, 104.2f);
    EXPECT_EQ(indexes.vix, 15.3f);
    EXPECT_EQ(indexes.yield_10y, 4.25f);
    EXPECT_EQ(indexes.gsr, 88.1f);
    // The 10Y figure needs the percent sign after its number.
    EXPECT_FALSE(extract_market_data("10Y: 4.25").yield_10y);
    // This spelling of DXY yields no figure.
    EXPECT_FALSE(extract_market_data("dxy 104").dxy);
    EXPECT_FALSE(extract_market_data("nothing here").gold_price);
}

// A figure reads like the start of the text under strtof (in the C locale
// the tests run in): the longest leading decimal number, absent when there is
// none or when strtof reports a range error.
TEST(MarketData, NumbersReadLikeStrtof) {
    // Builds long numeric strings without writing them out.
    const auto padded = [](const char* head, std::size_t count, char fill, const char* tail = "") {
        std::string text = head;
        text.append(count, fill);
        return text + tail;
    };
    const std::vector<std::string> captures = {"1.2.3",
                                               "2650.",
                                               ".5",
                                               "..5",
                                               ".",
                                               "007",
                                               "0",
                                               "0.000",
                                               padded("1", 38, '0'),
                                               padded("3", 38, '0'),
                                               "340282346638528859811704183484516925440",
                                               "340282356779733661637539395458142568448",
                                               padded("0.", 37, '0', "1"),
                                               padded("0.", 44, '0', "1"),
                                               padded("0.", 60, '0', "1"),
                                               "0.0000000000000000000000000000000000000118",
                                               padded("", 100000, '9'),
                                               padded("1.", 100000, '3')};
    for (const std::string& capture : captures) {
        errno = 0;
        char* end = nullptr;
        const float expected = std::strtof(capture.c_str(), &end);
        // The expectation comes from strtof itself: a figure exists exactly when strtof consumed
        // something and reported no range error, so overflowing and underflowing captures are
        // judged the same way for the kernel and the test.
        const bool present = end != capture.c_str() && errno != ERANGE;
        const auto figure = extract_market_data("DXY " + capture).dxy;
        // Only the first 60 characters are printed, because two of the captures are 100000 bytes
        // long.
        ASSERT_EQ(figure.has_value(), present) << capture.substr(0, 60);
        if (present) {
            EXPECT_EQ(*figure, expected) << capture.substr(0, 60);
        }
    }
}

TEST(MarketData, BiasIsOneOfThreeWords) {
    EXPECT_EQ(extract_market_data("Bias: bullish").bias, "BULLISH");
    EXPECT_EQ(extract_market_data("BIAS\nNeutral, then more").bias, "NEUTRAL");
    // A trailing underscore keeps the word from ending, so no bias is read.
    EXPECT_EQ(extract_market_data("bias:bearish_").bias, std::nullopt);
    // The "bias" inside "biased" is the first match and is not followed by one of the three words,
    // so the later "Bias: BEARISH" does not count.
    EXPECT_EQ(extract_market_data("biased toward gold. Bias: BEARISH").bias, std::nullopt);
    EXPECT_EQ(extract_market_data("Bias: up").bias, std::nullopt);
    EXPECT_EQ(extract_market_data("no view").bias, std::nullopt);
}

TEST(ParseMarkdown, TitleOnlyWhenTheTextIsOneHeadingLine) {
    EXPECT_EQ(parse_markdown("# Weekly outlook", "")->title, "Weekly outlook");
    EXPECT_EQ(parse_markdown("# Weekly outlook\nMore", "")->title, "");
    // The whitespace after '#' may include newlines, so the title is the text on a later line.
    EXPECT_EQ(parse_markdown("#\n\n  Title", "")->title, "Title");
    // A heading needs whitespace after '#'.
    EXPECT_EQ(parse_markdown("#Title", "")->title, "");
    EXPECT_EQ(parse_markdown("Intro\n# Title", "")->title, "");
}

TEST(ParseMarkdown, SectionsRunFromHeadingToHeading) {
    using Sections = std::vector<std::string>;
    EXPECT_EQ(parse_markdown("## A\nx\n## B\ny", "")->sections, (Sections{"## A\nx\n", "## B\ny"}));
    EXPECT_EQ(parse_markdown("intro\n## A\nx", "")->sections, (Sections{"## A\nx"}));
    // The "##" inside "###" opens a section one character in, so the first section ends after the
    // first '#'.
    EXPECT_EQ(parse_markdown("## A\n### Risks\nr", "")->sections, (Sections{"## A\n#", "## Risks\nr"}));
    // "##A" is not a heading, while "## " with nothing after it is; text before the first heading
    // is not a section.
    EXPECT_EQ(parse_markdown("##A\n## \n\nB", "")->sections, (Sections{"## \n\nB"}));
    // Single-'#' headings do not open sections, so this text has none.
    EXPECT_TRUE(parse_markdown("no headings\n# only one", "")->sections.empty());
}

TEST(ParseMarkdown, PngLinksInOrder) {
    using Links = std::vector<std::string>;
    EXPECT_EQ(parse_markdown("![a](x.png) and ![b](y.png)", "")->image_paths, (Links{"x.png", "y.png"}));
    // The suffix is case-sensitive and only .png counts.
    EXPECT_EQ(parse_markdown("![a](x.PNG)\n![b](c.jpg)\n![c](d.png)", "")->image_paths, (Links{"d.png"}));
    // A link cannot span a line break.
    EXPECT_EQ(parse_markdown("![a](x\n.png)", "")->image_paths, Links{});
    // The path runs to the ')' after ".png", not to the first ')'.
    EXPECT_EQ(parse_markdown("![a](b) c.png)", "")->image_paths, (Links{"b) c.png"}));
}

TEST(ParseMarkdown, SummaryCases) {
    EXPECT_EQ(parse_markdown("## Summary\n\nGold rallied.\n## Outlook", "")->summary, "Gold rallied.");
    EXPECT_EQ(parse_markdown("## Executive Summary\nText to the end", "")->summary, "Text to the end");
    // The heading must be just "Summary" or "Executive Summary".
    EXPECT_EQ(parse_markdown("## Summary of the week\nText", "")->summary, "");
    // A summary of whitespace alone is empty once trimmed.
    EXPECT_EQ(parse_markdown("##Summary  \r\n  \t\n", "")->summary, "");
    // The summary ends at the next "##", not at a single '#'.
    EXPECT_EQ(parse_markdown("## Summary\nA\n#B\n##C", "")->summary, "A\n#B");
}

TEST(ParseMarkdown, DocumentFields) {
    const std::string content = "## Summary\nGold 2400, Bias: bullish\n![c](charts/g.png)\n";
    const auto document = parse_markdown(content, "2024-06-03_Journal.md");
    ASSERT_TRUE(document);
    EXPECT_EQ(document->content, content);
    EXPECT_EQ(document->date, "2024-06-03");
    EXPECT_EQ(document->type, DocumentType::Journal);
    EXPECT_EQ(document->gold_price, 2400.0f);
    EXPECT_EQ(document->bias, "BULLISH");
    // No tables are extracted from this content.
    EXPECT_TRUE(document->tables.empty());
    EXPECT_EQ(parse_markdown("x", "")->date, "");
    EXPECT_EQ(parse_markdown("x", "")->type, DocumentType::Unknown);
}

TEST(ParseMarkdown, FiguresOnlyFromTheFirstThousandBytes) {
    std::string content(1100, 'x');
    content += "VIX 15";
    content.resize(1200, 'y');
    EXPECT_FALSE(parse_markdown(content, "")->vix);
    EXPECT_EQ(extract_market_data(content).vix, 15.0f);

    // A number cut by the window is read as cut.
    std::string cut(995, ' ');
    cut += "DXY 104.25";
    // A 1000-byte window cuts the text after "DXY 1" (995 + 5 bytes), so the figure is 1.
    EXPECT_EQ(parse_markdown(cut, "")->dxy, 1.0f);
}

// Inputs that make a recursive engine overflow its stack or a naive scan take
// quadratic time; each must parse (the test's time limit catches a stall).
TEST(ParseMarkdown, HugeInputsParse) {
    const std::string title_line = "# " + std::string(3'000'000, 'T');
    EXPECT_EQ(parse_markdown(title_line, "")->title.size(), 3'000'000u);

    // 100000 line feeds between the heading and its text must be skipped in one pass.
    const std::string line_feeds = "## Summary" + std::string(100'000, '\n') + "x";
    const auto feeds = parse_markdown(line_feeds, "");
    EXPECT_EQ(feeds->summary, "x");
    EXPECT_EQ(feeds->sections.size(), 1u);

    std::string openers;
    // 200000 unclosed "![a](" openers, each of which could start a scan to the end.
    for (int i = 0; i < 200'000; ++i) openers += "![a](";
    openers += "x.png";
    EXPECT_TRUE(parse_markdown(openers, "")->image_paths.empty());
    // A single closing ')' turns all the openers into one link, whose path begins with the text
    // after the first "(".
    EXPECT_EQ(parse_markdown(openers + ")", "")->image_paths.size(), 1u);

    std::string headings;
    // Each repeated heading has text after "Summary", so none is a summary heading, yet each is a
    // section.
    for (int i = 0; i < 200'000; ++i) headings += "## Summary x\n";
    const auto many = parse_markdown(headings, "");
    EXPECT_EQ(many->sections.size(), 200'000u);
    EXPECT_EQ(many->summary, "");

    // A run of '#' with no whitespace after it opens no section.
    EXPECT_TRUE(parse_markdown(std::string(2'000'000, '#'), "")->sections.empty());
    // Spaces after "##" make one section, while line feeds alone make none.
    EXPECT_EQ(parse_markdown("##" + std::string(2'000'000, ' '), "")->sections.size(), 1u);
    EXPECT_TRUE(parse_markdown("##" + std::string(2'000'000, '\n'), "")->sections.empty());
}

}  // namespace
}  // namespace kez
