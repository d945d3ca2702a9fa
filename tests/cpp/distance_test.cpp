/*
 * Checks the kez distance kernels against a scalar model of their summation order, comparing
 * results by bit pattern rather than by value. reference_sum replays that order (eight fused
 * lanes, a fixed pairwise reduction, a plain tail), and reference_dot and reference_l2_squared
 * feed it the operands of each element. The kernels' dot, L2, norm and cosine results must equal
 * those bits exactly. Other tests pin the fixed answers for mismatched, empty and null inputs,
 * cosine of near-zero vectors, metric dispatch and normalize. random_vector uses seeded
 * generators, so every run sees the same inputs.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "kez/distance.hpp"

namespace {

using kez::DistanceMetric;
using kez::VectorView;

// Wraps a std::vector as a VectorView without copying; the size is narrowed to 32 bits, which the
// test lengths never exceed.
VectorView view(const std::vector<float>& v) { return {v.data(), static_cast<std::uint32_t>(v.size())}; }

// Comparing bit patterns tells -0.0 from 0.0 and makes a NaN equal to the same NaN, which == on
// floats would not.
std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

// Reference model of the accumulation order: eight lanes, one fused
// multiply-add per element of a block, a fixed pairwise reduction and a
// sequential tail. `term` gives the two FMA operands of one element.
template <class Term>
float reference_sum(std::size_t n, Term term) {
    // With n below 8 no lane is used and the sum starts at 0 for the tail loop alone.
    float sum = 0.0f;
    std::size_t i = 0;
    if (n >= 8) {
        float lanes[8] = {};
        for (; i + 8 <= n; i += 8) {
            for (int j = 0; j < 8; ++j) {
                auto [x, y] = term(i + j);
                lanes[j] = std::fma(x, y, lanes[j]);
            }
        }
        // The reduction adds lane j to lane j+4 first, then pairs the four results as (0+1)+(2+3);
        // changing this order changes the rounding the kernels are held to.
        float t[4];
        for (int j = 0; j < 4; ++j) t[j] = lanes[j] + lanes[j + 4];
        sum = (t[0] + t[1]) + (t[2] + t[3]);
    }
    // The tail rounds the product before adding it, unlike the fused lanes; for n = 9 one block of
    // eight is reduced, then element 8 is multiplied and added.
    for (; i < n; ++i) {
        auto [x, y] = term(i);
        const float product = x * y;
        sum = sum + product;
    }
    return sum;
}

float reference_dot(const std::vector<float>& a, const std::vector<float>& b) {
    return reference_sum(a.size(), [&](std::size_t i) { return std::pair{a[i], b[i]}; });
}

float reference_l2_squared(const std::vector<float>& a, const std::vector<float>& b) {
    return reference_sum(a.size(), [&](std::size_t i) {
        // The difference is rounded to float once and then used as both FMA operands, so each lane
        // accumulates d*d fused.
        const float d = a[i] - b[i];
        return std::pair{d, d};
    });
}

// Left-to-right sum with a separate multiply and add, used only to show that the lane order gives
// different bits.
float naive_dot(const std::vector<float>& a, const std::vector<float>& b) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
    return sum;
}

std::vector<float> random_vector(std::mt19937& rng, std::size_t n) {
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = gauss(rng);
    return v;
}

}  // namespace

// Lengths around the 8-lane boundary and the usual embedding sizes must match
// the reference order bit for bit; this also proves the order is observable.
TEST(DistanceKernels, MatchReferenceOrderBitForBit) {
    std::mt19937 rng(7);
    int differs_from_naive = 0;
    std::vector<std::size_t> lengths;
    // Every length from 0 to 17 covers no block, one block, one block plus a tail and two blocks;
    // the larger sizes add long runs.
    for (std::size_t n = 0; n <= 17; ++n) lengths.push_back(n);
    for (std::size_t n : {31, 64, 100, 128, 384, 512, 1000}) lengths.push_back(n);
    for (std::size_t n : lengths) {
        for (int trial = 0; trial < 20; ++trial) {
            const auto a = random_vector(rng, n);
            const auto b = random_vector(rng, n);
            SCOPED_TRACE(testing::Message() << "n=" << n << " trial=" << trial);
            const float dot = kez::dot_product(view(a), view(b));
            ASSERT_EQ(bits(dot), bits(reference_dot(a, b)));
            ASSERT_EQ(bits(kez::l2_squared_distance(view(a), view(b))), bits(reference_l2_squared(a, b)));
            ASSERT_EQ(bits(kez::l2_distance(view(a), view(b))), bits(std::sqrt(reference_l2_squared(a, b))));
            ASSERT_EQ(bits(kez::l2_norm(view(a))), bits(std::sqrt(reference_dot(a, a))));
            // Cosine is checked only for non-empty inputs; empty inputs have their own fixed
            // answers in a later test.
            if (n > 0) {
                // The expected cosine divides by the product of two separate square roots, not by
                // the square root of a product, matching the kernel bit for bit.
                const float norms = std::sqrt(reference_dot(a, a)) * std::sqrt(reference_dot(b, b));
                const float similarity = reference_dot(a, b) / norms;
                ASSERT_EQ(bits(kez::cosine_similarity(view(a), view(b))), bits(similarity));
                ASSERT_EQ(bits(kez::cosine_distance(view(a), view(b))), bits(1.0f - similarity));
            }
            if (bits(dot) != bits(naive_dot(a, b))) ++differs_from_naive;
        }
    }
    // If no input ever differed from the naive sum, the bit-for-bit checks above could not tell
    // the lane order apart from a plain loop.
    EXPECT_GT(differs_from_naive, 0) << "inputs never distinguish the lane order from a naive sum";
}

TEST(DistanceKernels, LanesAreReducedUpperHalfIntoLowerHalfFirst) {
    // Sequentially 1e8 + 1 rounds back to 1e8, so a naive sum gives 0; the
    // lane order cancels lanes 0 and 4 first and keeps the 1 of lane 1.
    const std::vector<float> a = {1e8f, 1.0f, 0, 0, -1e8f, 0, 0, 0};
    const std::vector<float> ones(8, 1.0f);
    EXPECT_EQ(naive_dot(a, ones), 0.0f);
    EXPECT_EQ(kez::dot_product(view(a), view(ones)), 1.0f);
    // Length 9: the tail element is added after the reduction.
    const std::vector<float> a9 = {1e8f, 0, 0, 0, 0, 0, 0, 0, 1.0f};
    const std::vector<float> b9 = {1, 0, 0, 0, 0, 0, 0, 0, 1};
    // 1e8 + 1 rounds back to 1e8 because floats near 1e8 are spaced 8 apart, so the tail's 1 is
    // lost.
    EXPECT_EQ(kez::dot_product(view(a9), view(b9)), 1e8f);
}

TEST(DistanceKernels, FixedResultsForMismatchedAndEmptyInputs) {
    const std::vector<float> three = {1, 2, 3};
    const std::vector<float> four = {1, 2, 3, 4};
    const std::vector<float> empty;
    struct Case {
        const char* name;
        VectorView a, b;
        float dot, l2_squared, l2, cosine_similarity, cosine_distance;
    };
    // For lengths 3 and 4 the squared distance is FLT_MAX and the distance is its square root,
    // 1.8446743e19 once rounded to float; cosine similarity is 0 and cosine distance 1 in every
    // case.
    const Case cases[] = {
        {"lengths differ", view(three), view(four), 0.0f, FLT_MAX, 1.8446743e19f, 0.0f, 1.0f},
        {"both empty", view(empty), view(empty), 0.0f, 0.0f, 0.0f, 0.0f, 1.0f},
        {"null views", VectorView{}, VectorView{}, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bits(kez::dot_product(c.a, c.b)), bits(c.dot));
        EXPECT_EQ(bits(kez::l2_squared_distance(c.a, c.b)), bits(c.l2_squared));
        EXPECT_EQ(bits(kez::l2_distance(c.a, c.b)), bits(c.l2));
        EXPECT_EQ(bits(kez::cosine_similarity(c.a, c.b)), bits(c.cosine_similarity));
        EXPECT_EQ(bits(kez::cosine_distance(c.a, c.b)), bits(c.cosine_distance));
        // The DotProduct metric negates the dot product, so a zero dot becomes -0.0 in every case.
        EXPECT_EQ(bits(kez::compute_distance(c.a, c.b, DistanceMetric::DotProduct)), bits(-0.0f));
        EXPECT_EQ(bits(kez::compute_distance(c.a, c.b, DistanceMetric::Cosine)), bits(c.cosine_distance));
        EXPECT_EQ(bits(kez::compute_distance(c.a, c.b, DistanceMetric::L2)), bits(c.l2));
        EXPECT_EQ(bits(kez::compute_distance(c.a, c.b, DistanceMetric::L2Squared)), bits(c.l2_squared));
    }
    // Pins FLT_MAX to the largest finite float bit pattern, so the mismatch distance is finite and
    // not infinity.
    EXPECT_EQ(bits(FLT_MAX), 0x7f7fffffu);
}

TEST(DistanceKernels, CosineOfNearZeroVectorsIsZeroSimilarity) {
    const std::vector<float> zero(12, 0.0f);
    // A single element of 5e-10 is still handled as a zero norm: similarity 0 and distance 1, in
    // both argument orders.
    const std::vector<float> tiny = {5e-10f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<float> other = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    for (const auto* v : {&zero, &tiny}) {
        EXPECT_EQ(kez::cosine_similarity(view(*v), view(other)), 0.0f);
        EXPECT_EQ(kez::cosine_similarity(view(other), view(*v)), 0.0f);
        EXPECT_EQ(kez::cosine_distance(view(*v), view(other)), 1.0f);
    }
}

TEST(DistanceKernels, MetricDispatch) {
    const std::vector<float> a = {1, 0, 2, 0, 3, 0, 4, 0, 5};
    const std::vector<float> b = {0, 1, 0, 1, 0, 1, 0, 1, 0};
    // Orthogonal vectors: the negated zero dot product is -0.0.
    EXPECT_EQ(bits(kez::compute_distance(view(a), view(b), DistanceMetric::DotProduct)), bits(-0.0f));
    // a·a is 1+4+9+16+25 = 55, negated by the DotProduct metric.
    EXPECT_EQ(kez::compute_distance(view(a), view(a), DistanceMetric::DotProduct), -55.0f);
    // The differences are 1,2,3,4,5 against a and four -1s against b, so 55 + 4 = 59.
    EXPECT_EQ(kez::compute_distance(view(a), view(b), DistanceMetric::L2Squared), 59.0f);
    EXPECT_EQ(kez::compute_distance(view(a), view(b), DistanceMetric::L2), std::sqrt(59.0f));
    // Each of these raw metric values gives exactly the Cosine result.
    for (int byte : {4, 7, 200, 255}) {
        EXPECT_EQ(bits(kez::compute_distance(view(a), view(b), static_cast<DistanceMetric>(byte))),
                  bits(kez::compute_distance(view(a), view(b), DistanceMetric::Cosine)));
    }
}

TEST(DistanceKernels, CosineDistanceOfIdenticalVectorsIsNotClamped) {
    std::mt19937 rng(3);
    bool saw_negative = false;
    // The loop stops at the first negative distance; lengths cycle through 1 to 40.
    for (int trial = 0; trial < 2000 && !saw_negative; ++trial) {
        const auto v = random_vector(rng, 1 + trial % 40);
        const float d = kez::cosine_distance(view(v), view(v));
        // Whatever its sign, the distance of a vector to itself stays within 1e-6 of zero.
        EXPECT_LT(std::fabs(d), 1e-6f);
        saw_negative = d < 0.0f;
    }
    EXPECT_TRUE(saw_negative) << "rounding should sometimes leave 1 - d/(na*nb) below zero";
}

TEST(Normalize, MultipliesByTheReciprocalOfTheNorm) {
    kez::Vector v(2);
    v.data = {3.0f, 4.0f};
    kez::normalize(v);
    // The expected values are products with the rounded reciprocal, whose bits can differ from 3/5
    // and 4/5 computed by division.
    const float r = 1.0f / 5.0f;
    EXPECT_EQ(bits(v.data[0]), bits(3.0f * r));
    EXPECT_EQ(bits(v.data[1]), bits(4.0f * r));

    std::mt19937 rng(11);
    for (std::uint32_t n : {1u, 7u, 8u, 9u, 17u, 512u}) {
        const auto values = random_vector(rng, n);
        const kez::Vector unit = kez::normalized(view(values));
        ASSERT_EQ(unit.dim, n);
        // The norm comes from the lane-order dot product, so the reciprocal matches the kernel's
        // own.
        const float reciprocal = 1.0f / std::sqrt(reference_dot(values, values));
        for (std::uint32_t i = 0; i < n; ++i) ASSERT_EQ(bits(unit.data[i]), bits(values[i] * reciprocal));
    }
}

TEST(Normalize, LeavesZeroAndEmptyVectorsUnchanged) {
    kez::Vector zero(9);
    // A zero vector must keep all elements at +0.0 bits rather than becoming NaN from a division
    // by its zero norm.
    kez::normalize(zero);
    for (float x : zero.data) EXPECT_EQ(bits(x), 0u);
    kez::Vector empty;
    kez::normalize(empty);
    EXPECT_EQ(empty.dim, 0u);
    const kez::Vector from_empty = kez::normalized(VectorView{});
    EXPECT_EQ(from_empty.dim, 0u);
    EXPECT_TRUE(from_empty.data.empty());
}

TEST(VectorTypes, VectorIsAlignedAndViewsItsElements) {
    static_assert(alignof(kez::Vector) == 32);
    std::vector<kez::Vector> many(5, kez::Vector(3));
    // Each element of the std::vector must keep the 32-byte alignment that the static_assert
    // demands of the type.
    for (const auto& v : many) EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&v) % 32, 0u);
    // A Vector converts implicitly to a VectorView of its own storage, not of a copy.
    const kez::VectorView v = many[0];
    EXPECT_EQ(v.size, 3u);
    EXPECT_EQ(v.data, many[0].data.data());
}
