#pragma once

#include <cstdint>

#include "kez/types/vector.hpp"

namespace kez {

struct HnswConfig {
    std::uint32_t dimension = UNIFIED_DIM;
    std::uint64_t max_elements = 1'000'000;
    std::uint64_t m = 16;  // layer 0 keeps up to 2m
    std::uint64_t ef_construction = 200;
    std::uint64_t ef_search = 50;
    DistanceMetric metric = DistanceMetric::Cosine;
    std::uint64_t seed = 42;
    bool allow_replace = false;
    std::uint64_t reserved = 0;  // carried, never read or saved
};

}  // namespace kez
