#include "kez/bm25_engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <latch>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bm25_reference.hpp"

using kez::ErrorCode;
using kez::hybrid::BM25Config;
using kez::hybrid::BM25Engine;
using kez::hybrid::BM25Result;
using Terms = std::vector<std::string>;

namespace {

std::vector<BM25Result> search_ok(const BM25Engine& engine, const std::string& query,
                                  std::uint64_t top_k = 100, float min_score = 0.0f) {
    auto results = engine.search(query, top_k, min_score);
    EXPECT_TRUE(results) << results.error().message;
    return results ? *results : std::vector<BM25Result>{};
}

// One term's contribution, written out as the formula reads.
double contribution(double n, double df, double tf, double len, double avg, const BM25Config& c = {}) {
    const double idf = std::log((n - df + 0.5) / (df + 0.5) + 1.0);
    const double norm =
        (1.0 - static_cast<double>(c.b)) + static_cast<double>(static_cast<float>(len) * c.b) / avg;
    const double k1 = c.k1;
    return (k1 + 1.0) * tf / std::fma(k1, norm, tf) * idf;
}

float add_rounded(float score, double s) { return static_cast<float>(static_cast<double>(score) + s); }

}  // namespace

TEST(BM25Engine, SingleDocumentCountersAndScore) {
    BM25Engine engine(BM25Config{});
    ASSERT_TRUE(engine.add_document(5, "gold gold silver"));
    EXPECT_EQ(engine.document_count(), 1u);
    EXPECT_EQ(engine.term_count(), 2u);
    EXPECT_EQ(engine.average_document_length(), 3.0f);

    const auto hits = search_ok(engine, "gold");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].id, 5u);
    EXPECT_NEAR(hits[0].score, std::log(4.0 / 3.0) * 4.4 / 3.2, 1e-6);
    EXPECT_EQ(hits[0].score, static_cast<float>(contribution(1, 1, 2, 3, 3.0)));
    EXPECT_EQ(hits[0].matched_terms, Terms{"gold"});

    // A repeated query term is scored and listed once per occurrence.
    const auto twice = search_ok(engine, "gold Gold");
    ASSERT_EQ(twice.size(), 1u);
    const double s = contribution(1, 1, 2, 3, 3.0);
    EXPECT_EQ(twice[0].score, add_rounded(static_cast<float>(s), s));
    EXPECT_EQ(twice[0].matched_terms, (Terms{"gold", "gold"}));
}

TEST(BM25Engine, ExactFloat32ScoresOverThreeDocuments) {
    BM25Engine engine(BM25Config{});
    ASSERT_TRUE(engine.add_document(1, "gold gold silver"));                        // len 3
    ASSERT_TRUE(engine.add_document(2, "Gold prices rose sharply"));                // len 4
    ASSERT_TRUE(engine.add_document(3, "silver rallied, silver rally continued"));  // len 5
    const double avg = 12.0 / 3.0;
    EXPECT_EQ(engine.average_document_length(), 4.0f);

    // Query terms in order: silver, gold, price, zinc (unknown), silver.
    const auto hits = search_ok(engine, "silver gold prices zinc silver");
    ASSERT_EQ(hits.size(), 3u);

    float doc1 = add_rounded(0.0f, contribution(3, 2, 1, 3, avg));  // silver
    doc1 = add_rounded(doc1, contribution(3, 2, 2, 3, avg));        // gold
    doc1 = add_rounded(doc1, contribution(3, 2, 1, 3, avg));        // silver again
    float doc2 = add_rounded(0.0f, contribution(3, 2, 1, 4, avg));  // gold
    doc2 = add_rounded(doc2, contribution(3, 1, 1, 4, avg));        // price
    float doc3 = add_rounded(0.0f, contribution(3, 2, 2, 5, avg));  // silver
    doc3 = add_rounded(doc3, contribution(3, 2, 2, 5, avg));

    std::map<std::uint64_t, const BM25Result*> by_id;
    for (const auto& hit : hits) by_id[hit.id] = &hit;
    EXPECT_EQ(by_id.at(1)->score, doc1);
    EXPECT_EQ(by_id.at(2)->score, doc2);
    EXPECT_EQ(by_id.at(3)->score, doc3);
    EXPECT_EQ(by_id.at(1)->matched_terms, (Terms{"silver", "gold", "silver"}));
    EXPECT_EQ(by_id.at(2)->matched_terms, (Terms{"gold", "price"}));
    EXPECT_EQ(by_id.at(3)->matched_terms, (Terms{"silver", "silver"}));
    for (std::size_t i = 1; i < hits.size(); ++i) EXPECT_GE(hits[i - 1].score, hits[i].score);
}

