#pragma once

// The distance kernels for the graph searches, inlined so the hot loop pays
// no call per distance. They are the library's own kernels (same operations,
// same order, same bits), plus an L2 variant that may stop early.
//
// AVX2/FMA: include only where AVX2 code is compiled.

#include <immintrin.h>

#include <cstddef>

#include "core/kernels_avx2.hpp"

namespace kez::hnsw {

using simd::dot_kernel;
using simd::l2_squared_kernel;
using simd::reduce_lanes;

// Four dot products of `a` with the vectors at b[0..3]: for each exactly the
// operations of dot_kernel (its own accumulator, the same lane reduction,
// then the tail), interleaved so that the four chains of dependent FMAs
// overlap instead of each waiting on its own.
inline void dot_kernel_x4(const float* a, const float* const b[4], std::size_t n, float out[4]) noexcept {
    std::size_t i = 0;
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    if (n >= 8) {
        __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
        __m256 acc2 = _mm256_setzero_ps(), acc3 = _mm256_setzero_ps();
        for (; i + 8 <= n; i += 8) {
            const __m256 x = _mm256_loadu_ps(a + i);
            acc0 = _mm256_fmadd_ps(x, _mm256_loadu_ps(b[0] + i), acc0);
            acc1 = _mm256_fmadd_ps(x, _mm256_loadu_ps(b[1] + i), acc1);
            acc2 = _mm256_fmadd_ps(x, _mm256_loadu_ps(b[2] + i), acc2);
            acc3 = _mm256_fmadd_ps(x, _mm256_loadu_ps(b[3] + i), acc3);
        }
        s0 = reduce_lanes(acc0);
        s1 = reduce_lanes(acc1);
        s2 = reduce_lanes(acc2);
        s3 = reduce_lanes(acc3);
    }
    for (; i < n; ++i) {
        const float p0 = a[i] * b[0][i];
        const float p1 = a[i] * b[1][i];
        const float p2 = a[i] * b[2][i];
        const float p3 = a[i] * b[3][i];
        s0 = s0 + p0;
        s1 = s1 + p1;
        s2 = s2 + p2;
        s3 = s3 + p3;
    }
    out[0] = s0;
    out[1] = s1;
    out[2] = s2;
    out[3] = s3;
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
    const std::size_t lanes_end = n - n % 8;
    std::size_t i = 0;
    float sum = 0.0f;
    if (n >= 8) {
        __m256 acc = _mm256_setzero_ps();
        const auto step = [&] {
            const __m256 diff = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
            acc = _mm256_fmadd_ps(diff, diff, acc);
            i += 8;
        };
        // Whole chunks with more floats after them end in a look; the fixed
        // inner count lets the compiler unroll the chunk.
        while (i + kCheckEvery <= lanes_end && i + kCheckEvery < n) {
            for (std::size_t j = 0; j < kCheckEvery / 8; ++j) step();
            const float partial = reduce_lanes(acc);
            if (reached(partial)) return partial;
        }
        while (i < lanes_end) step();
        sum = reduce_lanes(acc);
    }
    return simd::add_squared_tail(a, b, i, n, sum);
}

}  // namespace kez::hnsw
