#include "hybrid/fusion.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <unordered_map>

namespace kez::hybrid::detail {

namespace {

constexpr std::size_t ABSENT = std::numeric_limits<std::size_t>::max();

// One distinct id. A later hit on the same side overwrites everything an
// earlier one gave, so a record is fully described by the positions of its
// last vector hit and its last lexical hit; the metadata and keywords are
// copied out only for the records that survive the cut to k.
struct MergedId {
    std::uint64_t id = 0;
    std::size_t first_seen = 0;  // breaks ties between equal scores
    std::size_t vector_position = ABSENT;
    std::size_t lexical_position = ABSENT;
    float combined_score = 0.0f;
};

class Fusion {
public:
    Fusion(const std::vector<QueryResult>& vector_results, const std::vector<BM25Result>& lexical_results)
        : vector_(vector_results), lexical_(lexical_results) {
        merge_by_id();
    }

    void score(const HybridSearchConfig& config) {
        switch (config.fusion) {
            case FusionMethod::WeightedSum:
                return score_weighted_sum(config.vector_weight, config.lexical_weight);
            case FusionMethod::RRF: return score_reciprocal_rank(config.rrf_k);
            case FusionMethod::CombSUM: return score_comb_sum(false);
            case FusionMethod::CombMNZ: return score_comb_sum(true);
            case FusionMethod::Borda: return score_borda();
        }
        // A value no method names (converted from an integer) scores nothing:
        // every record keeps 0.
    }

    // The best k records, best first, as the caller receives them.
    std::vector<HybridResult> take_best(std::uint64_t k) {
        const auto keep = static_cast<std::size_t>(std::min<std::uint64_t>(k, merged_.size()));
        const auto last = merged_.begin() + static_cast<std::ptrdiff_t>(keep);
        if (keep < merged_.size()) {
            std::partial_sort(merged_.begin(), last, merged_.end(), ranks_before);
        } else {
            std::sort(merged_.begin(), merged_.end(), ranks_before);
        }
        std::vector<HybridResult> results;
        results.reserve(keep);
        for (auto it = merged_.begin(); it != last; ++it) results.push_back(to_result(*it));
        return results;
    }

private:
    void merge_by_id() {
        const std::size_t bound = vector_.size() + lexical_.size();
        merged_.reserve(bound);
        slot_of_.reserve(bound);
        for (std::size_t i = 0; i < vector_.size(); ++i) slot(vector_[i].id).vector_position = i;
        for (std::size_t i = 0; i < lexical_.size(); ++i) slot(lexical_[i].id).lexical_position = i;
    }

    MergedId& slot(std::uint64_t id) {
        const auto [entry, inserted] = slot_of_.try_emplace(id, merged_.size());
        if (inserted) merged_.push_back(MergedId{.id = id, .first_seen = merged_.size()});
        return merged_[entry->second];
    }

    static bool in_vector(const MergedId& record) { return record.vector_position != ABSENT; }
    static bool in_lexical(const MergedId& record) { return record.lexical_position != ABSENT; }
    float vector_score(const MergedId& record) const {
        return in_vector(record) ? vector_[record.vector_position].score : 0.0f;
    }
    float lexical_score(const MergedId& record) const {
        return in_lexical(record) ? lexical_[record.lexical_position].score : 0.0f;
    }

    // The divisor that maps scores onto [0, 1]: the largest score above 0.
    // It starts at 0 and only moves up, so NaN and non-positive scores never
    // become it; when nothing is above 0 it is 1 and scores pass unscaled.
    template <class Items, class ScoreOf>
    static float normaliser(const Items& items, ScoreOf score_of) {
        float maximum = 0.0f;
        for (const auto& item : items) {
            const float value = score_of(item);
            if (value > maximum) maximum = value;
        }
        return maximum == 0.0f ? 1.0f : maximum;
    }

