#pragma once

// One line of "metadata.jsonl": a compact JSON object with the record's keys
// in byte order, figures only when present.

#include <optional>
#include <string>
#include <string_view>

#include "kez/types/metadata.hpp"

namespace kez {

// The record's line without its line feed. Never throws on content: invalid
// UTF-8 becomes U+FFFD and a figure that is not finite is written as null.
std::string metadata_to_json_line(const Metadata& metadata);

// The record a line describes, or nothing when the line is not a JSON object,
// a known key holds a value of the wrong type, or a number does not fit the
// field it is read into. Unknown keys are ignored; missing keys keep their
// defaults, except that a missing "type" means Journal.
std::optional<Metadata> metadata_from_json_line(std::string_view line);

}  // namespace kez
