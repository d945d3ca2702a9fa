#include <string>

#include "ingest/market_figures.hpp"
#include "ingest/pattern_scanners.hpp"
#include "kez/document_analysis.hpp"

namespace kez {
namespace {

// Market figures are read from the head of a document only.
constexpr std::size_t FIGURE_WINDOW = 1000;

}  // namespace

Result<ParsedDocument> parse_markdown(std::string_view content, std::string_view filename) {
    ParsedDocument document;
    document.content = std::string(content);
    if (!filename.empty()) {
        if (auto date = extract_date_from_filename(filename)) document.date = std::move(*date);
    }
    document.type = detect_document_type(filename, content);

    MarketData figures = extract_market_data(content.substr(0, FIGURE_WINDOW));
    copy_market_figures(figures, document);
    if (figures.bias) document.bias = std::move(*figures.bias);

    if (const auto title = scan::title(content)) document.title = std::string(*title);

    // Each heading match opens a section that runs to the next one.
    const std::vector<std::size_t> starts = scan::section_starts(content);
    document.sections.reserve(starts.size());
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : content.size();
        document.sections.emplace_back(content.substr(starts[i], end - starts[i]));
    }

    for (const std::string_view link : scan::png_links(content)) document.image_paths.emplace_back(link);

    if (const auto summary = scan::summary_body(content))
        document.summary = std::string(scan::trim_blanks(*summary));
    return document;
}

}  // namespace kez
