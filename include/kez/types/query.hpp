/*
 * Settings of one vector query and the hits it returns. The optional filters tell an unset filter
 * apart from one set to an empty string.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kez/types/metadata.hpp"

namespace kez {

struct QueryOptions {
    std::uint64_t k = 10;
    std::uint64_t ef_search = 0;  // 0 keeps the index's setting
    std::optional<DocumentType> type_filter;
    std::optional<std::string> date_filter;
    std::optional<std::string> date_from;  // inclusive
    std::optional<std::string> date_to;    // inclusive
    std::optional<std::string> asset_filter;
    std::optional<std::string> bias_filter;
    bool include_metadata = true;
    bool deduplicate_by_date = false;
};

struct QueryResult {
    std::uint64_t id = 0;
    float distance = 0.0f;
    // Example: a distance of 0.25 gives a score of 0.75, and a distance above 1 gives a negative
    // score.
    float score = 0.0f;  // 1 - distance
    std::optional<Metadata> metadata;
};

}  // namespace kez
