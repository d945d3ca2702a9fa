#include "kez/hybrid_search.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace kez::hybrid {
namespace {

// Expected scores are written as float32 bit patterns worked out by exact
// rational arithmetic outside this code, so a lost FMA, a different divisor or
// double arithmetic shows up as a wrong bit, not as a tolerance question.
std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

QueryResult vector_hit(std::uint64_t id, float score, std::optional<Metadata> metadata = std::nullopt) {
    return QueryResult{.id = id, .distance = 1.0f - score, .score = score, .metadata = std::move(metadata)};
}

BM25Result lexical_hit(std::uint64_t id, float score, std::vector<std::string> terms = {}) {
    return BM25Result{.id = id, .score = score, .matched_terms = std::move(terms)};
}

Metadata metadata_for(std::uint64_t id, std::string date) {
    Metadata metadata;
    metadata.id = id;
    metadata.date = std::move(date);
    return metadata;
}

std::vector<HybridResult> combine(const HybridSearchConfig& config,
                                  const std::vector<QueryResult>& vector_results,
                                  const std::vector<BM25Result>& lexical_results, std::uint64_t k = 10) {
    const HybridSearchEngine engine(config);
    auto results = engine.combine(vector_results, lexical_results, k);
    EXPECT_TRUE(results.has_value());
    return std::move(results).value();
}

HybridSearchConfig with_method(FusionMethod method) {
    HybridSearchConfig config;
    config.fusion = method;
    return config;
}

std::vector<std::uint64_t> ids_of(const std::vector<HybridResult>& results) {
    std::vector<std::uint64_t> ids;
    for (const HybridResult& result : results) ids.push_back(result.id);
    return ids;
}

// Id 1 only in the vector list (first), id 2 in both, id 3 last in the vector
// list, id 4 only in the lexical list (second).
const std::vector<QueryResult> VECTOR_HITS = {vector_hit(1, 0.9f), vector_hit(2, 0.6f), vector_hit(3, 0.3f)};
const std::vector<BM25Result> LEXICAL_HITS = {lexical_hit(2, 12.0f, {"gold"}),
                                              lexical_hit(4, 6.0f, {"silver"})};

struct MethodCase {
    FusionMethod method;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> expected;  // id and score bits, in order
};

TEST(HybridCombine, EachMethodScoresAndOrdersTheSmallPair) {
    const std::vector<MethodCase> cases = {
        // max_v 0.9, max_l 12; id 2 is fma(0.7, 0.6/0.9, 0.3 * 1), one bit
        // above the unfused 0x3f444444.
        {FusionMethod::WeightedSum, {{2, 0x3f444445}, {1, 0x3f333333}, {3, 0x3e6eeeef}, {4, 0x3e19999a}}},
        // 1/62 + 1/61, 1/61, 1/62, 1/63.
        {FusionMethod::RRF, {{2, 0x3d053649}, {1, 0x3c864b8a}, {4, 0x3c842108}, {3, 0x3c820821}}},
        // 0.6/0.9 + 1, 1, 6/12, 0.3/0.9.
        {FusionMethod::CombSUM, {{2, 0x3fd55556}, {1, 0x3f800000}, {4, 0x3f000000}, {3, 0x3eaaaaab}}},
        // As CombSUM, id 2 counted on both sides.
        {FusionMethod::CombMNZ, {{2, 0x40555556}, {1, 0x3f800000}, {4, 0x3f000000}, {3, 0x3eaaaaab}}},
        // 2 + 2, 3, and a tie at 1 between ids 3 and 4 kept in order of first sight.
        {FusionMethod::Borda, {{2, 0x40800000}, {1, 0x40400000}, {3, 0x3f800000}, {4, 0x3f800000}}},
    };
    for (const MethodCase& test : cases) {
        SCOPED_TRACE(static_cast<int>(test.method));
        const auto results = combine(with_method(test.method), VECTOR_HITS, LEXICAL_HITS);
        ASSERT_EQ(results.size(), test.expected.size());
        for (std::size_t i = 0; i < results.size(); ++i) {
            EXPECT_EQ(results[i].id, test.expected[i].first) << "position " << i;
            EXPECT_EQ(bits(results[i].combined_score), test.expected[i].second) << "position " << i;
        }
    }
}

TEST(HybridCombine, RecordsCarryTheRawScoresMetadataAndKeywordsOfTheirSides) {
    const std::vector<QueryResult> vector_results = {vector_hit(1, 0.9f, metadata_for(1, "2024-01-02")),
                                                     vector_hit(2, 0.6f, metadata_for(2, "2024-01-03"))};
    const auto results = combine(with_method(FusionMethod::RRF), vector_results, LEXICAL_HITS);
    ASSERT_EQ(ids_of(results), (std::vector<std::uint64_t>{2, 1, 4}));

    EXPECT_EQ(results[0].vector_score, 0.6f);  // the similarity, not the distance
    EXPECT_EQ(results[0].lexical_score, 12.0f);
    ASSERT_TRUE(results[0].metadata.has_value());
    EXPECT_EQ(results[0].metadata->date, "2024-01-03");
    EXPECT_EQ(results[0].matched_keywords, std::vector<std::string>{"gold"});

    EXPECT_EQ(results[1].lexical_score, 0.0f);
    EXPECT_TRUE(results[1].matched_keywords.empty());

    EXPECT_EQ(results[2].vector_score, 0.0f);  // lexical only
    EXPECT_FALSE(results[2].metadata.has_value());
    EXPECT_EQ(results[2].matched_keywords, std::vector<std::string>{"silver"});
}

TEST(HybridCombine, AnIdTwiceInOneListTakesItsLastHit) {
    // Vector list: id 7 at 0.9 with metadata, then at 0.4 without.
    const std::vector<QueryResult> vector_results = {vector_hit(7, 0.9f, metadata_for(7, "2024-05-01")),
                                                     vector_hit(7, 0.4f)};
    const std::vector<BM25Result> lexical_results = {lexical_hit(8, 3.0f, {"dxy"}),
                                                     lexical_hit(8, 2.0f, {"vix"})};
    struct RepeatCase {
        FusionMethod method;
        std::uint32_t id7_bits;
        std::uint32_t id8_bits;
    };
    const std::vector<RepeatCase> cases = {
        // max_v from the merged record (0.4), so id 7 normalises to 1; max_l 2.
        {FusionMethod::WeightedSum, 0x3f333333, 0x3e99999a},
        // max_v from every entry (0.9): 0.4/0.9; max_l 3: 2/3.
        {FusionMethod::CombSUM, 0x3ee38e3a, 0x3f2aaaab},
        // Last positions: rank 2 on each side.
        {FusionMethod::RRF, 0x3c842108, 0x3c842108},
        // n counts both entries, the last position earns 1.
        {FusionMethod::Borda, 0x3f800000, 0x3f800000},
    };
    for (const RepeatCase& test : cases) {
        SCOPED_TRACE(static_cast<int>(test.method));
        const auto results = combine(with_method(test.method), vector_results, lexical_results);
        ASSERT_EQ(results.size(), 2u);
        const HybridResult& id7 = results[0].id == 7 ? results[0] : results[1];
        const HybridResult& id8 = results[0].id == 7 ? results[1] : results[0];
        EXPECT_EQ(bits(id7.combined_score), test.id7_bits);
        EXPECT_EQ(bits(id8.combined_score), test.id8_bits);
        EXPECT_EQ(id7.vector_score, 0.4f);
        EXPECT_FALSE(id7.metadata.has_value()) << "a later hit without metadata drops the earlier copy";
        EXPECT_EQ(id8.lexical_score, 2.0f);
        EXPECT_EQ(id8.matched_keywords, std::vector<std::string>{"vix"});
    }
}

TEST(HybridCombine, EmptyListsAndZeroKGiveNothingAndALargeKGivesAll) {
    for (int method = 0; method <= 5; ++method) {
        SCOPED_TRACE(method);
        const auto config = with_method(static_cast<FusionMethod>(method));
        EXPECT_TRUE(combine(config, {}, {}).empty());
        EXPECT_TRUE(combine(config, VECTOR_HITS, LEXICAL_HITS, 0).empty());
        EXPECT_EQ(
            combine(config, VECTOR_HITS, LEXICAL_HITS, std::numeric_limits<std::uint64_t>::max()).size(), 4u);
        EXPECT_EQ(combine(config, VECTOR_HITS, {}).size(), 3u);
        EXPECT_EQ(combine(config, {}, LEXICAL_HITS).size(), 2u);
    }
}

TEST(HybridCombine, KCutsTheSortedListToItsBestRecords) {
    const auto results = combine(with_method(FusionMethod::CombSUM), VECTOR_HITS, LEXICAL_HITS, 2);
    EXPECT_EQ(ids_of(results), (std::vector<std::uint64_t>{2, 1}));
}

TEST(HybridCombine, EqualScoresKeepTheOrderOfFirstSight) {
    // Under RRF an id only at vector rank r ties with an id only at lexical
    // rank r; the vector side was seen first.
    const auto rrf = combine(with_method(FusionMethod::RRF), {vector_hit(5, 0.5f), vector_hit(6, 0.4f)},
                             {lexical_hit(9, 1.0f), lexical_hit(8, 0.5f)});
    EXPECT_EQ(ids_of(rrf), (std::vector<std::uint64_t>{5, 9, 6, 8}));

    // An unknown method scores every record 0: the merged records in order of
    // first sight, cut to k.
    const auto unknown = combine(with_method(static_cast<FusionMethod>(42)), VECTOR_HITS, LEXICAL_HITS, 3);
    EXPECT_EQ(ids_of(unknown), (std::vector<std::uint64_t>{1, 2, 3}));
    for (const HybridResult& result : unknown) EXPECT_EQ(result.combined_score, 0.0f);
}

TEST(HybridCombine, WeightsAndNonPositiveScoresEnterAsTheyAre) {
    // Only BM25 hits: max_v stays 0 and becomes 1; the best hit scores
    // exactly the lexical weight.
    const auto lexical_only = combine(with_method(FusionMethod::WeightedSum), {}, LEXICAL_HITS);
    EXPECT_EQ(lexical_only[0].combined_score, 0.3f);

    HybridSearchConfig heavy = with_method(FusionMethod::WeightedSum);
    heavy.vector_weight = 2.0f;
    heavy.lexical_weight = 5.0f;
    const auto weighted = combine(heavy, VECTOR_HITS, LEXICAL_HITS);
    ASSERT_EQ(ids_of(weighted), (std::vector<std::uint64_t>{2, 4, 1, 3}));  // 5 * 0.5 beats 2 * 1
    EXPECT_EQ(weighted[1].combined_score, 2.5f);
    EXPECT_EQ(weighted[2].combined_score, 2.0f);

    // Scores all at or below 0: nothing normalises them.
    const std::vector<QueryResult> negative = {vector_hit(1, -0.5f), vector_hit(2, 0.0f)};
    EXPECT_EQ(combine(with_method(FusionMethod::WeightedSum), negative, {})[1].combined_score, 0.7f * -0.5f);
    EXPECT_EQ(combine(with_method(FusionMethod::CombSUM), negative, {})[1].combined_score, -0.5f);
    for (const HybridResult& result : combine(with_method(FusionMethod::CombMNZ), negative, {})) {
        EXPECT_EQ(result.combined_score, 0.0f) << "no side above 0";
    }
}

TEST(HybridCombine, TheEngineKeepsTheConfigurationItWasBuiltWith) {
    HybridSearchConfig config = with_method(FusionMethod::Borda);
    HybridSearchEngine engine(config);
    config.fusion = FusionMethod::RRF;
    config.rrf_k = 0;
    const auto results = engine.combine(VECTOR_HITS, LEXICAL_HITS, 1);
    ASSERT_EQ(results->size(), 1u);
    EXPECT_EQ((*results)[0].combined_score, 4.0f);

    // rerank is carried only.
    HybridSearchConfig no_rerank;
    no_rerank.rerank = false;
    const auto with = combine(HybridSearchConfig{}, VECTOR_HITS, LEXICAL_HITS);
    const auto without = combine(no_rerank, VECTOR_HITS, LEXICAL_HITS);
    EXPECT_EQ(ids_of(with), ids_of(without));

    // The configuration moves with the engine; the moved-from handle holds
    // none and combines to nothing.
    HybridSearchEngine moved_to(std::move(engine));
    EXPECT_EQ(moved_to.combine(VECTOR_HITS, LEXICAL_HITS, 1)->front().combined_score, 4.0f);
    EXPECT_TRUE(engine.combine(VECTOR_HITS, LEXICAL_HITS, 1)->empty());  // NOLINT(bugprone-use-after-move)
}

TEST(HybridCombine, AHugeRrfConstantSaturatesInsteadOfWrapping) {
    HybridSearchConfig config = with_method(FusionMethod::RRF);
    config.rrf_k = std::numeric_limits<std::uint64_t>::max();
    const auto results = combine(config, VECTOR_HITS, LEXICAL_HITS);
    ASSERT_EQ(results.size(), 4u);
    // Every rank saturates to 2^64 - 1, read as 2^64 in float32.
    EXPECT_EQ(results[0].id, 2u);
    EXPECT_EQ(bits(results[0].combined_score), 0x20000000u);  // 2^-63
    for (std::size_t i = 1; i < results.size(); ++i) EXPECT_EQ(bits(results[i].combined_score), 0x1f800000u);
}

// NaN compares false with everything; a comparison sort fed that directly may
// read out of bounds. The sanitizer build runs these.
TEST(HybridCombine, NanScoresSortLastAndLeaveTheRestInOrder) {
    std::vector<QueryResult> vector_results;
    std::vector<BM25Result> lexical_results;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (std::uint64_t id = 0; id < 200; ++id) {
        const bool poisoned = id % 3 == 0;
        vector_results.push_back(vector_hit(id, poisoned ? nan : static_cast<float>(id % 17) / 17.0f));
        lexical_results.push_back(lexical_hit(id + 100, id % 5 == 0 ? nan : static_cast<float>(id % 11)));
    }
    for (int method = 0; method <= 4; ++method) {
        SCOPED_TRACE(method);
        for (const std::uint64_t k : {std::uint64_t{10}, std::uint64_t{1000}}) {
            const auto results =
                combine(with_method(static_cast<FusionMethod>(method)), vector_results, lexical_results, k);
            ASSERT_EQ(results.size(), std::min<std::uint64_t>(k, 300));
            bool seen_nan = false;
            for (std::size_t i = 0; i < results.size(); ++i) {
                const float score = results[i].combined_score;
                if (std::isnan(score)) {
                    seen_nan = true;
                    continue;
                }
                EXPECT_FALSE(seen_nan) << "a number after a NaN at " << i;
                if (i > 0 && !std::isnan(results[i - 1].combined_score)) {
                    EXPECT_GE(results[i - 1].combined_score, score) << "at " << i;
                }
            }
        }
    }
    // An infinite score makes its normaliser infinite: inf / inf is NaN and
    // goes last, the finite scores normalise to 0 ahead of it.
    const auto infinite =
        combine(with_method(FusionMethod::CombSUM),
                {vector_hit(1, std::numeric_limits<float>::infinity()), vector_hit(2, 0.5f)}, {});
    EXPECT_EQ(ids_of(infinite), (std::vector<std::uint64_t>{2, 1}));
    EXPECT_TRUE(std::isnan(infinite[1].combined_score));
}

TEST(HybridFormulas, StaticFormulas) {
    // The first product and the addition fused: one bit below the unfused sum.
    EXPECT_EQ(bits(HybridSearchEngine::weighted_sum(0.6f, 0.9f, 0.7f)), 0x3f30a3d7u);
    EXPECT_EQ(HybridSearchEngine::weighted_sum(1.0f, 0.0f, 0.25f), 0.25f);

    EXPECT_EQ(bits(HybridSearchEngine::reciprocal_rank_fusion(1, 1, 60)), 0x3d064b8au);  // 1/61 + 1/61
    EXPECT_EQ(bits(HybridSearchEngine::reciprocal_rank_fusion(0, 1, 61)), 0x3d053649u);  // 1/61 + 1/62
    EXPECT_EQ(HybridSearchEngine::reciprocal_rank_fusion(0, 5, 0), std::numeric_limits<float>::infinity());
    EXPECT_EQ(HybridSearchEngine::reciprocal_rank_fusion(0, 0, 0), std::numeric_limits<float>::infinity());
    const std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(bits(HybridSearchEngine::reciprocal_rank_fusion(1, largest, largest)), 0x20000000u);

    EXPECT_EQ(HybridSearchEngine::comb_sum(0.5f, 0.25f), 0.75f);
    EXPECT_EQ(HybridSearchEngine::comb_mnz(0.5f, 0.25f, 2), 1.5f);
    EXPECT_EQ(HybridSearchEngine::comb_mnz(0.5f, 0.25f, 0), 0.0f);
}

}  // namespace
}  // namespace kez::hybrid
