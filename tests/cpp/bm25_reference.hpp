/*
 * Both `add` and `remove` keep `documents_` and `total_terms_` in step, so `average` is their
 * ratio. `score` works per query term, in query order: it counts df by scanning every document,
 * computes idf once, then adds each containing document's share to that document's hit. Each share
 * is rounded into a float running total, so a query term given twice adds twice. No order of calls
 * is needed beyond adding before scoring.
 */
#pragma once

// A literal BM25 engine for tests: hash maps and the score formula written
// out step by step, with no slots, no term ids and no scratch. The engine
// under test must give bit-identical scores and the same hits.

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "kez/text_analysis.hpp"

namespace kez::test {

// `score` is rounded to float after each term is added; `matched_terms` follows query order and
// repeats a term as often as the query does.
struct ReferenceHit {
    std::uint64_t id = 0;
    float score = 0.0f;
    std::vector<std::string> matched_terms;
};

class ReferenceBM25 {
public:
    explicit ReferenceBM25(hybrid::BM25Config config) : config_(config) {}

    // A duplicate id, or content that analyzes to no terms, returns false with nothing changed.
    // `length` counts analyzed terms with repeats, so "gold gold silver" gives length 3 with gold
    // at 2.
    bool add(std::uint64_t id, const std::string& content) {
        if (documents_.contains(id)) return false;
        auto terms = hybrid::analyze(content, config_);
        if (terms.empty()) return false;
        Document& document = documents_[id];
        document.length = terms.size();
        for (const auto& term : terms) ++document.frequencies[term];
        total_terms_ += document.length;
        return true;
    }

    // Unknown ids return false; otherwise the document's length leaves the running total before
    // the document is erased.
    bool remove(std::uint64_t id) {
        const auto found = documents_.find(id);
        if (found == documents_.end()) return false;
        total_terms_ -= found->second.length;
        documents_.erase(found);
        return true;
    }

    std::size_t document_count() const { return documents_.size(); }

    double average() const {
        return documents_.empty()
                   ? 0.0
                   : static_cast<double>(total_terms_) / static_cast<double>(documents_.size());
    }

    // Distinct terms across all documents, rebuilt on each call by using the map as a set.
    std::size_t term_count() const {
        std::map<std::string, int> all;
        for (const auto& [id, document] : documents_)
            for (const auto& [term, tf] : document.frequencies) all[term] = 1;
        return all.size();
    }

    // Every hit, unsorted, keyed by id.
    std::map<std::uint64_t, ReferenceHit> score(const std::string& query) const {
        std::map<std::uint64_t, ReferenceHit> hits;
        const std::uint64_t n = documents_.size();
        const double avg = average();
        for (const auto& term : hybrid::analyze(query, config_)) {
            std::uint64_t df = 0;
            for (const auto& [id, document] : documents_) df += document.frequencies.contains(term) ? 1 : 0;
            // A term found in no document is skipped, so it creates no hit entry.
            if (df == 0) continue;
            // df never exceeds n, so n - df cannot wrap. The ratio is positive and the +1 keeps
            // the log positive, even for a term found in every document.
            const double idf =
                std::log((static_cast<double>(n - df) + 0.5) / (static_cast<double>(df) + 0.5) + 1.0);
            for (const auto& [id, document] : documents_) {
                const auto tf_entry = document.frequencies.find(term);
                if (tf_entry == document.frequencies.end()) continue;
                // length * b is rounded to float before widening, and an engine matching this
                // model bit for bit must round at the same point.
                const float length_b = static_cast<float>(document.length) * config_.b;
                const double norm =
                    (1.0 - static_cast<double>(config_.b)) + static_cast<double>(length_b) / avg;
                const double tf = tf_entry->second;
                const double k1 = config_.k1;
                // fma forms k1 * norm + tf with one rounding. With k1 = 1.2, tf = 2, and a
                // document of average length (norm 1), this is 2.2 * 2 / 3.2 times idf.
                const double s = (k1 + 1.0) * tf / std::fma(k1, norm, tf) * idf;
                ReferenceHit& hit = hits[id];
                hit.id = id;
                // Rounding to float after every addition makes the result depend on the order in
                // which query terms are visited.
                hit.score = static_cast<float>(static_cast<double>(hit.score) + s);
                hit.matched_terms.push_back(term);
            }
        }
        return hits;
    }

private:
    struct Document {
        std::uint64_t length = 0;
        std::unordered_map<std::string, std::uint32_t> frequencies;
    };
    hybrid::BM25Config config_;
    std::unordered_map<std::uint64_t, Document> documents_;
    // Sum of every stored document's length, the numerator of `average`.
    std::uint64_t total_terms_ = 0;
};

}  // namespace kez::test
