#pragma once

// Stateless analysis of Selvane documents: classification by name and first
// bytes, dates in file names, market figures and bias, and markdown structure.
// Nothing here touches a file, keeps state or throws; every scan is linear in
// the text and uses no recursion, whatever the input.

#include <optional>
#include <string>
#include <string_view>

#include "kez/types/document.hpp"
#include "kez/types/error.hpp"
#include "kez/types/metadata.hpp"

namespace kez {

// The type of a document from its bare file name, then its first 500 bytes.
DocumentType detect_document_type(std::string_view filename, std::string_view content);

// The first "YYYY-MM-DD" in the text (digits only, no calendar check).
std::optional<std::string> extract_date_from_filename(std::string_view text);

// Market figures and bias; for each, only the first match in the text counts.
MarketData extract_market_data(std::string_view text);

// Title, date, type, figures (from the first 1000 bytes), bias, sections,
// chart links and summary of a markdown document. Always a value; the error
// side lets callers pass failures of their own through the same result.
Result<ParsedDocument> parse_markdown(std::string_view content, std::string_view filename);

}  // namespace kez
