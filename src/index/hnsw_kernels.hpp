#pragma once

// Inline copies of the distance kernels for the graph searches, so the hot
// loop pays no call per distance. They perform exactly the operations of the
// library kernels in the same order (eight FMA lanes, the fixed lane
// reduction, then the tail element by element) and so give the same bits;
// the graph tests compare every distance with the library's.
//
// AVX2/FMA: include only from *_avx2.cpp files.

#include <immintrin.h>

#include <cstddef>

namespace kez::hnsw {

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
    for (; i < n; ++i) {
        const float diff = a[i] - b[i];
        const float square = diff * diff;
        sum = sum + square;
    }
    return sum;
}

// The same sum as l2_squared_kernel, but it may stop early and return a
// partial sum once `reached(partial)` says the sum is too large to matter.
// Every term is a square, and rounded additions of non-negative terms never
// decrease, so the full sum is at least any partial sum taken in the same
// lane order: stopping never changes which distances pass a bound.
template <class Reached>
inline float l2_squared_kernel_until(const float* a, const float* b, std::size_t n,
                                     Reached reached) noexcept {
    constexpr std::size_t kCheckEvery = 64;  // floats between two looks at the partial sum
    std::size_t i = 0;
    float sum = 0.0f;
    if (n >= 8) {
        __m256 acc = _mm256_setzero_ps();
        for (; i + 8 <= n; i += 8) {
            const __m256 diff = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
            acc = _mm256_fmadd_ps(diff, diff, acc);
            if ((i + 8) % kCheckEvery == 0 && i + 8 < n) {
                const float partial = reduce_lanes(acc);
                if (reached(partial)) return partial;
            }
        }
        sum = reduce_lanes(acc);
    }
    for (; i < n; ++i) {
        const float diff = a[i] - b[i];
        const float square = diff * diff;
        sum = sum + square;
    }
    return sum;
}

}  // namespace kez::hnsw
