// The grouped distance loops of the exhaustive search. Compiled with AVX2 and
// FMA, so raw pointers and intrinsics only: no library template may be
// instantiated here (the linker could pick this copy for baseline code), nor
// an inline function of another header: __builtin_sqrtf is what std::sqrt
// of a float returns, without its inline copy.
#include <immintrin.h>

#include <cfloat>
#include <cmath>
#include <cstddef>

#include "core/exhaustive_kernels.hpp"
#include "core/kernels_avx2.hpp"
#include "core/norm_epsilon.hpp"

namespace kez::detail {
namespace {

// Rows accumulated side by side: four independent chains (eight for the
// cosine, which keeps a norm chain beside each dot chain) cover the FMA
// latency, and each query block is loaded once for all of them.
constexpr std::size_t GROUP = 4;

// How far ahead of the current group the rows are fetched, in groups.
constexpr std::size_t PREFETCH_GROUPS = 2;

// Σ (q[i] − r[i])² for four rows, each exactly what l2_squared_kernel gives.
void l2_squared_group(const float* q, const float* const* r, const float* const* ahead, std::size_t n,
                      float* sums) noexcept {
    std::size_t i = 0;
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    if (n >= 8) {
        __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
        for (; i + 8 <= n; i += 8) {
            simd::prefetch_group(ahead, i);
            const __m256 qv = _mm256_loadu_ps(q + i);
            const __m256 x0 = _mm256_sub_ps(qv, _mm256_loadu_ps(r[0] + i));
            const __m256 x1 = _mm256_sub_ps(qv, _mm256_loadu_ps(r[1] + i));
            const __m256 x2 = _mm256_sub_ps(qv, _mm256_loadu_ps(r[2] + i));
            const __m256 x3 = _mm256_sub_ps(qv, _mm256_loadu_ps(r[3] + i));
            a0 = _mm256_fmadd_ps(x0, x0, a0);
            a1 = _mm256_fmadd_ps(x1, x1, a1);
            a2 = _mm256_fmadd_ps(x2, x2, a2);
            a3 = _mm256_fmadd_ps(x3, x3, a3);
        }
        s0 = simd::reduce_lanes(a0);
        s1 = simd::reduce_lanes(a1);
        s2 = simd::reduce_lanes(a2);
        s3 = simd::reduce_lanes(a3);
    }
    sums[0] = simd::add_squared_tail(q, r[0], i, n, s0);
    sums[1] = simd::add_squared_tail(q, r[1], i, n, s1);
    sums[2] = simd::add_squared_tail(q, r[2], i, n, s2);
    sums[3] = simd::add_squared_tail(q, r[3], i, n, s3);
}

// 1 − dot / (‖q‖·‖r‖), with cosine_similarity's guards; `norm_squared` is
// Σ r[i]·r[i].
inline float cosine_from_sums(float dot, float query_norm, float norm_squared) noexcept {
    const float row_norm = __builtin_sqrtf(norm_squared);
    if (query_norm < NORM_EPSILON || row_norm < NORM_EPSILON) return 1.0f;  // similarity 0
    const float norms = query_norm * row_norm;
    return 1.0f - dot / norms;
}

enum class Kind { Cosine, L2, Dot, L2Squared };

Kind kind_of(DistanceMetric metric) noexcept {
    switch (metric) {
        case DistanceMetric::L2: return Kind::L2;
        case DistanceMetric::DotProduct: return Kind::Dot;
        case DistanceMetric::L2Squared: return Kind::L2Squared;
        default: return Kind::Cosine;
    }
}

// One row of the query's length, alone.
float one_distance(Kind kind, const float* q, const float* row, std::size_t n, float query_norm) noexcept {
    switch (kind) {
        case Kind::L2: return __builtin_sqrtf(simd::l2_squared_kernel(q, row, n));
        case Kind::L2Squared: return simd::l2_squared_kernel(q, row, n);
        case Kind::Dot: return -simd::dot_kernel(q, row, n);
        case Kind::Cosine:
            if (n == 0) return 1.0f;
            return cosine_from_sums(simd::dot_kernel(q, row, n), query_norm, simd::dot_kernel(row, row, n));
    }
    return 1.0f;
}

// The fixed distance of a row whose length differs from the query's.
float mismatch_distance(Kind kind) noexcept {
    switch (kind) {
        case Kind::L2: return __builtin_sqrtf(FLT_MAX);
        case Kind::L2Squared: return FLT_MAX;
        case Kind::Dot: return -0.0f;
        case Kind::Cosine: return 1.0f;
    }
    return 1.0f;
}

void group_distances(Kind kind, const float* q, const float* const* rows, const float* const* ahead,
                     std::size_t n, float query_norm, float* out) noexcept {
    float sums[GROUP];
    float norms[GROUP];
    switch (kind) {
        case Kind::L2:
        case Kind::L2Squared:
            l2_squared_group(q, rows, ahead, n, sums);
            for (std::size_t j = 0; j < GROUP; ++j)
                out[j] = kind == Kind::L2 ? __builtin_sqrtf(sums[j]) : sums[j];
            return;
        case Kind::Dot:
            simd::dot_group<false>(q, rows, ahead, n, sums, nullptr);
            for (std::size_t j = 0; j < GROUP; ++j) out[j] = -sums[j];
            return;
        case Kind::Cosine:
            if (n == 0) {
                for (std::size_t j = 0; j < GROUP; ++j) out[j] = 1.0f;
                return;
            }
            simd::dot_group<true>(q, rows, ahead, n, sums, norms);
            for (std::size_t j = 0; j < GROUP; ++j) out[j] = cosine_from_sums(sums[j], query_norm, norms[j]);
            return;
    }
}

}  // namespace

void distances_to_rows(VectorView query, float query_norm, const VectorView* rows, std::size_t count,
                       DistanceMetric metric, float* out) noexcept {
    const Kind kind = kind_of(metric);
    const std::size_t n = query.size;
    std::size_t i = 0;
    for (; i + GROUP <= count; i += GROUP) {
        const VectorView* group = rows + i;
        if (group[0].size == n && group[1].size == n && group[2].size == n && group[3].size == n) {
            const float* pointers[GROUP] = {group[0].data, group[1].data, group[2].data, group[3].data};
            const float* ahead[GROUP] = {};
            const bool fetch = i + (PREFETCH_GROUPS + 1) * GROUP <= count;
            if (fetch) {
                const VectorView* next = group + PREFETCH_GROUPS * GROUP;
                for (std::size_t j = 0; j < GROUP; ++j)
                    ahead[j] = next[j].size == n ? next[j].data : group[j].data;
            }
            group_distances(kind, query.data, pointers, fetch ? ahead : nullptr, n, query_norm, out + i);
            continue;
        }
        for (std::size_t j = 0; j < GROUP; ++j) {
            out[i + j] = group[j].size == n ? one_distance(kind, query.data, group[j].data, n, query_norm)
                                            : mismatch_distance(kind);
        }
    }
    for (; i < count; ++i) {
        out[i] = rows[i].size == n ? one_distance(kind, query.data, rows[i].data, n, query_norm)
                                   : mismatch_distance(kind);
    }
}

}  // namespace kez::detail
