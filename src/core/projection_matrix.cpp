/*
 * Builds a fixed-seed random matrix of output_dim rows by input_dim columns and maps a vector to
 * output_dim numbers, one dot product per row. The constructor sizes the row-major storage and
 * fills it with normal samples from PolarGaussian, which draws from a Mt19937_64 seeded with 42,
 * so equal dimensions give equal matrices. project() reads that storage one row at a time.
 */
#include "kez/projection_matrix.hpp"

#include <cmath>

#include "core/mt19937_64.hpp"
#include "kez/distance.hpp"

namespace kez {
namespace {

// Because Mt19937_64 is written out rather than taken from the standard library, this seed gives
// the same matrix on every build.
constexpr std::uint64_t DEFAULT_SEED = 42;

// Normal samples by Marsaglia's polar method, in float32 throughout. Each
// accepted pair gives two samples: y·m first, then x·m on the next call.
class PolarGaussian {
public:
    PolarGaussian(Mt19937_64& engine, float stddev) noexcept : engine_(engine), stddev_(stddev) {}

    float operator()() noexcept {
        float sample = 0.0f;
        if (has_saved_) {
            has_saved_ = false;
            sample = saved_;
        } else {
            float x = 0.0f;
            float y = 0.0f;
            float r = 0.0f;
            do {
                x = 2.0f * uniform() - 1.0f;
                y = 2.0f * uniform() - 1.0f;
                r = x * x + y * y;
            } while (r > 1.0f || r == 0.0f);
            // r lies in (0, 1], so log(r) is at most 0 and m is at least 0. For example, x = 0.6
            // and y = 0 give r = 0.36 and m ≈ 2.382, so this call returns 0 and the next returns
            // about 1.43, each before scaling.
            const float m = std::sqrt(-2.0f * std::log(r) / r);
            saved_ = x * m;
            has_saved_ = true;
            sample = y * m;
        }
        // Adding +0.0f turns a -0.0 product into +0.0.
        return sample * stddev_ + 0.0f;
    }

private:
    // One 64-bit draw scaled into [0, 1): the conversion to float32 can round
    // up to 2^64, which is pulled back below 1.
    float uniform() noexcept {
        constexpr float TWO_TO_MINUS64 = 0x1p-64f;
        constexpr float LARGEST_BELOW_ONE = 0x1.fffffep-1f;
        const float u = static_cast<float>(engine_()) * TWO_TO_MINUS64;
        return u >= 1.0f ? LARGEST_BELOW_ONE : u;
    }

    Mt19937_64& engine_;
    float stddev_;
    float saved_ = 0.0f;
    bool has_saved_ = false;
};

Error not_implemented(const char* operation) {
    return Error::not_implemented(std::string("ProjectionMatrix::") + operation + " not implemented");
}

}  // namespace

ProjectionMatrix::ProjectionMatrix(std::uint32_t input_dim, std::uint32_t output_dim)
    : input_dim_(input_dim),
      output_dim_(output_dim),
      matrix_(static_cast<std::size_t>(std::uint64_t{input_dim} * output_dim), 0.0f) {
    // The element count is computed as a 64-bit product before the cast, so two large 32-bit
    // dimensions do not wrap in 32 bits first.
    init_random_orthogonal(DEFAULT_SEED);
}

void ProjectionMatrix::init_random_orthogonal(std::uint64_t seed) {
    Mt19937_64 engine(seed);
    // Example: input_dim 384 gives a stddev of about 0.051. When input_dim is 0 the matrix is
    // empty and no sample is drawn.
    const float stddev = 1.0f / std::sqrt(static_cast<float>(input_dim_));
    PolarGaussian gaussian(engine, stddev);
    // Samples fill row 0 first, then row 1, and so on. Row r occupies elements r·input_dim up to
    // (r+1)·input_dim, which is the layout project() reads.
    for (float& element : matrix_) element = gaussian();
}

Vector ProjectionMatrix::project(VectorView v) const {
    // A vector of the wrong length gives an empty Vector rather than an error.
    if (v.size != input_dim_) return Vector{};
    Vector out(output_dim_);
    for (std::uint32_t row = 0; row < output_dim_; ++row) {
        // Widening row to size_t before the multiply keeps the offset from wrapping in 32 bits.
        const VectorView row_view{matrix_.data() + std::size_t{row} * input_dim_, input_dim_};
        out.data[row] = dot_product(row_view, v);
    }
    return out;
}

Result<ProjectionMatrix> ProjectionMatrix::load(std::string_view) { return not_implemented("load"); }

Result<void> ProjectionMatrix::save(std::string_view) const { return not_implemented("save"); }

}  // namespace kez