TEST(BM25Engine, ErrorsCarryTheirCodesAndMessages) {
    BM25Engine engine(BM25Config{});
    // An empty engine answers before it looks at the query.
    auto empty = engine.search("the and of", 10, 0.0f);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    ASSERT_TRUE(engine.add_document(7, "gold rally"));
    auto duplicate = engine.add_document(7, "silver");
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().code, ErrorCode::InvalidInput);
    EXPECT_EQ(duplicate.error().message, "Document already exists");
    EXPECT_EQ(engine.document_count(), 1u);

    auto no_terms = engine.add_document(8, "the a I of 7");
    ASSERT_FALSE(no_terms);
    EXPECT_EQ(no_terms.error().code, ErrorCode::InvalidInput);
    EXPECT_EQ(no_terms.error().message, "No valid terms in document");
    EXPECT_EQ(engine.document_count(), 1u);

    auto missing = engine.remove_document(42);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ErrorCode::NotFound);
    EXPECT_EQ(missing.error().message, "Document not found: 42");

    auto bad_query = engine.search("the and of", 10, 0.0f);
    ASSERT_FALSE(bad_query);
    EXPECT_EQ(bad_query.error().code, ErrorCode::InvalidArgument);
    EXPECT_EQ(bad_query.error().message, "No valid terms in query");

    // A query of valid terms that match nothing is no error.
    EXPECT_TRUE(search_ok(engine, "platinum").empty());
}

TEST(BM25Engine, CountersFollowAddUpdateRemove) {
    BM25Engine engine(BM25Config{});
    ASSERT_TRUE(engine.add_document(1, "gold silver"));
    ASSERT_TRUE(engine.add_document(2, "gold copper copper platinum"));
    EXPECT_EQ(engine.document_count(), 2u);
    EXPECT_EQ(engine.term_count(), 4u);
    EXPECT_EQ(engine.average_document_length(), 3.0f);

    // Update of an unknown id adds it.
    ASSERT_TRUE(engine.update_document(3, "zinc"));
    EXPECT_EQ(engine.document_count(), 3u);
    EXPECT_EQ(engine.term_count(), 5u);
    EXPECT_EQ(engine.average_document_length(), 7.0f / 3.0f);

    ASSERT_TRUE(engine.update_document(2, "silver"));
    EXPECT_EQ(engine.term_count(), 3u);  // gold, silver, zinc
    EXPECT_EQ(engine.average_document_length(), 4.0f / 3.0f);
    EXPECT_EQ(search_ok(engine, "copper").size(), 0u);

    // A refused new text leaves the old version in place.
    auto refused = engine.update_document(2, "the of and");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "No valid terms in document");
    EXPECT_EQ(engine.document_count(), 3u);
    ASSERT_EQ(search_ok(engine, "silver").size(), 2u);

    ASSERT_TRUE(engine.remove_document(1));
    ASSERT_TRUE(engine.remove_document(2));
    EXPECT_EQ(engine.term_count(), 1u);
    ASSERT_TRUE(engine.remove_document(3));
    EXPECT_EQ(engine.document_count(), 0u);
    EXPECT_EQ(engine.term_count(), 0u);
    EXPECT_EQ(engine.average_document_length(), 0.0f);
    EXPECT_TRUE(search_ok(engine, "the").empty());  // empty again: no analysis

    // Slots and term ids freed above are reused cleanly.
    ASSERT_TRUE(engine.add_document(9, "silver silver"));
    const auto hits = search_ok(engine, "silver gold");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].id, 9u);
    EXPECT_EQ(hits[0].matched_terms, Terms{"silver"});
}

