#pragma once

// One line of "metadata.jsonl": a compact JSON object with the record's keys
// in byte order, figures only when present.

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kez/types/metadata.hpp"

namespace kez {

// A market figure of a record and the key it is written under; the metadata
// lines and the training-data export carry the same six.
struct MarketFigureKey {
    const char* key;
    std::optional<float> Metadata::* member;
};
inline constexpr std::array<MarketFigureKey, 6> MARKET_FIGURE_KEYS{{
    {"gold_price", &Metadata::gold_price},
    {"silver_price", &Metadata::silver_price},
    {"gsr", &Metadata::gsr},
    {"dxy", &Metadata::dxy},
    {"vix", &Metadata::vix},
    {"yield_10y", &Metadata::yield_10y},
}};

// Sets the key of each present figure of the record (as the double of its
// float32 value, or null when it is not finite); an absent figure adds no key.
// Shared with the training-data export, whose lines carry figures the same way.
void put_json_figures(nlohmann::json& object, const Metadata& record);

// The record's line without its line feed. Never throws on content: invalid
// UTF-8 becomes U+FFFD and a figure that is not finite is written as null.
std::string metadata_to_json_line(const Metadata& metadata);

// The record a line describes, or nothing when the line is not a JSON object,
// a known key holds a value of the wrong type, or a number does not fit the
// field it is read into. Unknown keys are ignored; missing keys keep their
// defaults, except that a missing "type" means Journal.
std::optional<Metadata> metadata_from_json_line(std::string_view line);

}  // namespace kez
