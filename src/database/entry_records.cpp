/*
 * Fills the metadata records for the convenience add_text and add_image forms, taking both
 * timestamps from the system clock and a chart's asset from its file name.
 */
#include "database/entry_records.hpp"

#include <chrono>

namespace kez {

std::int64_t now_millis() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 1'000'000);
}

std::string chart_asset(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    // For "spx.daily.png" the last dot ends the asset, giving "spx.daily".
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) return {};
    return name.substr(0, dot);
}

Metadata text_record(DocumentType type, std::string_view date) {
    Metadata record;
    record.type = type;
    record.date = std::string(date);
    record.created_at = now_millis();
    // A second clock read, so updated_at may exceed created_at by a millisecond.
    record.updated_at = now_millis();
    return record;
}

Metadata image_record(const std::filesystem::path& path) {
    Metadata record;
    record.type = DocumentType::Chart;
    record.source_file = path.native();
    record.asset = chart_asset(path);
    record.created_at = now_millis();
    record.updated_at = now_millis();
    return record;
}

}  // namespace kez
