/*
 * These tests pin down `chunk_text` for each strategy and check how `chunk_document` picks its
 * source for each one. `fixed` builds a fixed-size config, and `ranges_of` turns returned chunks
 * back into byte ranges of the input. `distinct_bytes` makes inputs whose short runs have no
 * earlier copies, so those ranges can be recovered. Fixed-window cases cover full-stop cuts,
 * overlap, zero and near-maximum sizes, and one very large input.
 */
#include "kez/chunking.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "kez/document_analysis.hpp"

namespace kez {
namespace {

using Chunks = std::vector<std::string>;
using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

// Field order in the aggregate is strategy, size, overlap, as in the braced configs below.
ChunkConfig fixed(std::uint64_t size, std::uint64_t overlap) {
    return {ChunkStrategy::FixedSize, size, overlap};
}

// Each search starts at the previous chunk's start, not its end, because overlapping windows begin
// before the previous one ends. The first match is taken as the chunk's true position.
Ranges ranges_of(const std::string& text, const Chunks& chunks) {
    // Chunks of a text without repeated content are located by their bytes.
    Ranges ranges;
    std::size_t from = 0;
    for (const std::string& chunk : chunks) {
        const std::size_t at = text.find(chunk, from == 0 ? 0 : from);
        ranges.emplace_back(at, at + chunk.size());
        from = at;
    }
    return ranges;
}

// i % 26 picks a letter and (i / 26) % 2 adds 32 on alternate runs, giving A–Z then a–z. The
// pattern repeats only every 52 bytes.
std::string distinct_bytes(std::size_t size) {
    std::string text;
    for (std::size_t i = 0; i < size; ++i)
        text.push_back(static_cast<char>('A' + i % 26 + (i / 26) % 2 * 32));
    return text;
}

// Only runs of two or more line feeds split. "\r\n\r\n" has a carriage return between its line
// feeds and does not split, pieces are trimmed, and pieces left empty are dropped.
TEST(ChunkText, ParagraphsAtRunsOfLineFeeds) {
    const ChunkConfig paragraphs{ChunkStrategy::ByParagraph, 0, 0};
    EXPECT_EQ(chunk_text("A\n\nB\n\n\nC", paragraphs), (Chunks{"A", "B", "C"}));
    EXPECT_EQ(chunk_text("  \n\n  ", paragraphs), Chunks{});
    EXPECT_EQ(chunk_text("A\r\n\r\nB", paragraphs), Chunks{"A\r\n\r\nB"});
    EXPECT_EQ(chunk_text("A\nB", paragraphs), Chunks{"A\nB"});
    EXPECT_EQ(chunk_text("\n\n\t A \r\n\n\n", paragraphs), Chunks{"A"});
    EXPECT_EQ(chunk_text("", paragraphs), Chunks{});
}

TEST(ChunkText, FixedWindowsEndAfterAFullStopInTheirSecondHalf) {
    const std::string plain = distinct_bytes(100);
    // The last window reaches the end from below n - overlap, so one more
    // chunk holds the last overlap bytes again.
    EXPECT_EQ(ranges_of(plain, chunk_text(plain, fixed(60, 10))), (Ranges{{0, 60}, {50, 100}, {90, 100}}));

    // Index 7 lies in the second half of the window [0, 10), so the chunk ends just after it, at
    // 8, and the next window starts there.
    std::string early = distinct_bytes(25);
    early[7] = '.';
    EXPECT_EQ(ranges_of(early, chunk_text(early, fixed(10, 0))), (Ranges{{0, 8}, {8, 18}, {18, 25}}));

    // The byte just after the window counts, so a chunk can be size + 1 long.
    std::string after = distinct_bytes(20);
    // The full stop is the byte just past [0, 10), giving the chunk [0, 11).
    after[10] = '.';
    EXPECT_EQ(ranges_of(after, chunk_text(after, fixed(10, 0))), (Ranges{{0, 11}, {11, 20}}));

    // A full stop at the middle or before it is not used.
    std::string middle = distinct_bytes(20);
    middle[5] = '.';
    EXPECT_EQ(ranges_of(middle, chunk_text(middle, fixed(10, 0))), (Ranges{{0, 10}, {10, 20}}));

    // An overlap as large as the window still advances.
    EXPECT_EQ(ranges_of(plain, chunk_text(plain, fixed(40, 40))), (Ranges{{0, 40}, {40, 80}, {80, 100}}));
    // For fixed windows an empty text gives no chunks, unlike the other strategies, which return
    // one empty chunk.
    EXPECT_EQ(chunk_text("", fixed(10, 0)), Chunks{});
}

TEST(ChunkText, DegenerateSizesStayFinite) {
    const std::string text = "One. Two. Three.";
    // A window size of zero gives the whole text back as one chunk, whatever the overlap.
    EXPECT_EQ(chunk_text(text, fixed(0, 0)), Chunks{text});
    EXPECT_EQ(chunk_text(text, fixed(0, 5)), Chunks{text});
    EXPECT_EQ(chunk_text("", fixed(0, 0)), Chunks{});
    constexpr std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(chunk_text(text, fixed(huge, 0)), Chunks{text});
    // size + overlap here would pass the 64-bit maximum, yet the result is still the single whole
    // text.
    EXPECT_EQ(chunk_text(text, fixed(huge - 1, huge)), Chunks{text});
    // An overlap far beyond a size of 1 still moves forward one byte per chunk.
    EXPECT_EQ(chunk_text("abcdef", fixed(1, huge)), (Chunks{"a", "b", "c", "d", "e", "f"}));
}

TEST(ChunkText, OtherStrategiesGiveTheTextWhole) {
    // An enum value outside the named ones is treated like these strategies here.
    for (const auto strategy : {ChunkStrategy::WholeDocument, ChunkStrategy::BySection,
                                ChunkStrategy::Passthrough, static_cast<ChunkStrategy>(7)}) {
        EXPECT_EQ(chunk_text("## A\n\nx", {strategy, 2, 0}), Chunks{"## A\n\nx"});
        EXPECT_EQ(chunk_text("", {strategy, 2, 0}), Chunks{""});
    }
}

// `BySection` returns the parsed sections, so "intro" before the first heading is in none of them.
// `ByParagraph` splits only at the blank line. An unknown strategy gives no chunks here, although
// `chunk_text` returns the whole text.
TEST(ChunkDocument, DispatchesOnTheStrategy) {
    const ParsedDocument document = parse_markdown("intro\n## A\nx\n\n## B\ny", "").value();
    EXPECT_EQ(chunk_document(document, {ChunkStrategy::WholeDocument, 0, 0}), Chunks{document.content});
    EXPECT_EQ(chunk_document(document, {ChunkStrategy::BySection, 0, 0}), (Chunks{"## A\nx\n\n", "## B\ny"}));
    EXPECT_EQ(chunk_document(document, {ChunkStrategy::ByParagraph, 0, 0}),
              (Chunks{"intro\n## A\nx", "## B\ny"}));
    EXPECT_EQ(chunk_document(document, {ChunkStrategy::FixedSize, 10, 0}).size(), 2u);
    EXPECT_EQ(chunk_document(document, {ChunkStrategy::Passthrough, 0, 0}), Chunks{document.content});
    EXPECT_EQ(chunk_document(document, {static_cast<ChunkStrategy>(7), 0, 0}), Chunks{});

    const ParsedDocument flat = parse_markdown("no sections", "").value();
    // A document with no headings falls back to its whole content for `BySection`.
    EXPECT_EQ(chunk_document(flat, {ChunkStrategy::BySection, 0, 0}), Chunks{"no sections"});
    ParsedDocument with_empty = document;
    // An empty section placed first is dropped, so the count stays at two.
    with_empty.sections.insert(with_empty.sections.begin(), "");
    EXPECT_EQ(chunk_document(with_empty, {ChunkStrategy::BySection, 0, 0}).size(), 2u);
}

TEST(ChunkText, LongTextsWithoutFullStops) {
    // The backward search is bounded by the window's second half, so windows
    // over a text without full stops cost their own length only.
    const std::string text(20'000'000, 'x');
    const Chunks chunks = chunk_text(text, fixed(1'000'000, 0));
    // 20,000,000 bytes in windows of 1,000,000 with no overlap is exactly 20 full chunks.
    ASSERT_EQ(chunks.size(), 20u);
    EXPECT_EQ(chunks.back().size(), 1'000'000u);
}

}  // namespace
}  // namespace kez
