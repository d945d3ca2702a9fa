#pragma once

// The work behind HybridSearchEngine::combine, kept apart from the handle so
// the handle stays a thin owner of its configuration.

#include <cstdint>
#include <limits>
#include <vector>

#include "kez/types/bm25.hpp"
#include "kez/types/hybrid.hpp"
#include "kez/types/query.hpp"

namespace kez::hybrid::detail {

// 1 / (rank + k) in float32, the sum formed in 64-bit integers. A sum past
// 2^64 - 1 stays at 2^64 - 1: wrapping would turn the largest constants into
// tiny ones, down to a division by zero.
inline float reciprocal_rank_term(std::uint64_t rank, std::uint64_t k) {
    constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t sum = rank > largest - k ? largest : rank + k;
    return 1.0f / static_cast<float>(sum);
}

std::vector<HybridResult> fuse(const HybridSearchConfig& config,
                               const std::vector<QueryResult>& vector_results,
                               const std::vector<BM25Result>& lexical_results, std::uint64_t k);

}  // namespace kez::hybrid::detail
