#pragma once

#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

namespace bench {

// Keeps the optimiser from discarding a result.
template <class T>
inline void keep(const T& value) {
    asm volatile("" : : "g"(&value) : "memory");
}

// Median seconds per call of `fn` over `rounds` timed rounds of `calls` calls.
template <class Fn>
double seconds_per_call(Fn&& fn, int calls, int rounds = 5) {
    std::vector<double> samples;
    for (int r = 0; r < rounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < calls; ++i) fn();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        samples.push_back(elapsed.count() / calls);
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// One timed call of each pass per round, the passes taking turns, for
// `rounds` rounds; the best seconds of each pass. Taking turns lets peers
// share whatever the other users of the machine leave over.
inline std::vector<double> interleaved_best_seconds(const std::vector<std::function<void()>>& passes,
                                                    int rounds) {
    std::vector<double> best(passes.size(), 1e300);
    for (int r = 0; r < rounds; ++r) {
        for (std::size_t p = 0; p < passes.size(); ++p) {
            const auto start = std::chrono::steady_clock::now();
            passes[p]();
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            best[p] = std::min(best[p], elapsed.count());
        }
    }
    return best;
}

// The fastest plain read of a buffer we can write: four independent AVX
// accumulators, no work beyond an add per 32 bytes.
__attribute__((noinline)) inline float sequential_read(const float* data, std::size_t n) {
    __m256 acc0 = _mm256_setzero_ps(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
    const std::size_t blocked = n - n % 32;
    std::size_t i = 0;
    for (; i < blocked; i += 32) {
        acc0 = _mm256_add_ps(acc0, _mm256_loadu_ps(data + i));
        acc1 = _mm256_add_ps(acc1, _mm256_loadu_ps(data + i + 8));
        acc2 = _mm256_add_ps(acc2, _mm256_loadu_ps(data + i + 16));
        acc3 = _mm256_add_ps(acc3, _mm256_loadu_ps(data + i + 24));
    }
    const __m256 sum = _mm256_add_ps(_mm256_add_ps(acc0, acc1), _mm256_add_ps(acc2, acc3));
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, sum);
    float total = 0.0f;
    for (float x : lanes) total += x;
    for (; i < n; ++i) total += data[i];
    return total;
}

inline std::vector<float> gaussian_floats(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = gauss(rng);
    return v;
}

}  // namespace bench
