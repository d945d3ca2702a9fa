#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "kez/types/metadata.hpp"

namespace kez {

// Milliseconds since the Unix epoch by the system clock.
std::int64_t now_millis();

// The asset of a chart: its file name up to (not including) the last ".";
// empty when the name has no "." or starts with its only one.
std::string chart_asset(const std::filesystem::path& path);

// The records that the convenience forms of add_text and add_image build.
Metadata text_record(DocumentType type, std::string_view date);
Metadata image_record(const std::filesystem::path& path);

}  // namespace kez
