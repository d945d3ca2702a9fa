#include <cmath>

#include "hybrid/bm25_engine_impl.hpp"

namespace kez::hybrid {

void accumulate_term_scores(const TermScoring& scoring, const std::vector<Posting>& postings,
                            const float* length_times_b, SearchScratch& scratch) {
    float* const scores = scratch.scores.data();
    std::uint8_t* const touched_flags = scratch.touched_flags.data();
    for (const Posting& posting : postings) {
        const Slot slot = posting.slot;
        const double norm =
            scoring.one_minus_b + static_cast<double>(length_times_b[slot]) / scoring.avg_doc_length;
        const double tf = static_cast<double>(posting.frequency);
        const double contribution = scoring.k1_plus_one * tf / std::fma(scoring.k1, norm, tf) * scoring.idf;
        if (!touched_flags[slot]) {
            touched_flags[slot] = 1;
            scratch.touched.push_back(slot);
        }
        scores[slot] = static_cast<float>(static_cast<double>(scores[slot]) + contribution);
    }
}

}  // namespace kez::hybrid
