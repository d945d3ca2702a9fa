#pragma once

// The 8-lane accumulation kernels, shared by the library's distance functions
// and the graph index's search loops, so both compute the very same
// operations in the same order: eight FMA lanes, a fixed lane reduction, then
// the tail element by element.
//
// AVX2/FMA: include only where AVX2 code is compiled. The functions have
// internal linkage, so each such translation unit keeps its own copies and
// the linker never hands one of them to baseline code.

#include <immintrin.h>

#include <cstddef>

namespace kez::simd {
namespace {

// ((l0 + l4) + (l1 + l5)) + ((l2 + l6) + (l3 + l7)).
inline float reduce_lanes(__m256 lanes) noexcept {
    const __m128 halves = _mm_add_ps(_mm256_castps256_ps128(lanes), _mm256_extractf128_ps(lanes, 1));
    alignas(16) float t[4];
    _mm_store_ps(t, halves);
    const float u0 = t[0] + t[1];
    const float u1 = t[2] + t[3];
    return u0 + u1;
}

inline float dot_kernel(const float* a, const float* b, std::size_t n) noexcept {
    std::size_t i = 0;
    float sum = 0.0f;
    if (n >= 8) {
        __m256 acc = _mm256_setzero_ps();
        for (; i + 8 <= n; i += 8) acc = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc);
        sum = reduce_lanes(acc);
    }
    for (; i < n; ++i) {
        const float product = a[i] * b[i];
        sum = sum + product;
    }
    return sum;
}

// Adds the squared differences of elements i..n-1 to `sum`, one at a time in
// ascending order: the tail after the last whole block of eight.
inline float add_squared_tail(const float* a, const float* b, std::size_t i, std::size_t n,
                              float sum) noexcept {
    for (; i < n; ++i) {
        const float diff = a[i] - b[i];
        const float square = diff * diff;
        sum = sum + square;
    }
    return sum;
}

inline float l2_squared_kernel(const float* a, const float* b, std::size_t n) noexcept {
    std::size_t i = 0;
    float sum = 0.0f;
    if (n >= 8) {
        __m256 acc = _mm256_setzero_ps();
        for (; i + 8 <= n; i += 8) {
            const __m256 diff = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
            acc = _mm256_fmadd_ps(diff, diff, acc);
        }
        sum = reduce_lanes(acc);
    }
    return add_squared_tail(a, b, i, n, sum);
}

// Fetches the cache line at element i of each row of a later group, once per
// 64 bytes, so that those rows arrive while this group is being summed.
// Always inlined: GCC sees no side effect in a prefetch, so it would judge an
// out-of-line call to this function useless and drop it.
__attribute__((always_inline)) inline void prefetch_group(const float* const* ahead, std::size_t i) noexcept {
    if (ahead != nullptr && i % 16 == 0) {
        for (std::size_t j = 0; j < 4; ++j) {
            _mm_prefetch(reinterpret_cast<const char*>(ahead[j] + i), _MM_HINT_T0);
        }
    }
}

// Σ q[i]·r[i] for four rows and, when `NORMS`, Σ r[i]·r[i] too; each sum is
// exactly what dot_kernel gives for its pair of operands. The four chains of
// dependent FMAs overlap instead of each waiting on its own. `ahead` (or
// null) names four rows of a later group to fetch meanwhile.
template <bool NORMS>
void dot_group(const float* q, const float* const* r, const float* const* ahead, std::size_t n, float* dots,
               float* norms) noexcept {
    std::size_t i = 0;
    float d0 = 0.0f, d1 = 0.0f, d2 = 0.0f, d3 = 0.0f;
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    if (n >= 8) {
        __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
        __m256 b0 = a0, b1 = a0, b2 = a0, b3 = a0;
        for (; i + 8 <= n; i += 8) {
            prefetch_group(ahead, i);
            const __m256 qv = _mm256_loadu_ps(q + i);
            const __m256 x0 = _mm256_loadu_ps(r[0] + i);
            const __m256 x1 = _mm256_loadu_ps(r[1] + i);
            const __m256 x2 = _mm256_loadu_ps(r[2] + i);
            const __m256 x3 = _mm256_loadu_ps(r[3] + i);
            a0 = _mm256_fmadd_ps(qv, x0, a0);
            a1 = _mm256_fmadd_ps(qv, x1, a1);
            a2 = _mm256_fmadd_ps(qv, x2, a2);
            a3 = _mm256_fmadd_ps(qv, x3, a3);
            if constexpr (NORMS) {
                b0 = _mm256_fmadd_ps(x0, x0, b0);
                b1 = _mm256_fmadd_ps(x1, x1, b1);
                b2 = _mm256_fmadd_ps(x2, x2, b2);
                b3 = _mm256_fmadd_ps(x3, x3, b3);
            }
        }
        d0 = simd::reduce_lanes(a0);
        d1 = simd::reduce_lanes(a1);
        d2 = simd::reduce_lanes(a2);
        d3 = simd::reduce_lanes(a3);
        if constexpr (NORMS) {
            s0 = simd::reduce_lanes(b0);
            s1 = simd::reduce_lanes(b1);
            s2 = simd::reduce_lanes(b2);
            s3 = simd::reduce_lanes(b3);
        }
    }
    for (; i < n; ++i) {
        const float x0 = r[0][i], x1 = r[1][i], x2 = r[2][i], x3 = r[3][i];
        const float p0 = q[i] * x0, p1 = q[i] * x1, p2 = q[i] * x2, p3 = q[i] * x3;
        d0 = d0 + p0;
        d1 = d1 + p1;
        d2 = d2 + p2;
        d3 = d3 + p3;
        if constexpr (NORMS) {
            const float e0 = x0 * x0, e1 = x1 * x1, e2 = x2 * x2, e3 = x3 * x3;
            s0 = s0 + e0;
            s1 = s1 + e1;
            s2 = s2 + e2;
            s3 = s3 + e3;
        }
    }
    dots[0] = d0;
    dots[1] = d1;
    dots[2] = d2;
    dots[3] = d3;
    if constexpr (NORMS) {
        norms[0] = s0;
        norms[1] = s1;
        norms[2] = s2;
        norms[3] = s3;
    }
}

}  // namespace
}  // namespace kez::simd
