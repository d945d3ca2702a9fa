#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kez/types/document.hpp"

namespace kez {

// Cuts a text for embedding: paragraphs (ByParagraph), windows of
// `chunk_size` bytes sharing `overlap` bytes that end after a full stop in
// their second half (FixedSize), or the text whole (every other strategy).
// A FixedSize of 0 bytes gives the whole text as one chunk.
std::vector<std::string> chunk_text(std::string_view text, const ChunkConfig& config);

// Whole content, non-empty sections, or chunk_text of the content; an
// unknown strategy gives no chunks.
std::vector<std::string> chunk_document(const ParsedDocument& document, const ChunkConfig& config);

}  // namespace kez
