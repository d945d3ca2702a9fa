#pragma once

// How the database names a metric in its messages. A database only runs on
// the metrics the library defines: the kernels compute any other byte as
// Cosine, so a database opened with one would answer as Cosine while its
// settings (and "config.json") said otherwise.

#include <cstdint>
#include <string>

#include "kez/types/vector.hpp"

namespace kez {

inline bool is_known_metric(DistanceMetric metric) noexcept {
    switch (metric) {
        case DistanceMetric::Cosine:
        case DistanceMetric::L2:
        case DistanceMetric::DotProduct:
        case DistanceMetric::L2Squared: return true;
    }
    return false;
}

// The enumerator's name, as the Python module spells the ones it offers; the
// byte's number for a metric the library does not define.
inline std::string metric_name(DistanceMetric metric) {
    switch (metric) {
        case DistanceMetric::Cosine: return "Cosine";
        case DistanceMetric::L2: return "L2";
        case DistanceMetric::DotProduct: return "DotProduct";
        case DistanceMetric::L2Squared: return "L2Squared";
    }
    return std::to_string(static_cast<unsigned>(metric));
}

}  // namespace kez
