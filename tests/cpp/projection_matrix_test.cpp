#include "kez/projection_matrix.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <vector>

#include "core/mt19937_64.hpp"
#include "kez/distance.hpp"

namespace {

using kez::ErrorCode;
using kez::ProjectionMatrix;
using kez::VectorView;

// The reference sampler: the standard library's engine (whose output the C++
// standard pins) with the polar method written out step by step.
std::vector<float> reference_samples(std::uint64_t seed, std::size_t count, std::uint32_t input_dim) {
    std::mt19937_64 engine(seed);
    const float sigma = 1.0f / std::sqrt(static_cast<float>(input_dim));
    auto uniform = [&] {
        float u = static_cast<float>(engine()) / 18446744073709551616.0f;
        if (u >= 1.0f) u = std::nextafter(1.0f, 0.0f);
        return u;
    };
    std::vector<float> out;
    while (out.size() < count) {
        float x, y, r;
        do {
            x = 2.0f * uniform() - 1.0f;
            y = 2.0f * uniform() - 1.0f;
            r = x * x + y * y;
        } while (r > 1.0f || r == 0.0f);
        const float m = std::sqrt(-2.0f * std::log(r) / r);
        out.push_back(y * m * sigma + 0.0f);
        if (out.size() < count) out.push_back(x * m * sigma + 0.0f);
    }
    return out;
}

void expect_bits_equal(const std::vector<float>& actual, const std::vector<float>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(actual[i]), std::bit_cast<std::uint32_t>(expected[i]))
            << "element " << i << ": " << actual[i] << " vs " << expected[i];
    }
}

}  // namespace

TEST(Mt19937_64, MatchesTheStandardEngine) {
    // The standard fixes this value: the 10000th draw of a default-seeded engine.
    kez::Mt19937_64 pinned(5489);
    for (int i = 1; i < 10000; ++i) pinned();
    EXPECT_EQ(pinned(), 9981545732273789042ULL);

    for (std::uint64_t seed : {0ULL, 1ULL, 42ULL, 0xFFFFFFFFFFFFFFFFULL}) {
        kez::Mt19937_64 ours(seed);
        std::mt19937_64 theirs(seed);
        for (int i = 0; i < 1000; ++i) ASSERT_EQ(ours(), theirs()) << "seed " << seed << ", draw " << i;
    }
}

TEST(ProjectionMatrix, ElementsAreThePolarSamplesOfTheSeed) {
    // 7 x 3 = 21 elements: an odd count leaves the last pair's second sample unused.
    for (auto [in, out] : {std::pair{512u, 8u}, std::pair{7u, 3u}, std::pair{1u, 1u}}) {
        const ProjectionMatrix matrix(in, out);
        ASSERT_EQ(matrix.matrix().size(), std::size_t{in} * out);
        expect_bits_equal(matrix.matrix(), reference_samples(42, matrix.matrix().size(), in));
    }
    // The first elements for seed 42 and 512 inputs, written down once so that a
    // change of engine, sampler or math library shows up here too.
    const ProjectionMatrix matrix(512, 2);
    const std::vector<float> first(matrix.matrix().begin(), matrix.matrix().begin() + 4);
    expect_bits_equal(first, {0x1.fe7758p-6f, 0x1.d469bep-5f, -0x1.9fb066p-6f, 0x1.202a98p-6f});
}

#ifdef __GLIBCXX__
// This standard library draws normal floats by exactly this polar method, so
// its distribution is a second, wholly independent reference.
TEST(ProjectionMatrix, AgreesWithTheLibraryNormalDistribution) {
    const ProjectionMatrix matrix(384, 16);
    std::mt19937_64 engine(42);
    std::normal_distribution<float> gauss(0.0f, 1.0f / std::sqrt(384.0f));
    std::vector<float> expected(matrix.matrix().size());
    for (float& x : expected) x = gauss(engine);
    expect_bits_equal(matrix.matrix(), expected);
}
#endif

TEST(ProjectionMatrix, SameSeedSameMatrix) {
    ProjectionMatrix a(64, 48);
    const ProjectionMatrix b(64, 48);
    EXPECT_EQ(a.matrix(), b.matrix());
    a.init_random_orthogonal(42);
    EXPECT_EQ(a.matrix(), b.matrix());
    a.init_random_orthogonal(43);
    EXPECT_NE(a.matrix(), b.matrix());
    expect_bits_equal(a.matrix(), reference_samples(43, a.matrix().size(), 64));
}

TEST(ProjectionMatrix, ProjectsRowByRowWithTheDotProductKernel) {
    const ProjectionMatrix matrix(13, 5);  // one block of eight and a tail of five per row
    std::vector<float> v(13);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = 0.25f * static_cast<float>(i) - 1.0f;
    const kez::Vector projected = matrix.project(VectorView{v.data(), 13});
    ASSERT_EQ(projected.dim, 5u);
    for (std::uint32_t r = 0; r < 5; ++r) {
        const float expected =
            kez::dot_product(VectorView{matrix.matrix().data() + r * 13, 13}, {v.data(), 13});
        EXPECT_EQ(std::bit_cast<std::uint32_t>(projected.data[r]), std::bit_cast<std::uint32_t>(expected));
    }

    EXPECT_EQ(matrix.project(VectorView{v.data(), 12}).dim, 0u);
    EXPECT_EQ(ProjectionMatrix(13, 0).project(VectorView{v.data(), 13}).dim, 0u);
    const ProjectionMatrix no_input(0, 4);
    EXPECT_TRUE(no_input.matrix().empty());
    EXPECT_EQ(no_input.project(VectorView{}).data, std::vector<float>(4, 0.0f));
}

TEST(ProjectionMatrix, HasNoFileYet) {
    const ProjectionMatrix matrix(4, 4);
    for (const char* path : {"", "/tmp/projection.bin"}) {
        auto loaded = ProjectionMatrix::load(path);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().code, ErrorCode::NotImplemented);
        EXPECT_EQ(loaded.error().message, "ProjectionMatrix::load not implemented");
        auto saved = matrix.save(path);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().code, ErrorCode::NotImplemented);
        EXPECT_EQ(saved.error().message, "ProjectionMatrix::save not implemented");
    }
}
