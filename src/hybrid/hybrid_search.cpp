/*
 * Keeps a hybrid search configuration behind a pointer and passes vector and lexical hit lists to
 * detail::fuse. The static helpers score a single pair of values and use no configuration.
 */
#include "kez/hybrid_search.hpp"

#include <cmath>

#include "hybrid/fusion.hpp"

namespace kez::hybrid {

struct HybridSearchEngine::Impl {
    HybridSearchConfig config;
};

HybridSearchEngine::HybridSearchEngine(const HybridSearchConfig& config)
    : impl_(std::make_unique<Impl>(config)) {}
HybridSearchEngine::~HybridSearchEngine() = default;
HybridSearchEngine::HybridSearchEngine(HybridSearchEngine&& other) noexcept = default;
HybridSearchEngine& HybridSearchEngine::operator=(HybridSearchEngine&& other) noexcept = default;

Result<std::vector<HybridResult>> HybridSearchEngine::combine(const std::vector<QueryResult>& vector_results,
                                                              const std::vector<BM25Result>& lexical_results,
                                                              std::uint64_t k) const {
    // A moved-from engine has no Impl and returns an empty list rather than an error.
    if (!impl_) return std::vector<HybridResult>{};
    return detail::fuse(impl_->config, vector_results, lexical_results, k);
}

float HybridSearchEngine::weighted_sum(float vec_score, float lex_score, float vec_weight) {
    // The lexical weight is 1 - vec_weight; e.g. weight 0.7, scores 0.8 and 0.5 give 0.56 + 0.15 =
    // 0.71.
    return std::fma(vec_weight, vec_score, (1.0f - vec_weight) * lex_score);
}

float HybridSearchEngine::reciprocal_rank_fusion(std::uint64_t vec_rank, std::uint64_t lex_rank,
                                                 std::uint64_t k) {
    // Ranks are used as given; e.g. ranks 1 and 3 with k 60 give 1/61 + 1/63.
    return detail::reciprocal_rank_term(vec_rank, k) + detail::reciprocal_rank_term(lex_rank, k);
}

float HybridSearchEngine::comb_sum(float vec_score, float lex_score) { return vec_score + lex_score; }

float HybridSearchEngine::comb_mnz(float vec_score, float lex_score, std::uint64_t num_systems) {
    // The system count comes from the caller and is not derived from which scores are above 0.
    return (vec_score + lex_score) * static_cast<float>(num_systems);
}

}  // namespace kez::hybrid
