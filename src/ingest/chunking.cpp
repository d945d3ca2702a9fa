#include "kez/chunking.hpp"

#include "ingest/pattern_scanners.hpp"

namespace kez {
namespace {

std::vector<std::string> paragraphs(std::string_view text) {
    std::vector<std::string> chunks;
    for (const std::string_view piece : scan::split_at_blank_lines(text)) {
        const std::string_view trimmed = scan::trim_blanks(piece);
        if (!trimmed.empty()) chunks.emplace_back(trimmed);
    }
    return chunks;
}

// The end of the window [start, start + size) of a text of n bytes when it
// lies inside the text: just after the last '.' at or before the window's end
// (the byte after the window included) when that '.' lies in the window's
// second half; the window's end otherwise. The search stops at the middle,
// since no earlier '.' can count, which keeps chunking linear.
std::size_t sentence_end(std::string_view text, std::size_t start, std::size_t size) {
    const std::size_t end = start + size;
    const std::size_t middle = start + size / 2;
    for (std::size_t p = end; p > middle; --p) {
        if (text[p] == '.') return p + 1;
    }
    return end;
}

std::vector<std::string> fixed_windows(std::string_view text, std::uint64_t chunk_size,
                                       std::uint64_t overlap) {
    const std::size_t n = text.size();
    if (n == 0) return {};
    // A window of no bytes would never advance: the whole text is one chunk.
    if (chunk_size == 0) return {std::string(text)};
    std::vector<std::string> chunks;
    std::size_t start = 0;
    while (true) {
        // Written as differences so that sizes near 2^64 cannot wrap around.
        const std::size_t end = chunk_size >= n - start ? n : sentence_end(text, start, chunk_size);
        chunks.emplace_back(text.substr(start, end - start));
        const std::size_t next = overlap < end ? end - overlap : end;
        if (next > start) {
            if (next >= n) break;
            start = next;
        } else {
            if (end >= n) break;
            start = end;
        }
    }
    return chunks;
}

}  // namespace

std::vector<std::string> chunk_text(std::string_view text, const ChunkConfig& config) {
    switch (config.strategy) {
        case ChunkStrategy::ByParagraph: return paragraphs(text);
        case ChunkStrategy::FixedSize: return fixed_windows(text, config.chunk_size, config.overlap);
        default: return {std::string(text)};
    }
}

std::vector<std::string> chunk_document(const ParsedDocument& document, const ChunkConfig& config) {
    switch (config.strategy) {
        case ChunkStrategy::WholeDocument: return {document.content};
        case ChunkStrategy::BySection: {
            if (document.sections.empty()) return {document.content};
            std::vector<std::string> chunks;
            for (const std::string& section : document.sections) {
                if (!section.empty()) chunks.push_back(section);
            }
            return chunks;
        }
        case ChunkStrategy::ByParagraph:
        case ChunkStrategy::FixedSize:
        case ChunkStrategy::Passthrough: return chunk_text(document.content, config);
        default: return {};
    }
}

}  // namespace kez