TEST(BM25Engine, TopKMinScoreAndTies) {
    BM25Engine engine(BM25Config{});
    // Five identical documents tie; ids come in ascending order.
    for (std::uint64_t id : {50u, 10u, 40u, 20u, 30u}) ASSERT_TRUE(engine.add_document(id, "gold rally"));
    ASSERT_TRUE(engine.add_document(60, "gold gold gold rally"));

    const auto all = search_ok(engine, "gold", 100, 0.0f);
    ASSERT_EQ(all.size(), 6u);
    std::vector<std::uint64_t> ids;
    for (const auto& hit : all) ids.push_back(hit.id);
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{60, 10, 20, 30, 40, 50}));

    const auto top3 = search_ok(engine, "gold", 3, 0.0f);
    ASSERT_EQ(top3.size(), 3u);
    EXPECT_EQ(top3[1].id, 10u);
    EXPECT_EQ(top3[2].id, 20u);

    EXPECT_TRUE(search_ok(engine, "gold", 0, 0.0f).empty());
    EXPECT_TRUE(search_ok(engine, "gold", 10, 1e9f).empty());
    EXPECT_TRUE(search_ok(engine, "gold", 10, std::numeric_limits<float>::quiet_NaN()).empty());
    // min_score is inclusive.
    EXPECT_EQ(search_ok(engine, "gold", 10, all[1].score).size(), 6u);
    EXPECT_EQ(search_ok(engine, "gold", 10, std::nextafter(all[1].score, 1.0f)).size(), 1u);
}

TEST(BM25Engine, ConfigurationReachesAnalysisAndFormula) {
    BM25Config config;
    config.k1 = 2.0f;
    config.b = 1.3f;  // outside the usual range: used as given
    config.use_stemming = false;
    config.case_sensitive = true;
    BM25Engine engine(config);
    ASSERT_TRUE(engine.add_document(1, "Prices prices Gold"));
    ASSERT_TRUE(engine.add_document(2, "prices"));
    EXPECT_EQ(engine.term_count(), 3u);
    const auto hits = search_ok(engine, "Prices");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].score, static_cast<float>(contribution(2, 1, 1, 3, 2.0, config)));
}

TEST(BM25Engine, MovedFromEngineIsEmptyWithTheSameConfiguration) {
    BM25Config config;
    config.use_stemming = false;
    BM25Engine engine(config);
    ASSERT_TRUE(engine.add_document(1, "prices"));
    BM25Engine moved(std::move(engine));
    EXPECT_EQ(moved.document_count(), 1u);
    EXPECT_EQ(engine.document_count(), 0u);  // NOLINT(bugprone-use-after-move)
    ASSERT_TRUE(engine.add_document(2, "prices"));
    EXPECT_EQ(search_ok(engine, "prices")[0].matched_terms, Terms{"prices"});
}

// Whether a query touches few slots or many, documents it does not touch are
// never hits, even with a negative minimum score.
TEST(BM25Engine, UntouchedDocumentsNeverMatch) {
    for (const std::size_t fillers : {1u, 200u}) {
        BM25Engine engine(BM25Config{});
        for (std::uint64_t id = 0; id < fillers; ++id)
            ASSERT_TRUE(engine.add_document(1000 + id, "copper zinc"));
        ASSERT_TRUE(engine.add_document(1, "gold rally"));
        ASSERT_TRUE(engine.add_document(2, "gold"));
        const auto hits = search_ok(engine, "gold", 1000, -1.0f);
        ASSERT_EQ(hits.size(), 2u) << fillers;
        EXPECT_EQ(hits[0].id, 2u);
        EXPECT_EQ(hits[1].id, 1u);
        // The scratch is clean for the next search.
        EXPECT_EQ(search_ok(engine, "rally", 1000, -1.0f).size(), 1u);
    }
}

