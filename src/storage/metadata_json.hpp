#pragma once

// One line of "metadata.jsonl": a compact JSON object with the record's keys
// in byte order, figures only when present.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kez/types/metadata.hpp"

namespace kez {

// Sets `key` to a present figure (as the double of its float32 value, or null
// when it is not finite); an absent figure adds no key. Shared with the
// training-data export, whose lines carry figures the same way.
void put_json_figure(nlohmann::json& object, const char* key, const std::optional<float>& figure);

// The record's line without its line feed. Never throws on content: invalid
// UTF-8 becomes U+FFFD and a figure that is not finite is written as null.
std::string metadata_to_json_line(const Metadata& metadata);

// The record a line describes, or nothing when the line is not a JSON object,
// a known key holds a value of the wrong type, or a number does not fit the
// field it is read into. Unknown keys are ignored; missing keys keep their
// defaults, except that a missing "type" means Journal.
std::optional<Metadata> metadata_from_json_line(std::string_view line);

}  // namespace kez
