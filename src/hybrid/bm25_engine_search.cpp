#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "hybrid/bm25_engine_impl.hpp"
#include "kez/text_analysis.hpp"

namespace kez::hybrid {
namespace {

struct Candidate {
    Slot slot = 0;
    std::uint64_t id = 0;
    float score = 0.0f;
};

// Highest score first; equal scores by ascending id, so that the cut at top_k
// and the order of ties do not depend on insertion history.
bool ranks_before(const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.id < b.id;
}

// The best `limit` candidates seen so far, worst on top of a heap.
class TopK {
public:
    TopK(std::uint64_t limit, const std::uint64_t* slot_ids) : limit_(limit), slot_ids_(slot_ids) {}

    // Most candidates lose on the score alone, without a look at their id.
    void offer(Slot slot, float score) {
        if (score >= floor_ && limit_ != 0) admit(slot, score);
    }

    // No candidate scoring below this can get in.
    float floor() const { return floor_; }

    std::vector<Candidate> sorted() && {
        std::sort_heap(heap_.begin(), heap_.end(), ranks_before);
        return std::move(heap_);
    }

private:
    // Rare once the heap is full; kept out of line so the scan stays tight.
    [[gnu::noinline]] void admit(Slot slot, float score) {
        const Candidate candidate{slot, slot_ids_[slot], score};
        if (heap_.size() == limit_) {
            if (!ranks_before(candidate, heap_.front())) return;
            std::pop_heap(heap_.begin(), heap_.end(), ranks_before);
            heap_.back() = candidate;
        } else {
            heap_.push_back(candidate);
        }
        std::push_heap(heap_.begin(), heap_.end(), ranks_before);
        if (heap_.size() == limit_) floor_ = heap_.front().score;
    }

    std::uint64_t limit_;
    const std::uint64_t* slot_ids_;
    std::vector<Candidate> heap_;
    float floor_ = -std::numeric_limits<float>::infinity();
};

// Offers every touched slot whose score reaches min_score, four scores at a
// time: once the heap is full, almost every block fails one comparison with
// the current floor and costs no branch per slot.
void scan_all_slots(const SearchScratch& work, std::size_t slot_count, float min_score, TopK& best) {
    if (std::isnan(min_score)) return;  // keeps nothing
    const float* const scores = work.scores.data();
    const std::uint8_t* const touched = work.touched_flags.data();
    std::size_t slot = 0;
    for (; slot + 4 <= slot_count; slot += 4) {
        const __m128 threshold = _mm_set1_ps(std::max(min_score, best.floor()));
        int mask = _mm_movemask_ps(_mm_cmpge_ps(_mm_loadu_ps(scores + slot), threshold));
        while (mask != 0) {
            const std::size_t lane = static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
            mask &= mask - 1;
            const std::size_t s = slot + lane;
            if (touched[s]) best.offer(static_cast<Slot>(s), scores[s]);
        }
    }
    for (; slot < slot_count; ++slot) {
        if (scores[slot] >= min_score && touched[slot]) best.offer(static_cast<Slot>(slot), scores[slot]);
    }
}

// Puts the scratch back to all-zero when the search is done with it, however
// it ends: a search that an allocation failure cuts short must not leave its
// scores to the next one.
class ScratchCleanup {
public:
    ScratchCleanup(SearchScratch& work, bool listed) : work_(work), listed_(listed) {}
    ScratchCleanup(const ScratchCleanup&) = delete;
    ScratchCleanup& operator=(const ScratchCleanup&) = delete;
    ~ScratchCleanup() {
        if (listed_) {
            for (const Slot slot : work_.touched) {
                work_.scores[slot] = 0.0f;
                work_.touched_flags[slot] = 0;
            }
            work_.touched.clear();
        } else {
            std::memset(work_.scores.data(), 0, work_.scores.size() * sizeof(float));
            std::memset(work_.touched_flags.data(), 0, work_.touched_flags.size());
        }
    }

private:
    SearchScratch& work_;
    bool listed_;
};

bool has_term(const SlotDocument& document, TermId term) {
    const auto found = std::lower_bound(document.terms.begin(), document.terms.end(), term,
                                        [](const TermFrequency& entry, TermId t) { return entry.term < t; });
    return found != document.terms.end() && found->term == term;
}

double inverse_document_frequency(std::uint64_t documents, std::uint64_t document_frequency) {
    const double rest = static_cast<double>(documents - document_frequency) + 0.5;
    return std::log(rest / (static_cast<double>(document_frequency) + 0.5) + 1.0);
}

}  // namespace

Result<std::vector<BM25Result>> BM25Engine::Impl::search(std::string_view query, std::uint64_t top_k,
                                                         float min_score) const {
    const std::uint64_t document_total = slot_of_id.size();
    if (document_total == 0) return std::vector<BM25Result>{};
    const std::vector<std::string> analysed = analyze(query, config);
    if (analysed.empty()) return Error::invalid_argument("No valid terms in query");

    // Every occurrence of a query term counts, so duplicates stay.
    std::vector<std::optional<TermId>> query_terms;
    query_terms.reserve(analysed.size());
    std::uint64_t postings_total = 0;
    for (const std::string& term : analysed) {
        const auto found = term_ids.find(term);
        if (found == term_ids.end()) {
            query_terms.emplace_back();
        } else {
            query_terms.emplace_back(found->second);
            postings_total += terms[found->second].postings.size();
        }
    }
    if (postings_total == 0) return std::vector<BM25Result>{};
    const std::size_t slot_count = documents.size();
    // A query that touches a good share of the slots scans them all instead
    // of listing the ones it touched.
    const bool list_touched = postings_total < slot_count / 8;

    std::vector<Candidate> kept;
    {
        std::unique_lock<std::mutex> own_scratch(scratch_mutex, std::try_to_lock);
        SearchScratch local_scratch;
        SearchScratch& work = own_scratch ? scratch : local_scratch;
        work.scores.resize(slot_count, 0.0f);
        work.touched_flags.resize(slot_count, 0);
        if (list_touched) work.touched.reserve(postings_total);
        const ScratchCleanup cleanup(work, list_touched);

        const LengthNorms norm_source = length_norms(postings_total);
        TermScoring scoring;
        scoring.k1 = static_cast<double>(config.k1);
        scoring.k1_plus_one = static_cast<double>(config.k1) + 1.0;
        for (const std::optional<TermId>& term : query_terms) {
            if (!term) continue;
            const std::vector<Posting>& postings = terms[*term].postings;
            scoring.idf = inverse_document_frequency(document_total, postings.size());
            accumulate_term_scores(scoring, norm_source, postings, work, list_touched);
        }

        // A NaN on either side of the comparison keeps nothing.
        TopK best(top_k, slot_ids.data());
        if (list_touched) {
            for (const Slot slot : work.touched) {
                if (work.scores[slot] >= min_score) best.offer(slot, work.scores[slot]);
            }
        } else {
            scan_all_slots(work, slot_count, min_score, best);
        }
        kept = std::move(best).sorted();
    }

    // Matched terms only for the hits that are returned.
    std::vector<BM25Result> results(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const SlotDocument& document = documents[kept[i].slot];
        results[i].id = kept[i].id;
        results[i].score = kept[i].score;
        for (std::size_t q = 0; q < query_terms.size(); ++q) {
            if (query_terms[q] && has_term(document, *query_terms[q])) {
                results[i].matched_terms.push_back(analysed[q]);
            }
        }
    }
    return results;
}

}  // namespace kez::hybrid
