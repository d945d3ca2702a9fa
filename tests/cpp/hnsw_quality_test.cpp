// Search quality of the graph index measured against exact search, so that a
// fault the plain model shares with the index (both built from one reading of
// the algorithm) still shows: on tightly clustered data a graph whose links
// all stay inside their own cluster falls apart into islands, and queries
// then miss their true neighbours.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kez/distance.hpp"
#include "kez/hnsw_index.hpp"
#include "kez/vector_ops.hpp"

namespace {

constexpr std::uint64_t K = 10;

// Unit vectors around `clusters` random directions, each cluster tight
// enough that its members are far nearer to one another than to any other
// cluster; points are drawn cluster by cluster at random.
std::vector<kez::Vector> clustered_unit_vectors(std::size_t count, std::uint32_t dim, std::size_t clusters,
                                                std::uint64_t seed) {
    std::mt19937_64 centre_rng(2024);  // the same centres for data and queries
    std::mt19937_64 rng(seed);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    std::vector<std::vector<float>> centres(clusters, std::vector<float>(dim));
    for (auto& centre : centres)
        for (auto& x : centre) x = gauss(centre_rng);
    std::vector<kez::Vector> points;
    points.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto& centre = centres[rng() % clusters];
        kez::Vector p(dim);
        for (std::uint32_t d = 0; d < dim; ++d) p.data[d] = centre[d] + 0.3f * gauss(rng);
        kez::normalize(p);
        points.push_back(std::move(p));
    }
    return points;
}

struct QualityCase {
    std::string name;
    kez::DistanceMetric metric;
    std::uint32_t dim;
    double floor;  // recall@10 that the index must exceed (nearest-only selection: 0.69)
};

class HnswQuality : public ::testing::TestWithParam<QualityCase> {};

TEST_P(HnswQuality, RecallAgainstExactSearchStaysAboveTheFloor) {
    const QualityCase& c = GetParam();
    const auto data = clustered_unit_vectors(4000, c.dim, 200, 1);
    const auto queries = clustered_unit_vectors(200, c.dim, 200, 2);
    kez::HnswConfig config;
    config.dimension = c.dim;
    config.m = 8;
    config.ef_construction = 64;
    config.ef_search = 16;
    config.metric = c.metric;
    kez::HnswIndex index(config);
    for (std::size_t i = 0; i < data.size(); ++i) ASSERT_TRUE(index.add(i, data[i].view()));

    std::size_t found = 0;
    for (const auto& query : queries) {
        const auto exact = kez::brute_force_knn(query.view(), data, K, c.metric);
        const auto hits = index.search(query.view(), K);
        for (const auto& hit : hits) {
            found += std::count_if(exact.begin(), exact.end(), [&](const auto& e) { return e.id == hit.id; });
        }
    }
    const double recall = static_cast<double>(found) / static_cast<double>(queries.size() * K);
    EXPECT_GT(recall, c.floor) << "recall@10 " << recall;
}

using M = kez::DistanceMetric;

INSTANTIATE_TEST_SUITE_P(Clustered, HnswQuality,
                         ::testing::Values(QualityCase{"Cosine64", M::Cosine, 64, 0.95},
                                           QualityCase{"L2Squared64", M::L2Squared, 64, 0.95}),
                         [](const ::testing::TestParamInfo<QualityCase>& param_info) {
                             return param_info.param.name;
                         });

}  // namespace
