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

// The two sources of a posting's length norm, one slot or four at a time.
class CachedNorms {
public:
    explicit CachedNorms(const LengthNorms& norms) : norms_(norms.cached) {}
    double one(Slot slot) const { return norms_[slot]; }
    __m256d four(__m128i slots) const {
        // The masked gather starts from zeros, not from an undefined register.
        const __m256d all_lanes = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
        return _mm256_mask_i32gather_pd(_mm256_setzero_pd(), norms_, slots, all_lanes, 8);
    }

private:
    const double* norms_;
};

// Lane by lane the operations of length_norm, with its roundings.
class WorkedOutNorms {
public:
    explicit WorkedOutNorms(const LengthNorms& norms)
        : length_times_b_(norms.length_times_b),
          one_minus_b_(norms.one_minus_b),
          avg_doc_length_(norms.avg_doc_length) {}
    double one(Slot slot) const { return length_norm(one_minus_b_, length_times_b_[slot], avg_doc_length_); }
    __m256d four(__m128i slots) const {
        const __m128 all_lanes = _mm_castsi128_ps(_mm_set1_epi32(-1));
        const __m128 lengths = _mm_mask_i32gather_ps(_mm_setzero_ps(), length_times_b_, slots, all_lanes, 4);
        return _mm256_add_pd(_mm256_set1_pd(one_minus_b_),
                             _mm256_div_pd(_mm256_cvtps_pd(lengths), _mm256_set1_pd(avg_doc_length_)));
    }

private:
    const float* length_times_b_;
    double one_minus_b_;
    double avg_doc_length_;
};

inline double contribution(const TermScoring& scoring, double norm, std::uint32_t frequency) {
    const double tf = static_cast<double>(frequency);
    return scoring.k1_plus_one * tf / std::fma(scoring.k1, norm, tf) * scoring.idf;
}

template <class Norms>
inline void add_one(const TermScoring& scoring, const Posting& posting, const Norms& norms, float* scores) {
    const double s = contribution(scoring, norms.one(posting.slot), posting.frequency);
    scores[posting.slot] = static_cast<float>(static_cast<double>(scores[posting.slot]) + s);
}

// Four postings at a time, lane by lane the same operations as add_one (the
// same roundings, the one fused multiply-add): a posting list names each
// slot once, so the four read-modify-writes of the scores never collide.
// Frequencies of 2^31 or more, which the signed conversion would misread,
// go through add_one.
template <class Norms>
void add_all(const TermScoring& scoring, const Posting* postings, std::size_t count, const Norms& norms,
             float* scores, std::uint8_t* touched) {
    const __m256d k1 = _mm256_set1_pd(scoring.k1);
    const __m256d k1_plus_one = _mm256_set1_pd(scoring.k1_plus_one);
    const __m256d idf = _mm256_set1_pd(scoring.idf);
    const __m256i split = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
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
            const __m256d norm = norms.four(slots);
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

// The touched list has room for every posting of the query (the search
// reserves it), and a slot is listed before anything of it changes: nothing
// here can leave a score or a flag that the list does not name.
template <class Norms>
void add_listed(const TermScoring& scoring, const std::vector<Posting>& postings, const Norms& norms,
                SearchScratch& scratch) {
    float* const scores = scratch.scores.data();
    std::uint8_t* const touched = scratch.touched_flags.data();
    for (const Posting& posting : postings) {
        if (!touched[posting.slot]) {
            scratch.touched.push_back(posting.slot);
            touched[posting.slot] = 1;
        }
        add_one(scoring, posting, norms, scores);
    }
}

template <class Norms>
void accumulate(const TermScoring& scoring, const Norms& norms, const std::vector<Posting>& postings,
                SearchScratch& scratch, bool list_touched) {
    if (list_touched) {
        add_listed(scoring, postings, norms, scratch);
    } else {
        add_all(scoring, postings.data(), postings.size(), norms, scratch.scores.data(),
                scratch.touched_flags.data());
    }
}

}  // namespace

void accumulate_term_scores(const TermScoring& scoring, const LengthNorms& norms,
                            const std::vector<Posting>& postings, SearchScratch& scratch, bool list_touched) {
    if (norms.cached != nullptr) {
        accumulate(scoring, CachedNorms(norms), postings, scratch, list_touched);
    } else {
        accumulate(scoring, WorkedOutNorms(norms), postings, scratch, list_touched);
    }
}

}  // namespace kez::hybrid

#pragma GCC pop_options
