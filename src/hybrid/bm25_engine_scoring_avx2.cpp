/*
 * Adds one query term's BM25 share to the per-slot scores in a SearchScratch. Each posting's slot
 * indexes norms, scores and touched_flags alike, so all three must cover every slot the postings
 * name.
 */
#include <cmath>

#include "hybrid/bm25_engine_impl.hpp"

namespace kez::hybrid {
namespace {

inline double contribution(const TermScoring& scoring, double norm, std::uint32_t frequency) {
    const double tf = static_cast<double>(frequency);
    // (k1 + 1) * tf / (k1 * norm + tf) * idf, with the divisor formed by one fused multiply-add;
    // e.g. k1 1.2, norm 1, tf 2, idf 1 gives 4.4 / 3.2 = 1.375.
    return scoring.k1_plus_one * tf / std::fma(scoring.k1, norm, tf) * scoring.idf;
}

}  // namespace

void accumulate_term_scores(const TermScoring& scoring, const std::vector<Posting>& postings,
                            const double* norms, SearchScratch& scratch, bool list_touched) {
    float* const scores = scratch.scores.data();
    std::uint8_t* const touched = scratch.touched_flags.data();
    if (list_touched) {
        for (const Posting& posting : postings) {
            const Slot slot = posting.slot;
            // The flag keeps a slot from being listed twice when several terms, or a repeated
            // term, reach it.
            if (!touched[slot]) {
                touched[slot] = 1;
                scratch.touched.push_back(slot);
            }
            const double s = contribution(scoring, norms[slot], posting.frequency);
            // The sum is formed in double and rounded to float once per posting.
            scores[slot] = static_cast<float>(static_cast<double>(scores[slot]) + s);
        }
        return;
    }
    // Without the list, only flags are set, and ScratchCleanup clears the whole arrays.
    for (const Posting& posting : postings) {
        const Slot slot = posting.slot;
        touched[slot] = 1;
        const double s = contribution(scoring, norms[slot], posting.frequency);
        scores[slot] = static_cast<float>(static_cast<double>(scores[slot]) + s);
    }
}

}  // namespace kez::hybrid
