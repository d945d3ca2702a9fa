#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kez/types/bm25.hpp"
#include "kez/types/error.hpp"
#include "kez/types/hybrid.hpp"
#include "kez/types/query.hpp"

namespace kez::hybrid {

// Fuses a list of vector hits and a list of BM25 hits about the same documents
// into one ranked list. The two sides meet only through their ids; the engine
// reads no database and no lexical index and keeps nothing between calls, so
// one engine may combine on any number of threads at once.
class HybridSearchEngine {
public:
    // The configuration is copied: changing the caller's record later does not
    // change this engine.
    explicit HybridSearchEngine(const HybridSearchConfig& config);
    ~HybridSearchEngine();
    HybridSearchEngine(HybridSearchEngine&& other) noexcept;
    HybridSearchEngine& operator=(HybridSearchEngine&& other) noexcept;
    HybridSearchEngine(const HybridSearchEngine&) = delete;
    HybridSearchEngine& operator=(const HybridSearchEngine&) = delete;

    // Merges the hits by id, scores each id by the configured fusion method,
    // and returns at most k records, highest combined score first. A NaN
    // score sorts after every number; equal scores keep the order in which
    // their ids were first seen (vector list first, then lexical list). Never
    // holds an error; a moved-from engine returns an empty list.
    Result<std::vector<HybridResult>> combine(const std::vector<QueryResult>& vector_results,
                                              const std::vector<BM25Result>& lexical_results,
                                              std::uint64_t k) const;

    // Single-pair formulas for callers that fuse scores themselves; combine
    // does not use them. Ranks are taken as given, in any base.

    // vec_weight * vec_score + (1 - vec_weight) * lex_score, with one rounding
    // for the first product and the addition.
    static float weighted_sum(float vec_score, float lex_score, float vec_weight);
    // 1 / (vec_rank + k) + 1 / (lex_rank + k). A sum beyond 2^64 - 1 saturates
    // there; a rank and k both 0 give an infinite term.
    static float reciprocal_rank_fusion(std::uint64_t vec_rank, std::uint64_t lex_rank, std::uint64_t k);
    static float comb_sum(float vec_score, float lex_score);
    static float comb_mnz(float vec_score, float lex_score, std::uint64_t num_systems);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kez::hybrid
