#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kez/types/metadata.hpp"

namespace kez::hybrid {

enum class FusionMethod : std::int32_t {
    WeightedSum = 0,
    RRF = 1,
    CombSUM = 2,
    CombMNZ = 3,
    Borda = 4,
};

struct HybridSearchConfig {
    float vector_weight = 0.7f;
    float lexical_weight = 0.3f;
    FusionMethod fusion = FusionMethod::RRF;
    std::uint64_t rrf_k = 60;
    bool rerank = true;  // carried for callers; fusion does not read it
};

// One fused hit: the id shared by both lists and the scores from each side.
struct HybridResult {
    std::uint64_t id = 0;
    float combined_score = 0.0f;
    float vector_score = 0.0f;   // the vector hit's similarity, 0 without one
    float lexical_score = 0.0f;  // the BM25 score, 0 without one
    std::optional<Metadata> metadata;
    std::vector<std::string> matched_keywords;
};

}  // namespace kez::hybrid
