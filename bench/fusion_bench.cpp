// Fusion of a vector hit list and a BM25 hit list, next to the straightforward
// layout: a hash map of full records (metadata and keywords copied for every
// id), two further maps from id to position for the rank methods, and a full
// sort of the records. The engine keeps positions only, copies metadata and
// keywords for the k survivors and sorts partially. Both must produce the same
// scores in the same order; the table shows microseconds per combine.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_util.hpp"
#include "kez/hybrid_search.hpp"

namespace {

using kez::QueryResult;
using kez::hybrid::BM25Result;
using kez::hybrid::FusionMethod;
using kez::hybrid::HybridResult;
using kez::hybrid::HybridSearchConfig;

// Builds two synthetic hit lists for several list sizes, fuses them with both fusion methods
// through a local copy of the scoring and through HybridSearchEngine::combine, and requires the
// two outputs to agree bit for bit before timing anything. main drives the run: make_lists
// supplies the inputs, reference_combine and the engine each produce a ranked list, same_scores
// compares them, and bench::seconds_per_call times each. The first mismatch ends the run with
// EXIT_FAILURE, so a printed row always belongs to a configuration whose scores matched.
kez::Metadata metadata_for(std::uint64_t id) {
    kez::Metadata metadata;
    metadata.id = id;
    metadata.type = kez::DocumentType::Journal;
    metadata.date = "2024-03-" + std::to_string(10 + id % 20);
    metadata.source_file = "/data/selvane/output/Trading_Journal_2024-03-" + std::to_string(id) + ".md";
    metadata.asset = "XAUUSD";
    metadata.bias = "bullish";
    metadata.gold_price = 2150.5f;
    metadata.content_hash = std::string(64, 'a');
    return metadata;
}

// n hits per side; half of the lexical ids also appear on the vector side.
struct Lists {
    std::vector<QueryResult> vector;
    std::vector<BM25Result> lexical;
};

Lists make_lists(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    Lists lists;
    for (std::size_t i = 0; i < n; ++i) {
        // Vector scores fall linearly with position; for n = 100, hit 0 scores 1.0 and hit 99
        // scores 0.01, and distance is the complement.
        const float score = 1.0f - static_cast<float>(i) / static_cast<float>(n);
        lists.vector.push_back(
            QueryResult{.id = i, .distance = 1.0f - score, .score = score, .metadata = metadata_for(i)});
    }
    for (std::size_t i = 0; i < n; ++i) {
        // Even positions keep id i, which the vector side also holds. Odd positions move to n + i,
        // above every vector id, so for n = 100 position 3 becomes id 103 and matches nothing.
        const std::uint64_t id = i % 2 == 0 ? i : n + i;
        lists.lexical.push_back(
            BM25Result{.id = id, .score = 20.0f * unit(rng), .matched_terms = {"gold", "rally", "dxy"}});
    }
    // Sorting by descending score makes list position the lexical rank that RRF reads.
    std::sort(lists.lexical.begin(), lists.lexical.end(),
              [](const auto& a, const auto& b) { return a.score > b.score; });
    return lists;
}

// The straightforward layout, scoring as the engine does.
std::vector<HybridResult> reference_combine(const HybridSearchConfig& config, const Lists& lists,
                                            std::uint64_t k) {
    std::unordered_map<std::uint64_t, HybridResult> records;
    for (const QueryResult& hit : lists.vector) {
        // The vector pass runs first, so for ids present in both lists the lexical pass below
        // overwrites only the lexical score and keywords, and the vector score and metadata stay.
        HybridResult& record = records[hit.id];
        record.id = hit.id;
        record.vector_score = hit.score;
        record.lexical_score = 0.0f;
        record.metadata = hit.metadata;
    }
    for (const BM25Result& hit : lists.lexical) {
        HybridResult& record = records[hit.id];
        record.id = hit.id;
        record.lexical_score = hit.score;
        record.matched_keywords = hit.matched_terms;
    }
    if (config.fusion == FusionMethod::RRF) {
        std::unordered_map<std::uint64_t, std::uint64_t> vector_rank, lexical_rank;
        // Ranks are 1-based, so the top hit contributes 1 / (rrf_k + 1).
        for (std::size_t i = 0; i < lists.vector.size(); ++i) vector_rank[lists.vector[i].id] = i + 1;
        for (std::size_t i = 0; i < lists.lexical.size(); ++i) lexical_rank[lists.lexical[i].id] = i + 1;
        for (auto& [id, record] : records) {
            float score = 0.0f;
            if (auto it = vector_rank.find(id); it != vector_rank.end()) {
                // An id on both sides sums two terms; with rrf_k 60 and rank 1 on each side, the
                // score is 2/61.
                score += 1.0f / static_cast<float>(config.rrf_k + it->second);
            }
            if (auto it = lexical_rank.find(id); it != lexical_rank.end()) {
                score += 1.0f / static_cast<float>(config.rrf_k + it->second);
            }
            record.combined_score = score;
        }
    } else {  // WeightedSum
        float max_v = 0.0f, max_l = 0.0f;
        for (const auto& [id, record] : records) {
            if (record.vector_score > max_v) max_v = record.vector_score;
            if (record.lexical_score > max_l) max_l = record.lexical_score;
        }
        // If every score on a side is zero, dividing by 1 keeps the normalised values at zero
        // instead of producing NaN.
        if (max_v == 0.0f) max_v = 1.0f;
        if (max_l == 0.0f) max_l = 1.0f;
        for (auto& [id, record] : records) {
            // same_scores compares bits, so this fused multiply-add and the order of its terms
            // decide whether the check passes. Any change to the arithmetic can make it fail even
            // when the values agree to rounding.
            record.combined_score = std::fma(config.vector_weight, record.vector_score / max_v,
                                             config.lexical_weight * (record.lexical_score / max_l));
        }
    }
    std::vector<HybridResult> results;
    results.reserve(records.size());
    for (auto& [id, record] : records) results.push_back(std::move(record));
    // std::sort is not stable, so records with equal scores may come out in any order; only scores
    // are compared, so that order does not matter.
    std::sort(results.begin(), results.end(), [](const HybridResult& a, const HybridResult& b) {
        return a.combined_score > b.combined_score;
    });
    // There are 1.5 n distinct ids, so k = 2 n keeps all of them. For n = 100 that is 150 records,
    // below 200.
    if (k < results.size()) results.resize(k);
    return results;
}

// Two lists match only if their lengths match and every score has the same bit pattern. Ids are
// not compared, and +0 and -0 count as different.
bool same_scores(const std::vector<HybridResult>& a, const std::vector<HybridResult>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::bit_cast<std::uint32_t>(a[i].combined_score) !=
            std::bit_cast<std::uint32_t>(b[i].combined_score)) {
            return false;
        }
    }
    return true;
}

}  // namespace

