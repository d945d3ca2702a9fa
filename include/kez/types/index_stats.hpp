/*
 * Figures stats() reports; a database that is not ready leaves counts zero, taking dimension,
 * metric and "HNSW" from its settings.
 */
#pragma once

#include <cstdint>
#include <string>

#include "kez/types/vector.hpp"

namespace kez {

struct IndexStats {
    std::uint64_t total_vectors = 0;
    std::uint64_t dimension = 0;
    std::uint64_t memory_usage_bytes = 0;
    std::uint64_t index_size_bytes = 0;
    DistanceMetric metric = DistanceMetric::Cosine;
    std::string index_type;
};

}  // namespace kez