// Searches share the engine's norm cache and scratch; concurrent ones (here
// right after a change, when the cache is stale: some rebuild it while
// others work their norms out, some list few slots, others scan them all)
// must see the same answers.
TEST(BM25Engine, ConcurrentSearchesAgree) {
    BM25Engine engine(BM25Config{});
    for (std::uint64_t id = 0; id < 400; ++id) {
        ASSERT_TRUE(engine.add_document(id, "gold silver " + std::string(id % 7 + 1, 'x') + " rally" +
                                                std::string(id % 3, 's') + (id % 40 ? "" : " platinum")));
    }
    const std::vector<std::string> queries = {"gold", "xx rally", "xxxx silver rallys", "xxxxxxx",
                                              "platinum"};
    std::vector<std::vector<BM25Result>> expected;
    for (const auto& query : queries) expected.push_back(search_ok(engine, query, 50));

    std::atomic<int> mismatches{0};
    for (int batch = 0; batch < 16; ++batch) {
        // A change and its undo: the same index, but a stale norm cache.
        ASSERT_TRUE(engine.update_document(5, "copper"));
        ASSERT_TRUE(engine.update_document(5, "gold silver xxxxxx rallyss"));
        std::latch start(4);  // all at once, while the cache is still stale
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                for (int round = 0; round < 50; ++round) {
                    const std::size_t q = static_cast<std::size_t>(t + round) % queries.size();
                    auto hits = engine.search(queries[q], 50, 0.0f);
                    if (!hits || hits->size() != expected[q].size()) {
                        ++mismatches;
                        continue;
                    }
                    for (std::size_t i = 0; i < hits->size(); ++i) {
                        if ((*hits)[i].id != expected[q][i].id || (*hits)[i].score != expected[q][i].score)
                            ++mismatches;
                    }
                }
            });
        }
        for (auto& thread : threads) thread.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
}

// Random adds, updates and removals against the literal model: every search
// must give the same ids, bit-identical scores and the same matched terms.
TEST(BM25Engine, MatchesTheLiteralModelUnderRandomChanges) {
    std::mt19937_64 random(1234);
    std::vector<std::string> words = {"gold",  "silver", "rally", "prices", "rose",  "fell",    "dollar",
                                      "yield", "vix",    "bias",  "bull",   "bears", "trading", "the",
                                      "and",   "sing",   "ands",  "a",      "GOLD",  "Rally"};
    // Rare words make queries that touch only a few slots.
    for (int i = 0; i < 60; ++i) words.push_back("rare" + std::to_string(i));
    const auto text = [&](std::size_t max_words) {
        std::string out;
        const std::size_t n = 1 + random() % max_words;
        for (std::size_t i = 0; i < n; ++i)
            out += words[random() % words.size()] + (random() % 3 ? " " : ", ");
        return out;
    };
    BM25Engine engine(BM25Config{});
    kez::test::ReferenceBM25 model(BM25Config{});
    for (int step = 0; step < 600; ++step) {
        const std::uint64_t id = random() % 60;
        switch (random() % 4) {
            case 0:
            case 1: {
                const std::string content = text(12);
                EXPECT_EQ(static_cast<bool>(engine.add_document(id, content)), model.add(id, content));
                break;
            }
            case 2: EXPECT_EQ(static_cast<bool>(engine.remove_document(id)), model.remove(id)); break;
            case 3: {
                const std::string content = text(6);
                const bool accepted = !kez::hybrid::analyze(content, BM25Config{}).empty();
                if (accepted) {
                    model.remove(id);
                    model.add(id, content);
                }
                EXPECT_EQ(static_cast<bool>(engine.update_document(id, content)), accepted);
                break;
            }
        }
        ASSERT_EQ(engine.document_count(), model.document_count());
        EXPECT_EQ(engine.average_document_length(), static_cast<float>(model.average()));
        EXPECT_EQ(engine.term_count(), model.term_count());

        const std::string query = text(4);
        auto hits = engine.search(query, 1000, 0.0f);
        if (engine.document_count() == 0) {
            ASSERT_TRUE(hits);
            EXPECT_TRUE(hits->empty());
            continue;
        }
        if (kez::hybrid::analyze(query, BM25Config{}).empty()) {
            EXPECT_FALSE(hits);
            continue;
        }
        ASSERT_TRUE(hits);
        const auto expected = model.score(query);
        ASSERT_EQ(hits->size(), expected.size()) << query;
        for (const auto& hit : *hits) {
            const auto& want = expected.at(hit.id);
            EXPECT_EQ(hit.score, want.score) << query;
            EXPECT_EQ(hit.matched_terms, want.matched_terms) << query;
        }
    }
}

