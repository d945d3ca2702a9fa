#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "kez/types/vector.hpp"

namespace kez {

struct DatabaseConfig {
    std::filesystem::path path;
    std::uint32_t dimension = UNIFIED_DIM;
    DistanceMetric metric = DistanceMetric::Cosine;
    std::uint64_t hnsw_m = 16;
    std::uint64_t hnsw_ef_construction = 200;
    std::uint64_t hnsw_ef_search = 50;
    std::uint64_t max_elements = 1'000'000;
    std::string text_model_path;
    std::string image_model_path;
    std::string vocab_path;
    bool reserved_flag = true;  // not offered to Python, not stored
    std::int32_t num_threads = 0;
    bool memory_only = false;
    bool auto_sync = true;
    std::uint64_t reserved_value = 5000;  // not offered to Python, not stored
};

// Per-call options of the text and image insertion operations; nothing reads
// them and every caller passes a default one.
struct IngestOptions {
    bool reserved_flag_a = false;
    bool reserved_flag_b = true;
    std::optional<std::string> reserved_text_a;
    std::uint64_t reserved_number = 0;
    std::optional<std::string> reserved_text_b;
};

}  // namespace kez
