// The graph index against a plain model of the same algorithm: after the same
// calls both must hold the same graph (file bytes), statistics and hits.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "hnsw_reference.hpp"
#include "hnsw_test_util.hpp"
#include "kez/hnsw_index.hpp"

using hnsw_test::view;

namespace {

// count is the number of points. with_removals enables random removes and re-adds. with_nan puts a
// NaN into point 5 and zeroes point 9. PrintTo makes gtest print only the name.
struct Scenario {
    std::string name;
    kez::HnswConfig config;
    std::size_t count;
    bool with_removals;
    bool with_nan = false;
    friend void PrintTo(const Scenario& scenario, std::ostream* os) { *os << scenario.name; }
};

// Compares distances by bit pattern, so the two sides must agree exactly, including on NaN and
// signed zero.
void expect_same_hits(const std::vector<kez::SearchResult>& actual,
                      const std::vector<kez::SearchResult>& expected, const std::string& where) {
    ASSERT_EQ(actual.size(), expected.size()) << where;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_EQ(actual[i].id, expected[i].id) << where << " hit " << i;
        EXPECT_EQ(hnsw_test::bits(actual[i].distance), hnsw_test::bits(expected[i].distance))
            << where << " hit " << i;
    }
}

// Saves to the same path on every call, then compares the file bytes and the statistics with the
// model.
void expect_same_state(const kez::HnswIndex& index, const hnsw_reference::Model& model,
                       const hnsw_test::TempDir& dir, const std::string& where) {
    const auto path = dir / "index.hnsw";
    ASSERT_TRUE(index.save(path.string())) << where;
    const std::string bytes = hnsw_test::read_file(path);
    EXPECT_TRUE(bytes == model.file_bytes()) << where << ": files differ";
    const kez::IndexStats a = index.stats();
    const kez::IndexStats b = model.stats();
    EXPECT_EQ(a.total_vectors, b.total_vectors) << where;
    EXPECT_EQ(a.index_size_bytes, b.index_size_bytes) << where;
    EXPECT_EQ(a.memory_usage_bytes, b.memory_usage_bytes) << where;
    EXPECT_EQ(index.size(), model.size()) << where;
}

class HnswModel : public ::testing::TestWithParam<Scenario> {};

