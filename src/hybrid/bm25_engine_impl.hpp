#pragma once

// The engine's state. Documents live in dense slots so that search can keep
// one flat score accumulator indexed by slot; terms are small integers so
// that a document's term list is a sorted array and a posting is 8 bytes.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kez/bm25_engine.hpp"

namespace kez::hybrid {

using Slot = std::uint32_t;
using TermId = std::uint32_t;

struct Posting {
    Slot slot = 0;
    std::uint32_t frequency = 0;  // occurrences of the term in the document
};

struct TermFrequency {
    TermId term = 0;
    std::uint32_t frequency = 0;
};

struct IndexedTerm {
    std::string text;               // empty while the id is free
    std::vector<Posting> postings;  // its size is the document frequency
};

struct SlotDocument {
    std::string content;               // the text exactly as added
    std::uint64_t length = 0;          // analysed terms, duplicates counted
    std::vector<TermFrequency> terms;  // distinct terms, ascending term id
};

// Per-search working memory, sized to the slot count and left all-zero
// between searches.
struct SearchScratch {
    std::vector<float> scores;
    std::vector<std::uint8_t> touched_flags;
    std::vector<Slot> touched;  // kept only for queries that touch few slots
};

// The length normalisation of one slot, the one expression both the cache and
// the searches that go without it use, so that either gives the same bits.
inline double length_norm(double one_minus_b, float length_times_b, double avg_doc_length) {
    return one_minus_b + static_cast<double>(length_times_b) / avg_doc_length;
}

// Where a search takes its length norms from: the per-slot cache while it is
// current, otherwise each posting's norm is worked out from length_times_b.
struct LengthNorms {
    const double* cached = nullptr;  // by slot; null when the cache is stale
    const float* length_times_b = nullptr;
    double one_minus_b = 0.0;
    double avg_doc_length = 0.0;
};

struct BM25Engine::Impl {
    explicit Impl(const BM25Config& configuration) : config(configuration) {}

    Result<void> add(std::uint64_t id, const std::string& content);
    Result<void> remove(std::uint64_t id);
    Result<void> update(std::uint64_t id, const std::string& content);
    Result<std::vector<BM25Result>> search(std::string_view query, std::uint64_t top_k,
                                           float min_score) const;

    std::uint64_t document_count() const { return slot_of_id.size(); }
    std::uint64_t term_count() const { return term_ids.size(); }

    const BM25Config config;

    std::unordered_map<std::uint64_t, Slot> slot_of_id;
    // By slot; a free slot holds no terms.
    std::vector<SlotDocument> documents;
    std::vector<std::uint64_t> slot_ids;
    // (float)length * b per slot: the part of the length normalisation that
    // does not change when the average length does.
    std::vector<float> length_times_b;
    std::vector<Slot> free_slots;

    std::unordered_map<std::string, TermId> term_ids;
    std::vector<IndexedTerm> terms;  // by term id
    std::vector<TermId> free_term_ids;

    std::uint64_t total_terms = 0;
    double avg_doc_length = 0.0;

    // Bumped by every change; the norm cache is valid while its version
    // matches.
    std::uint64_t version = 1;

    // norm = (1 - b) + length_times_b / avg_doc_length per slot. Every change
    // moves the average, so a search right after one works out the norms of
    // its own postings rather than rebuild all of them; the cache comes back
    // once the searches since the change have done enough such work to pay
    // for it. Searches may run concurrently: the mutex guards the rebuild,
    // the count of postings scored without the cache is shared.
    mutable std::vector<double> norms;
    mutable std::atomic<std::uint64_t> norms_version{0};
    mutable std::atomic<std::uint64_t> postings_without_norms{0};
    mutable std::mutex norms_mutex;
    // The norms for a search that scores `postings` postings: the cache,
    // rebuilt first where that has become the cheaper way, or none.
    LengthNorms length_norms(std::uint64_t postings) const;

    // One reusable scratch; a search that finds it busy (another thread is
    // searching) brings its own.
    mutable std::mutex scratch_mutex;
    mutable SearchScratch scratch;

private:
    void insert(std::uint64_t id, const std::string& content, const std::vector<std::string>& analysed);
    void erase(Slot slot);
    TermId intern(const std::string& term);
    void update_average();
};

// Adds the BM25 contribution of one query term to the score of every document
// in its posting list, rounding each running score to float32, exactly as
//   s = (k1 + 1) * tf / fma(k1, norm, tf) * idf,
// each posting's norm read from the cache or worked out, as `norms` says.
// Marks each document touched; `list_touched` also lists it (before its
// score changes), for queries that touch too few slots to be worth a scan of
// all of them. Lives in a file built with FMA so that the fused multiply-add
// is one instruction.
struct TermScoring {
    double k1 = 0.0;
    double k1_plus_one = 0.0;
    double idf = 0.0;
};
void accumulate_term_scores(const TermScoring& scoring, const LengthNorms& norms,
                            const std::vector<Posting>& postings, SearchScratch& scratch, bool list_touched);

}  // namespace kez::hybrid