int main() {
    std::printf("%-12s %8s %8s %14s %14s %8s\n", "method", "n/side", "k", "reference us", "engine us",
                "speedup");
    for (const FusionMethod method : {FusionMethod::RRF, FusionMethod::WeightedSum}) {
        HybridSearchConfig config;
        config.fusion = method;
        const kez::hybrid::HybridSearchEngine engine(config);
        for (const std::size_t n : {100u, 1000u, 10000u}) {
            const Lists lists = make_lists(n, 7);
            for (const std::uint64_t k : {std::uint64_t{10}, std::uint64_t{2 * n}}) {
                if (!same_scores(reference_combine(config, lists, k),
                                 *engine.combine(lists.vector, lists.lexical, k))) {
                    std::fprintf(stderr, "results differ for n=%zu k=%llu\n", n,
                                 static_cast<unsigned long long>(k));
                    return EXIT_FAILURE;
                }
                // Fewer calls for larger n keep each timed batch at a similar total amount of
                // work.
                const int calls = n >= 10000 ? 20 : n >= 1000 ? 200 : 2000;
                double reference = 1e30, ours = 1e30;
                // The two sides alternate within each repeat so that both see the same machine
                // load, and the minimum of the three discards slow outliers.
                for (int repeat = 0; repeat < 3; ++repeat) {  // best of three, run side by side
                    reference = std::min(
                        reference, bench::seconds_per_call(
                                       [&] { bench::keep(reference_combine(config, lists, k)); }, calls));
                    ours = std::min(
                        ours,
                        bench::seconds_per_call(
                            [&] { bench::keep(engine.combine(lists.vector, lists.lexical, k)); }, calls));
                }
                // Speedup is reference time divided by engine time, so values above 1 mean the
                // engine was faster.
                std::printf("%-12s %8zu %8llu %14.1f %14.1f %7.1fx\n",
                            method == FusionMethod::RRF ? "RRF" : "WeightedSum", n,
                            static_cast<unsigned long long>(k), reference * 1e6, ours * 1e6,
                            reference / ours);
            }
        }
    }
    return EXIT_SUCCESS;
}