// Changes and runs of searches taking turns, against the literal model, hit
// by hit in the model's order (score, then id) and cut at top_k. A search
// right after a change works out the length norms of its own postings; the
// searches after it rebuild the norm cache once they have done enough of
// that, and later ones read it. Each way, listing the few slots touched or
// scanning them all, must give the model's bits. Removals free slots that
// later additions take again.
TEST(BM25Engine, SearchesBetweenChangesMatchTheModel) {
    std::mt19937_64 random(77);
    const auto text = [&] {
        std::string out = random() % 8 ? "gold" : "silver";  // gold in most documents
        if (random() % 3 == 0) out += " silver";
        if (random() % 4 == 0) out += " rally prices";
        for (std::size_t i = random() % 6; i > 0; --i) out += " rare" + std::to_string(random() % 150);
        return out;
    };
    // One common term (a rebuild, or many postings worked out), a middling
    // one (a scan), rare ones (a list), and mixes with repeats.
    const std::vector<std::string> queries = {"gold",         "silver",
                                              "rally",        "rare7",
                                              "rare7 rare90", "rare12 rare12 rally",
                                              "gold rare3",   "silver rare40 zinc"};
    BM25Engine engine(BM25Config{});
    kez::test::ReferenceBM25 model(BM25Config{});
    std::vector<std::uint64_t> present;
    std::uint64_t next_id = 0;
    for (; next_id < 250; ++next_id) {
        const std::string content = text();
        ASSERT_TRUE(engine.add_document(next_id, content));
        ASSERT_TRUE(model.add(next_id, content));
        present.push_back(next_id);
    }
    for (int step = 0; step < 400; ++step) {
        const std::size_t pick = random() % present.size();
        switch (random() % 3) {
            case 0: {
                const std::string content = text();
                ASSERT_TRUE(engine.add_document(next_id, content));
                ASSERT_TRUE(model.add(next_id, content));
                present.push_back(next_id++);
                break;
            }
            case 1:
                ASSERT_TRUE(engine.remove_document(present[pick]));
                ASSERT_TRUE(model.remove(present[pick]));
                present[pick] = present.back();
                present.pop_back();
                break;
            case 2: {
                const std::string content = text();
                ASSERT_TRUE(engine.update_document(present[pick], content));
                model.remove(present[pick]);
                ASSERT_TRUE(model.add(present[pick], content));
                break;
            }
        }
        for (std::size_t search = random() % 5; search > 0; --search) {
            const std::string& query = queries[random() % queries.size()];
            const std::uint64_t top_k = std::vector<std::uint64_t>{1, 10, 1000}[random() % 3];
            std::vector<kez::test::ReferenceHit> expected;
            for (const auto& [id, hit] : model.score(query)) expected.push_back(hit);
            std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
                return a.score != b.score ? a.score > b.score : a.id < b.id;
            });
            if (expected.size() > top_k) expected.resize(top_k);

            const auto hits = search_ok(engine, query, top_k);
            ASSERT_EQ(hits.size(), expected.size()) << query << " at step " << step;
            for (std::size_t i = 0; i < hits.size(); ++i) {
                EXPECT_EQ(hits[i].id, expected[i].id) << query << " at step " << step;
                EXPECT_EQ(std::bit_cast<std::uint32_t>(hits[i].score),
                          std::bit_cast<std::uint32_t>(expected[i].score))
                    << query << " at step " << step;
                EXPECT_EQ(hits[i].matched_terms, expected[i].matched_terms) << query << " at step " << step;
            }
        }
    }
}