    // Normalised by the merged records, so a repeated id contributes only its
    // last score to the maxima.
    void score_weighted_sum(float vector_weight, float lexical_weight) {
        const float max_vector = normaliser(merged_, [this](const MergedId& r) { return vector_score(r); });
        const float max_lexical = normaliser(merged_, [this](const MergedId& r) { return lexical_score(r); });
        for (MergedId& record : merged_) {
            record.combined_score = std::fma(vector_weight, vector_score(record) / max_vector,
                                             lexical_weight * (lexical_score(record) / max_lexical));
        }
    }

    // Normalised by every entry of the raw lists, repeated ids included. With
    // `count_sides`, the sum is multiplied by the number of sides whose raw
    // score is above 0 (CombMNZ).
    void score_comb_sum(bool count_sides) {
        const float max_vector = normaliser(vector_, [](const QueryResult& hit) { return hit.score; });
        const float max_lexical = normaliser(lexical_, [](const BM25Result& hit) { return hit.score; });
        for (MergedId& record : merged_) {
            const float vector = vector_score(record);
            const float lexical = lexical_score(record);
            record.combined_score = vector / max_vector + lexical / max_lexical;
            if (count_sides) {
                const int sides = (vector > 0.0f ? 1 : 0) + (lexical > 0.0f ? 1 : 0);
                record.combined_score *= static_cast<float>(sides);
            }
        }
    }

    // Ranks are 1-based positions of the last occurrence; a side without the
    // id adds nothing.
    void score_reciprocal_rank(std::uint64_t rrf_k) {
        for (MergedId& record : merged_) {
            float score = 0.0f;
            if (in_vector(record)) score += reciprocal_rank_term(record.vector_position + 1, rrf_k);
            if (in_lexical(record)) score += reciprocal_rank_term(record.lexical_position + 1, rrf_k);
            record.combined_score = score;
        }
    }

    // The first entry of a list earns as many points as the list has entries
    // (repeated ids included), the last earns 1; a repeated id is placed by
    // its last occurrence.
    void score_borda() {
        const std::uint64_t vector_count = vector_.size();
        const std::uint64_t lexical_count = lexical_.size();
        for (MergedId& record : merged_) {
            float score = 0.0f;
            if (in_vector(record)) score += static_cast<float>(vector_count - record.vector_position);
            if (in_lexical(record)) score += static_cast<float>(lexical_count - record.lexical_position);
            record.combined_score = score;
        }
    }

    // Highest score first, NaN after every number, equal scores in the order
    // their ids were first seen: a total order, so the partial sort keeps the
    // same records a full sort would and the result does not depend on the
    // hash map's layout.
    static bool ranks_before(const MergedId& a, const MergedId& b) {
        const bool a_nan = std::isnan(a.combined_score);
        const bool b_nan = std::isnan(b.combined_score);
        if (a_nan != b_nan) return b_nan;
        if (!a_nan && a.combined_score != b.combined_score) return a.combined_score > b.combined_score;
        return a.first_seen < b.first_seen;
    }

    HybridResult to_result(const MergedId& record) const {
        HybridResult result;
        result.id = record.id;
        result.combined_score = record.combined_score;
        if (in_vector(record)) {
            const QueryResult& hit = vector_[record.vector_position];
            result.vector_score = hit.score;
            result.metadata = hit.metadata;
        }
        if (in_lexical(record)) {
            const BM25Result& hit = lexical_[record.lexical_position];
            result.lexical_score = hit.score;
            result.matched_keywords = hit.matched_terms;
        }
        return result;
    }

    const std::vector<QueryResult>& vector_;
    const std::vector<BM25Result>& lexical_;
    std::vector<MergedId> merged_;  // in order of first sight
    std::unordered_map<std::uint64_t, std::size_t> slot_of_;
};

}  // namespace

std::vector<HybridResult> fuse(const HybridSearchConfig& config,
                               const std::vector<QueryResult>& vector_results,
                               const std::vector<BM25Result>& lexical_results, std::uint64_t k) {
    if (k == 0 || (vector_results.empty() && lexical_results.empty())) return {};
    Fusion fusion(vector_results, lexical_results);
    fusion.score(config);
    return fusion.take_best(k);
}

}  // namespace kez::hybrid::detail