TEST_P(HnswModel, SameGraphHitsAndFileAsThePlainModel) {
    const Scenario& s = GetParam();
    hnsw_test::TempDir dir("model");
    kez::HnswIndex index(s.config);
    hnsw_reference::Model model(s.config);
    // Ids are 1000 + 3i, so ids in the gaps never exist.
    auto points = hnsw_test::clustered(s.count, s.config.dimension, 7);
    if (s.with_nan) {
        points[5][0] = std::numeric_limits<float>::quiet_NaN();
        points[9].assign(points[9].size(), 0.0f);
    }
    // One generator drives every remove and replace choice, so the index and the model see
    // identical call sequences.
    std::mt19937_64 rng(99);

    for (std::size_t i = 0; i < points.size(); ++i) {
        const std::uint64_t id = 1000 + i * 3;
        ASSERT_EQ(static_cast<bool>(index.add(id, view(points[i]))), model.add(id, points[i]))
            << "add " << id;
        // After the first 10 adds, about one step in five removes an id. A random earlier id may
        // already be removed, in which case both sides must fail the same way.
        if (s.with_removals && i > 10 && rng() % 5 == 0) {
            // Remove the entry point now and then, else a random earlier id.
            const std::uint64_t victim = rng() % 3 == 0 ? model.entry_point() : 1000 + (rng() % i) * 3;
            ASSERT_EQ(static_cast<bool>(index.remove(victim)), model.remove(victim)) << "remove " << victim;
            if (rng() % 2 == 0) {  // and sometimes bring it back with a new vector
                const auto& again = points[rng() % points.size()];
                ASSERT_EQ(static_cast<bool>(index.add(victim, view(again))), model.add(victim, again));
            }
        }
        // Replacement only runs when the scenario sets allow_replace; the entry point is picked
        // half of the time.
        if (s.config.allow_replace && i > 10 && rng() % 7 == 0) {
            const std::uint64_t target = rng() % 2 == 0 ? model.entry_point() : 1000 + (rng() % i) * 3;
            const auto& replacement = points[rng() % points.size()];
            ASSERT_EQ(static_cast<bool>(index.add(target, view(replacement))),
                      model.add(target, replacement));
        }
        // Checks the state at i = 0, 97, 194 and so on, as well as after the build.
        if (i % 97 == 0) expect_same_state(index, model, dir, "after add " + std::to_string(i));
    }
    expect_same_state(index, model, dir, "after building");

    // ef values of 0 and 1 lie below k, and k = 60 lies above every ef.
    for (const std::uint64_t ef : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{7}, std::uint64_t{40}}) {
        index.set_ef_search(ef);
        model.set_ef_search(ef);
        for (std::size_t q = 0; q < 25; ++q) {
            const auto& query = points[(q * 31) % points.size()];
            for (const std::uint64_t k : {std::uint64_t{1}, std::uint64_t{5}, std::uint64_t{60}}) {
                expect_same_hits(
                    index.search(view(query), k), model.search(query, k),
                    "ef " + std::to_string(ef) + " query " + std::to_string(q) + " k " + std::to_string(k));
            }
        }
    }
    expect_same_state(index, model, dir, "after searches");

    // A loaded copy holds the same graph and keeps growing it the same way.
    auto loaded = kez::HnswIndex::load((dir / "index.hnsw").string());
    ASSERT_TRUE(loaded) << loaded.error().message;
    // The model copy restarts its generator so that its level draws match those of the freshly
    // loaded index.
    hnsw_reference::Model reloaded_model = model;
    reloaded_model.restart_generator();
    for (std::size_t i = 0; i < 30; ++i) {
        // These ids start at 500000, far above every id used so far.
        const std::uint64_t id = 500'000 + i;
        const auto& p = points[(i * 17) % points.size()];
        ASSERT_EQ(static_cast<bool>(loaded->add(id, view(p))), reloaded_model.add(id, p));
    }
    expect_same_state(*loaded, reloaded_model, dir, "after loading and adding");
    for (std::size_t q = 0; q < 10; ++q) {
        const auto& query = points[(q * 13) % points.size()];
        expect_same_hits(loaded->search(view(query), 10), reloaded_model.search(query, 10), "loaded");
    }
}

// Builds a scenario config with ef_search 10; allow_replace is off unless asked for.
kez::HnswConfig config(std::uint32_t dim, std::uint64_t m, std::uint64_t efc, kez::DistanceMetric metric,
                       bool replace = false) {
    kez::HnswConfig c;
    c.dimension = dim;
    c.m = m;
    c.ef_construction = efc;
    c.ef_search = 10;
    c.metric = metric;
    c.allow_replace = replace;
    return c;
}

using M = kez::DistanceMetric;

// UnknownMetricByte casts 7 to a DistanceMetric; the index and the model must still agree on it.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, HnswModel,
    ::testing::Values(Scenario{"CosineM4", config(8, 4, 12, M::Cosine), 400, false},
                      Scenario{"L2M3Removals", config(17, 3, 10, M::L2), 400, true},
                      Scenario{"DotM5", config(9, 5, 16, M::DotProduct), 300, true},
                      Scenario{"L2SquaredM2", config(16, 2, 6, M::L2Squared), 300, true},
                      Scenario{"UnknownMetricByte", config(8, 6, 20, static_cast<M>(7)), 250, false},
                      Scenario{"ReplaceCosine", config(8, 4, 12, M::Cosine, true), 300, true},
                      Scenario{"ReplaceL2", config(5, 3, 8, M::L2, true), 300, false},
                      Scenario{"NanAndZeroVectors", config(8, 4, 12, M::Cosine), 200, true, true},
                      Scenario{"NanL2", config(8, 4, 12, M::L2, true), 200, true, true},
                      Scenario{"MOfOneIsClamped", config(6, 1, 8, M::L2), 150, true},
                      Scenario{"LargeMGrowsListRoom", config(8, 40, 90, M::L2, true), 260, true}),
    [](const ::testing::TestParamInfo<Scenario>& param_info) { return param_info.param.name; });

}  // namespace
