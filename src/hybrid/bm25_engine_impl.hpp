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

    // norm = (1 - b) + length_times_b / avg_doc_length per slot, computed
    // at the first search after a change and shared by the searches that
    // follow (they may run concurrently: the mutex guards the rebuild).
    mutable std::vector<double> norms;
    mutable std::atomic<std::uint64_t> norms_version{0};
    mutable std::mutex norms_mutex;
    const std::vector<double>& current_norms() const;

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
//   s = (k1 + 1) * tf / fma(k1, norm, tf) * idf.
// Marks each document touched; `list_touched` also lists it, for queries
// that touch too few slots to be worth a scan of all of them. Lives in a
// file built with FMA so that the fused multiply-add is one instruction.
struct TermScoring {
    double k1 = 0.0;
    double k1_plus_one = 0.0;
    double idf = 0.0;
};
void accumulate_term_scores(const TermScoring& scoring, const std::vector<Posting>& postings,
                            const double* norms, SearchScratch& scratch, bool list_touched);

}  // namespace kez::hybrid
