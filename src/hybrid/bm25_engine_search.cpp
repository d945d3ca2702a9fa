#include <algorithm>
#include <cmath>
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
    if (analysed.empty()) return Error{ErrorCode::InvalidArgument, "No valid terms in query"};

    // Every occurrence of a query term counts, so duplicates stay.
    std::vector<std::optional<TermId>> query_terms;
    query_terms.reserve(analysed.size());
    for (const std::string& term : analysed) {
        const auto found = term_ids.find(term);
        query_terms.push_back(found == term_ids.end() ? std::nullopt : std::optional<TermId>(found->second));
    }

    std::unique_lock<std::mutex> own_scratch(scratch_mutex, std::try_to_lock);
    SearchScratch local_scratch;
    SearchScratch& work = own_scratch ? scratch : local_scratch;
    work.scores.resize(documents.size(), 0.0f);
    work.touched_flags.resize(documents.size(), 0);
    work.touched.clear();

    TermScoring scoring;
    scoring.k1 = static_cast<double>(config.k1);
    scoring.k1_plus_one = static_cast<double>(config.k1) + 1.0;
    scoring.one_minus_b = 1.0 - static_cast<double>(config.b);
    scoring.avg_doc_length = avg_doc_length;
    for (const std::optional<TermId>& term : query_terms) {
        if (!term) continue;
        const std::vector<Posting>& postings = terms[*term].postings;
        scoring.idf = inverse_document_frequency(document_total, postings.size());
        accumulate_term_scores(scoring, postings, length_times_b.data(), work);
    }

    std::vector<Candidate> candidates;
    candidates.reserve(work.touched.size());
    for (const Slot slot : work.touched) {
        const float score = work.scores[slot];
        // A NaN on either side keeps nothing.
        if (score >= min_score) candidates.push_back({slot, documents[slot].id, score});
        work.scores[slot] = 0.0f;
        work.touched_flags[slot] = 0;
    }
    work.touched.clear();

    const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(top_k, candidates.size()));
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(kept),
                      candidates.end(), ranks_before);

    // Matched terms only for the hits that are returned.
    std::vector<BM25Result> results(kept);
    for (std::size_t i = 0; i < kept; ++i) {
        const SlotDocument& document = documents[candidates[i].slot];
        results[i].id = candidates[i].id;
        results[i].score = candidates[i].score;
        for (std::size_t q = 0; q < query_terms.size(); ++q) {
            if (query_terms[q] && has_term(document, *query_terms[q])) {
                results[i].matched_terms.push_back(analysed[q]);
            }
        }
    }
    return results;
}

}  // namespace kez::hybrid
