// A BM25 search that runs out of memory part-way lets the std::bad_alloc out,
// and must leave nothing behind in the score scratch that the engine reuses:
// the next search answers exactly as an engine that never failed.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fault_injecting_allocator.hpp"
#include "kez/bm25_engine.hpp"

namespace {

using kez::hybrid::BM25Config;
using kez::hybrid::BM25Engine;
using kez::hybrid::BM25Result;

constexpr std::uint64_t DOCUMENTS = 320;

// "gold" in every document, "silver" and "rally" in some, each rareN in
// eight; lengths vary, so the length norms differ from slot to slot.
std::string text_of(std::uint64_t i) {
    std::string text = "gold";
    if (i % 3 == 0) text += " silver";
    if (i % 5 == 0) text += " silver rally";
    text += " rare" + std::to_string(i % 40);
    for (std::uint64_t j = 0; j < i % 7; ++j) text += " prices";
    return text;
}

BM25Engine make_engine() {
    BM25Engine engine(BM25Config{});
    for (std::uint64_t id = 0; id < DOCUMENTS; ++id) EXPECT_TRUE(engine.add_document(id * 3, text_of(id)));
    return engine;
}

struct Probe {
    const char* query;
    std::uint64_t top_k;
};

// Few postings, so the search lists the slots it touches; many, so it scans
// all of them, with the norm cache rebuilt first or (fewer than half the
// slots' postings) worked out per posting right after a change. The small
// top_k makes the best-hits heap evict.
const Probe PROBES[] = {
    {"rare3 rare17 rare3", 5},
    {"rare3 rare17 rare3", 1000},
    {"silver gold rally", 5},
    {"rally rare5", 7},
};

// The state the failing search finds the engine in.
enum class Before { NothingYet, ACurrentCache, AChange };
const char* name_of(Before before) {
    switch (before) {
        case Before::NothingYet: return "first search";
        case Before::ACurrentCache: return "current norm cache";
        case Before::AChange: return "right after a change";
    }
    return "";
}

void prepare(BM25Engine& engine, Before before) {
    if (before == Before::NothingYet) return;
    for (const Probe& probe : PROBES) EXPECT_TRUE(engine.search(probe.query, probe.top_k, 0.0f));
    // The same text again: the same documents, but the norm cache is stale.
    if (before == Before::AChange) {
        EXPECT_TRUE(engine.update_document(15, text_of(5)));
    }
}

void expect_same(const std::vector<BM25Result>& got, const std::vector<BM25Result>& want,
                 const std::string& context) {
    ASSERT_EQ(got.size(), want.size()) << context;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].id, want[i].id) << context << ", hit " << i;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i].score), std::bit_cast<std::uint32_t>(want[i].score))
            << context << ", hit " << i;
        EXPECT_EQ(got[i].matched_terms, want[i].matched_terms) << context << ", hit " << i;
    }
}

std::vector<BM25Result> answer(const BM25Engine& engine, const Probe& probe) {
    auto hits = engine.search(probe.query, probe.top_k, 0.0f);
    EXPECT_TRUE(hits) << hits.error().message;
    return hits ? *hits : std::vector<BM25Result>{};
}

// For k = 0, 1, ... until the search no longer fails: a new engine in the
// given state, the search with its k-th allocation failing, then every probe
// compared with an engine that never failed.
TEST(BM25AllocationFailure, FailedSearchesLeaveLaterSearchesExact) {
    if (!KEZ_FAULT_INJECTION) GTEST_SKIP() << "sanitizers keep their own allocator";
    const BM25Engine clean = make_engine();
    std::vector<std::vector<BM25Result>> expected;
    for (const Probe& probe : PROBES) expected.push_back(answer(clean, probe));
    ASSERT_EQ(expected[1].size(), 16u);  // two rare terms of eight documents each

    for (const Before before : {Before::NothingYet, Before::ACurrentCache, Before::AChange}) {
        for (const Probe& failing : PROBES) {
            const std::string context = std::string("'") + failing.query + "' top " +
                                        std::to_string(failing.top_k) + ", " + name_of(before);
            long failures = 0;
            for (long k = 0;; ++k) {
                BM25Engine engine = make_engine();
                prepare(engine, before);
                std::optional<kez::Result<std::vector<BM25Result>>> hits;
                const bool threw = kez::test::throws_bad_alloc_at(
                    k, [&] { hits.emplace(engine.search(failing.query, failing.top_k, 0.0f)); });
                const std::string at = context + ", allocation " + std::to_string(k) + " failing";
                if (!threw) {
                    ASSERT_TRUE(*hits) << at;
                    expect_same(**hits, answer(clean, failing), at);
                    break;
                }
                ++failures;
                for (std::size_t p = 0; p < std::size(PROBES); ++p) {
                    expect_same(answer(engine, PROBES[p]), expected[p],
                                at + ", then '" + PROBES[p].query + "'");
                }
            }
            // The search allocates for its query analysis, its scratch, the
            // best hits and the results: every one of them was made to fail.
            EXPECT_GT(failures, 5) << context;
        }
    }
}

}  // namespace
