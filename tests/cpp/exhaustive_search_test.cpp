// The grouped, chunked exhaustive search against the plainest possible
// search: one compute_distance per vector, a full sort, the first k.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "kez/distance.hpp"
#include "kez/vector_ops.hpp"

namespace {

using kez::DistanceMetric;
using kez::SearchResult;
using kez::Vector;
using kez::VectorView;

// The last value is no named metric, to exercise the fallback in both the batch and the one-vector
// paths.
constexpr DistanceMetric METRICS[] = {DistanceMetric::Cosine, DistanceMetric::L2, DistanceMetric::DotProduct,
                                      DistanceMetric::L2Squared, static_cast<DistanceMetric>(9)};

std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

// The reference search computes every distance, sorts them all and keeps the first k; the stable
// sort leaves equal distances in position order.
std::vector<SearchResult> plain_knn(VectorView query, const std::vector<Vector>& vectors, std::uint64_t k,
                                    DistanceMetric metric) {
    std::vector<SearchResult> all;
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        all.push_back({i, kez::compute_distance(query, vectors[i].view(), metric)});
    }
    std::stable_sort(all.begin(), all.end(), [](const SearchResult& x, const SearchResult& y) {
        // NaN distances sort after every number and compare equal to each other, so they keep
        // their order at the end.
        if (std::isnan(x.distance) || std::isnan(y.distance))
            return !std::isnan(x.distance) && std::isnan(y.distance);
        return x.distance < y.distance;
    });
    // A k larger than the number of vectors returns them all.
    all.resize(std::min<std::uint64_t>(k, all.size()));
    return all;
}

void expect_same_hits(const std::vector<SearchResult>& actual, const std::vector<SearchResult>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        ASSERT_EQ(actual[i].id, expected[i].id) << "rank " << i;
        // Distances are compared by bits, so a -0.0 against 0.0 or a different NaN counts as a
        // mismatch.
        ASSERT_EQ(bits(actual[i].distance), bits(expected[i].distance)) << "rank " << i;
    }
}

// Random vectors of `dim` elements, sprinkled with the awkward ones: zeros,
// a vector too short to have a cosine, NaN and infinite elements, repeats
// (ties), and vectors of other lengths (the mismatch distances).
std::vector<Vector> awkward_vectors(std::size_t count, std::uint32_t dim, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    std::vector<Vector> vectors;
    for (std::size_t i = 0; i < count; ++i) {
        Vector v(dim);
        for (float& x : v.data) x = gauss(rng);
        // About one vector in sixteen takes each special case; the rest stay Gaussian.
        switch (rng() % 16) {
            case 0: std::fill(v.data.begin(), v.data.end(), 0.0f); break;
            case 1: std::fill(v.data.begin(), v.data.end(), 1e-12f); break;
            case 2:
                // With dim 0 there is no element to poison, so cases 2, 3 and 6 leave the vector
                // as drawn.
                if (dim > 0) v.data[rng() % dim] = std::numeric_limits<float>::quiet_NaN();
                break;
            case 3:
                if (dim > 0) v.data[rng() % dim] = std::numeric_limits<float>::infinity();
                break;
            case 4:
                // Copies an earlier vector, giving exact ties.
                if (!vectors.empty()) v = vectors[rng() % vectors.size()];
                break;
            // Longer than dim by 1 to 9 elements, for the mismatched-length distances.
            case 5: v = Vector(dim + 1 + rng() % 9); break;
            case 6:
                // Shorter than dim, possibly of length 0.
                if (dim > 0) v = Vector(static_cast<std::uint32_t>(rng() % dim));
                break;
            default: break;
        }
        vectors.push_back(std::move(v));
    }
    return vectors;
}

}  // namespace

TEST(ExhaustiveSearch, BitIdenticalToTheOneVectorLoopForEveryMetricAndLength) {
    // Lengths on both sides of multiples of 8, plus 0 and 1.
    const std::uint32_t dims[] = {0, 1, 3, 7, 8, 9, 15, 16, 17, 23, 24, 25, 63, 64, 65, 511, 512, 513};
    for (std::uint32_t dim : dims) {
        // 1100 rows: groups of four with remainders, and more than one chunk.
        const auto vectors = awkward_vectors(dim > 100 ? 300 : 1100, dim, dim + 1);
        // Three queries: one from the set (so a distance of zero occurs), a fresh awkward vector
        // and a default Vector(dim).
        for (const Vector& query : {vectors[7], awkward_vectors(1, dim, 99 + dim)[0], Vector(dim)}) {
            for (DistanceMetric metric : METRICS) {
                SCOPED_TRACE(::testing::Message() << "dim " << dim << ", metric " << int(metric));
                const auto batch = kez::batch_distance(query.view(), vectors, metric);
                ASSERT_EQ(batch.size(), vectors.size());
                for (std::size_t i = 0; i < vectors.size(); ++i) {
                    ASSERT_EQ(bits(batch[i]),
                              bits(kez::compute_distance(query.view(), vectors[i].view(), metric)))
                        << "vector " << i;
                }
                // k of 1, 10 and the whole set covers a single hit, a partial list and a full
                // ordering.
                for (std::uint64_t k : {std::uint64_t{1}, std::uint64_t{10}, std::uint64_t{vectors.size()}}) {
                    expect_same_hits(kez::brute_force_knn(query.view(), vectors, k, metric),
                                     plain_knn(query.view(), vectors, k, metric));
                }
            }
        }
    }
}

TEST(ExhaustiveSearch, EqualDistancesComeOutByPosition) {
    // Every vector at distance 0 from the query; the result is positions 0..k-1.
    const std::vector<Vector> same(37, [] {
        Vector v(12);
        std::fill(v.data.begin(), v.data.end(), 0.5f);
        return v;
    }());
    for (DistanceMetric metric : METRICS) {
        // A zero distance from each copy of the query makes every vector tie, so the result order
        // comes from position alone.
        const auto hits = kez::brute_force_knn(same[0].view(), same, 5, metric);
        ASSERT_EQ(hits.size(), 5u);
        for (std::uint64_t i = 0; i < 5; ++i) EXPECT_EQ(hits[i].id, i);
    }
}
