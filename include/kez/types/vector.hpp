#pragma once

#include <cstdint>
#include <vector>

namespace kez {

// Default embedding dimension of the database and the graph index.
inline constexpr std::uint32_t UNIFIED_DIM = 512;

// Non-owning view of float32 values; valid only during the call receiving it.
struct VectorView {
    const float* data = nullptr;
    std::uint32_t size = 0;
};

// Owning float32 vector. The record is 32-byte aligned so arrays of it (and
// records holding one) are aligned; the element storage is an ordinary heap
// array.
struct alignas(32) Vector {
    std::vector<float> data;
    std::uint32_t dim = 0;

    Vector() = default;
    explicit Vector(std::uint32_t n) : data(n, 0.0f), dim(n) {}

    VectorView view() const noexcept { return VectorView{data.data(), dim}; }
    operator VectorView() const noexcept { return view(); }
};

// One hit of an index search or of the exhaustive search.
struct SearchResult {
    std::uint64_t id = 0;
    float distance = 0.0f;
};

// Smaller is nearer under every metric. Any other byte value is computed as
// Cosine; a database refuses one (in its settings and in "config.json").
enum class DistanceMetric : std::uint8_t {
    Cosine = 0,
    L2 = 1,
    DotProduct = 2,
    L2Squared = 3,
};

}  // namespace kez
