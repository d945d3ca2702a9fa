/*
 * Tests the free functions on float vectors: element-wise arithmetic, mean, batch distance and
 * brute-force nearest neighbours. Inputs go in as VectorView built by view(), and results come
 * back as Vector with its dim and data. The tests fix what happens on mismatched lengths (an empty
 * result, or a fixed mismatch distance), the single rounding of add_scaled, and the ordering rules
 * of brute_force_knn, including NaN distances and a k larger than the input.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

#include "kez/vector_ops.hpp"

namespace {

using kez::DistanceMetric;
using kez::Vector;
using kez::VectorView;

// The view borrows the vector's buffer, so the vector must outlive every use of the view.
VectorView view(const std::vector<float>& v) { return {v.data(), static_cast<std::uint32_t>(v.size())}; }

// Construct with the dimension, then replace the data, so dim and data.size() agree for the values
// given.
Vector make(std::vector<float> values) {
    Vector v(static_cast<std::uint32_t>(values.size()));
    v.data = std::move(values);
    return v;
}

}  // namespace

TEST(VectorArithmetic, ElementWiseOperations) {
    const std::vector<float> a = {1, 2, 3};
    const std::vector<float> b = {4, 5, 6};
    EXPECT_EQ(kez::add(view(a), view(b)).data, (std::vector<float>{5, 7, 9}));
    EXPECT_EQ(kez::subtract(view(a), view(b)).data, (std::vector<float>{-3, -3, -3}));
    EXPECT_EQ(kez::multiply(view(a), view(b)).data, (std::vector<float>{4, 10, 18}));
    EXPECT_EQ(kez::scale(view(a), 2.0f).data, (std::vector<float>{2, 4, 6}));
    // A scale of zero adds nothing, so the result equals a exactly.
    EXPECT_EQ(kez::add_scaled(view(a), view(b), 0.0f).data, a);
    EXPECT_EQ(kez::subtract(view(a), view(a)).data, (std::vector<float>(3, 0.0f)));
    EXPECT_EQ(kez::add(view(a), view(b)).dim, 3u);
}

TEST(VectorArithmetic, InputsThatDoNotFitGiveTheEmptyVector) {
    const std::vector<float> three = {1, 2, 3};
    const std::vector<float> four = {1, 2, 3, 4};
    // Each call here has operands of different lengths or no elements at all. Each must yield dim
    // 0 with no data, never a partial result.
    for (const Vector& v : {kez::add(view(three), view(four)), kez::subtract(view(three), view(four)),
                            kez::multiply(view(three), view(four)), kez::add_scaled(view(three), view(four), 1),
                            kez::add(VectorView{}, VectorView{}), kez::scale(VectorView{}, 3.0f)}) {
        EXPECT_EQ(v.dim, 0u);
        EXPECT_TRUE(v.data.empty());
    }
}

TEST(VectorArithmetic, AddScaledIsOneFusedMultiplyAdd) {
    // s*b is not representable; a fused operation rounds once, a separate
    // multiply and add twice, and the two disagree for these values.
    const float s = 1.0f + 0x1p-12f;
    const std::vector<float> a = {-1.0f};
    const std::vector<float> b = {1.0f + 0x1p-12f};
    // volatile forces the product to be stored as a float before the add, so the compiler cannot
    // fuse the two into one fma. unfused therefore rounds twice.
    volatile float product = s * b[0];
    const float unfused = product + a[0];
    const float fused = std::fma(s, b[0], a[0]);
    // Guards the premise: if these values did not tell the two roundings apart, the next check
    // would prove nothing.
    ASSERT_NE(fused, unfused);
    EXPECT_EQ(kez::add_scaled(view(a), view(b), s).data[0], fused);
}

// The result takes the first vector's length. The three-element vector adds nothing, yet still
// counts in the divisor: (1+0+5)/3 = 2 and (2+0+6)/3 = 8/3. The exact comparisons expect each sum
// multiplied by the float 1/3.
TEST(Mean, VectorsOfAnotherLengthCountAsZeros) {
    const std::vector<Vector> vectors = {make({1, 2}), make({3, 4, 5}), make({5, 6})};
    const Vector m = kez::mean(vectors);
    ASSERT_EQ(m.dim, 2u);
    const float third = 1.0f / 3.0f;
    EXPECT_EQ(m.data[0], 6.0f * third);
    EXPECT_EQ(m.data[1], 8.0f * third);
    EXPECT_FLOAT_EQ(m.data[1], 2.6666667f);

    const std::vector<Vector> single = {make({1.5f, -2.0f, 7.0f})};
    EXPECT_EQ(kez::mean(single).data, single[0].data);

    // An empty first vector gives an empty mean, even though a later vector has two elements.
    const std::vector<Vector> first_empty = {Vector{}, make({1, 2})};
    EXPECT_EQ(kez::mean(first_empty).dim, 0u);
    // No vectors at all also gives dim 0, not a division by zero.
    EXPECT_EQ(kez::mean(std::span<const Vector>{}).dim, 0u);
}

TEST(BatchDistance, OneDistancePerVectorWithMismatchValues) {
    const std::vector<float> q = {1, 0};
    const std::vector<Vector> vectors = {make({1, 0}), make({0, 1}), make({1, 0, 0})};
    const auto d = kez::batch_distance(view(q), vectors, DistanceMetric::L2Squared);
    // The squared distance from [1,0] to [0,1] is 1 + 1 = 2. The three-element vector gets FLT_MAX
    // as its mismatch value.
    EXPECT_EQ(d, (std::vector<float>{0.0f, 2.0f, FLT_MAX}));
}

TEST(BruteForceKnn, ReturnsPositionsNearestFirst) {
    const std::vector<float> q = {0, 0};
    const std::vector<Vector> vectors = {make({3, 0}), make({1, 0}), make({2, 0}), make({0.5f, 0})};
    // Distances are 3, 1, 2 and 0.5, and ids are positions in the input, so the two nearest are
    // position 3 and then position 1.
    const auto top2 = kez::brute_force_knn(view(q), vectors, 2, DistanceMetric::L2);
    ASSERT_EQ(top2.size(), 2u);
    EXPECT_EQ(top2[0].id, 3u);
    EXPECT_EQ(top2[0].distance, 0.5f);
    EXPECT_EQ(top2[1].id, 1u);

    const auto all = kez::brute_force_knn(view(q), vectors, 100, DistanceMetric::L2);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ((std::vector<std::uint64_t>{all[0].id, all[1].id, all[2].id, all[3].id}),
              (std::vector<std::uint64_t>{3, 1, 2, 0}));

    EXPECT_TRUE(kez::brute_force_knn(view(q), vectors, 0, DistanceMetric::L2).empty());
    EXPECT_TRUE(kez::brute_force_knn(view(q), {}, 5, DistanceMetric::L2).empty());
    // A k at the largest uint64 value is clipped to the four vectors available.
    EXPECT_EQ(kez::brute_force_knn(view(q), vectors, std::numeric_limits<std::uint64_t>::max(), DistanceMetric::L2).size(),
              4u);
}

TEST(BruteForceKnn, VectorsOfAnotherLengthRankWithTheMismatchDistance) {
    const std::vector<float> q = {1, 0};
    const std::vector<Vector> vectors = {make({1, 0, 0}), make({-1, 0})};
    const auto cosine = kez::brute_force_knn(view(q), vectors, 2, DistanceMetric::Cosine);
    EXPECT_EQ(cosine[0].id, 0u);  // mismatch distance 1 beats the opposite direction (2)
    EXPECT_EQ(cosine[0].distance, 1.0f);
    const auto squared = kez::brute_force_knn(view(q), vectors, 2, DistanceMetric::L2Squared);
    // Under L2Squared the mismatch value FLT_MAX is larger than the opposite vector's distance of
    // 4, so the mismatched vector ranks last.
    EXPECT_EQ(squared[1].id, 0u);
    EXPECT_EQ(squared[1].distance, FLT_MAX);
}

TEST(BruteForceKnn, NanDistancesSortLast) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> q = {1, 0};
    std::vector<Vector> vectors;
    // Every third vector has a NaN coordinate, so 14 of the 40 distances are NaN, spread among the
    // numbers.
    for (int i = 0; i < 40; ++i) vectors.push_back(i % 3 == 0 ? make({nan, 0}) : make({static_cast<float>(i), 0}));
    const auto hits = kez::brute_force_knn(view(q), vectors, vectors.size(), DistanceMetric::L2);
    ASSERT_EQ(hits.size(), vectors.size());
    bool seen_nan = false;
    // Once a NaN has been seen, any number after it fails, and the numbers before it must not
    // decrease.
    for (std::size_t i = 0; i < hits.size(); ++i) {
        if (std::isnan(hits[i].distance)) {
            seen_nan = true;
        } else {
            ASSERT_FALSE(seen_nan) << "number after NaN at " << i;
            if (i > 0) {
                ASSERT_LE(hits[i - 1].distance, hits[i].distance);
            }
        }
    }
    EXPECT_TRUE(seen_nan);
}
