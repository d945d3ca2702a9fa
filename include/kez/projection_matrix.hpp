#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "kez/types/error.hpp"
#include "kez/types/vector.hpp"

namespace kez {

// A dense Gaussian random matrix that maps vectors of `input_dim` elements to
// vectors of `output_dim` elements. The elements come from a seeded 64-bit
// Mersenne Twister and the polar method, both written out here, so a seed
// gives the same matrix on every build. Rows are independent Gaussian
// vectors; nothing orthogonalises or normalises them.
//
// Thread safety: `project` only reads and may run concurrently;
// `init_random_orthogonal` rewrites the whole matrix.
class ProjectionMatrix {
public:
    // A matrix drawn from the seed 42.
    ProjectionMatrix(std::uint32_t input_dim, std::uint32_t output_dim);

    // Overwrites every element with N(0, 1/input_dim) samples drawn from
    // `seed`; the same seed and shape always give the same matrix.
    void init_random_orthogonal(std::uint64_t seed);

    // The product of the matrix and `v`, one 8-lane dot product per row; the
    // empty Vector when `v` does not have `input_dim` elements.
    Vector project(VectorView v) const;

    // There is no projection file yet: both always fail with NotImplemented.
    static Result<ProjectionMatrix> load(std::string_view path);
    Result<void> save(std::string_view path) const;

    std::uint32_t input_dim() const noexcept { return input_dim_; }
    std::uint32_t output_dim() const noexcept { return output_dim_; }
    // Row after row: row r, column c at r * input_dim + c.
    const std::vector<float>& matrix() const noexcept { return matrix_; }

private:
    std::uint32_t input_dim_ = 0;
    std::uint32_t output_dim_ = 0;
    std::vector<float> matrix_;
};

}  // namespace kez
