// The scoring loop of the BM25 engine, compiled for AVX2/FMA. The file itself
// is baseline code; only what follows the target pragma is AVX2, and every
// header comes before it, so the standard templates used here (the posting
// and scratch vectors) are emitted for the baseline: the linker may keep any
// copy of them for any caller.
#include <immintrin.h>

#include <cmath>

#include "hybrid/bm25_engine_impl.hpp"

#pragma GCC push_options
#pragma GCC target("avx2,fma")

namespace kez::hybrid {
namespace {

inline double contribution(const TermScoring& scoring, double norm, std::uint32_t frequency) {
    const double tf = static_cast<double>(frequency);
    return scoring.k1_plus_one * tf / std::fma(scoring.k1, norm, tf) * scoring.idf;
}

inline void add_one(const TermScoring& scoring, const Posting& posting, const double* norms, float* scores) {
    const double s = contribution(scoring, norms[posting.slot], posting.frequency);
    scores[posting.slot] = static_cast<float>(static_cast<double>(scores[posting.slot]) + s);
}

// Four postings at a time, lane by lane the same operations as add_one (the
// same roundings, the one fused multiply-add): a posting list names each
// slot once, so the four read-modify-writes of the scores never collide.
// Frequencies of 2^31 or more, which the signed conversion would misread,
// go through add_one.
void add_all(const TermScoring& scoring, const Posting* postings, std::size_t count, const double* norms,
             float* scores, std::uint8_t* touched) {
    const __m256d k1 = _mm256_set1_pd(scoring.k1);
    const __m256d k1_plus_one = _mm256_set1_pd(scoring.k1_plus_one);
    const __m256d idf = _mm256_set1_pd(scoring.idf);
    const __m256i split = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    const __m256d all_lanes_pd = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    const __m128 all_lanes_ps = _mm_castsi128_ps(_mm_set1_epi32(-1));
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m256i pairs = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(postings + i));
        const __m256i ordered = _mm256_permutevar8x32_epi32(pairs, split);
        const __m128i slots = _mm256_castsi256_si128(ordered);
        const __m128i frequencies = _mm256_extracti128_si256(ordered, 1);
        if (_mm_movemask_ps(_mm_castsi128_ps(frequencies)) != 0) {
            for (std::size_t j = i; j < i + 4; ++j) add_one(scoring, postings[j], norms, scores);
        } else {
            // The masked gathers start from zeros, not from undefined registers.
            const __m256d norm = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), norms, slots, all_lanes_pd, 8);
            const __m256d tf = _mm256_cvtepi32_pd(frequencies);
            const __m256d s = _mm256_mul_pd(
                _mm256_div_pd(_mm256_mul_pd(k1_plus_one, tf), _mm256_fmadd_pd(k1, norm, tf)), idf);
            const __m128 before = _mm_mask_i32gather_ps(_mm_setzero_ps(), scores, slots, all_lanes_ps, 4);
            const __m128 after = _mm256_cvtpd_ps(_mm256_add_pd(_mm256_cvtps_pd(before), s));
            alignas(16) float lanes[4];
            _mm_store_ps(lanes, after);
            for (std::size_t j = 0; j < 4; ++j) scores[postings[i + j].slot] = lanes[j];
        }
        for (std::size_t j = i; j < i + 4; ++j) touched[postings[j].slot] = 1;
    }
    for (; i < count; ++i) {
        add_one(scoring, postings[i], norms, scores);
        touched[postings[i].slot] = 1;
    }
}

}  // namespace

void accumulate_term_scores(const TermScoring& scoring, const std::vector<Posting>& postings,
                            const double* norms, SearchScratch& scratch, bool list_touched) {
    float* const scores = scratch.scores.data();
    std::uint8_t* const touched = scratch.touched_flags.data();
    if (!list_touched) {
        add_all(scoring, postings.data(), postings.size(), norms, scores, touched);
        return;
    }
    for (const Posting& posting : postings) {
        if (!touched[posting.slot]) {
            touched[posting.slot] = 1;
            scratch.touched.push_back(posting.slot);
        }
        add_one(scoring, posting, norms, scores);
    }
}

}  // namespace kez::hybrid

#pragma GCC pop_options
