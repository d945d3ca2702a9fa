#pragma once

#include <cstdint>
#include <filesystem>

#include "kez/types/vector.hpp"

namespace kez {

struct VectorStoreConfig {
    std::filesystem::path path;  // directory holding "vectors.bin"
    std::uint32_t dimension = UNIFIED_DIM;
    std::uint64_t initial_capacity = 10'000;
    bool memory_only = false;  // carried; the store always uses the file
};

}  // namespace kez
