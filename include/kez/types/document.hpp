#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kez/types/metadata.hpp"

namespace kez {

// A table of a markdown document. Reserved: the analysis does not fill it.
struct MarkdownTable {
    std::vector<std::string> headers;
    std::vector<std::vector<std::string>> rows;
};

// What the markdown analysis makes of one document.
struct ParsedDocument {
    std::string title;
    std::string date;  // from the file name, or empty
    DocumentType type = DocumentType::Unknown;
    std::string bias;     // "BULLISH", "BEARISH", "NEUTRAL" or empty
    std::string content;  // the whole document, unchanged
    std::string summary;
    std::optional<float> gold_price;
    std::optional<float> silver_price;
    std::optional<float> gsr;
    std::optional<float> dxy;
    std::optional<float> vix;
    std::optional<float> yield_10y;
    std::vector<std::string> sections;     // level-2 sections, heading included
    std::vector<std::string> image_paths;  // targets of image links ending in ".png"
    std::vector<MarkdownTable> tables;     // always empty
};

// The market figures and bias found in a text. The ratio stands last here.
struct MarketData {
    std::optional<float> gold_price;
    std::optional<float> silver_price;
    std::optional<float> dxy;
    std::optional<float> vix;
    std::optional<float> yield_10y;
    std::optional<float> gsr;
    std::optional<std::string> bias;
};

enum class ChunkStrategy : std::int32_t {
    WholeDocument = 0,
    BySection = 1,
    ByParagraph = 2,
    FixedSize = 3,
    Passthrough = 4,
};

// How to cut a text into chunks. `chunk_size` and `overlap` are bytes and
// matter only for FixedSize.
struct ChunkConfig {
    ChunkStrategy strategy = ChunkStrategy::WholeDocument;
    std::uint64_t chunk_size = 0;
    std::uint64_t overlap = 0;
};

}  // namespace kez
