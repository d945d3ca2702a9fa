#pragma once

#include <chrono>
#include <cstdio>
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

inline std::vector<float> gaussian_floats(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = gauss(rng);
    return v;
}

}  // namespace bench
