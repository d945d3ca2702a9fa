/*
 * Each public call is forwarded to the Impl, where add, remove and update check their input and
 * then go through insert and erase. Documents sit in slots and terms in integer ids, and both are
 * recycled through free lists. Insert and erase keep the postings, the per-slot vectors and the
 * length totals in step. After every change, update_average recomputes the average length, bumps
 * the version and restarts the count that decides when the norm cache is rebuilt.
 */
#include "kez/bm25_engine.hpp"

#include <algorithm>
#include <utility>

#include "hybrid/bm25_engine_impl.hpp"
#include "kez/text_analysis.hpp"

namespace kez::hybrid {

// ---- handle ---------------------------------------------------------------

BM25Engine::BM25Engine(const BM25Config& config) : impl_(std::make_unique<Impl>(config)) {}
BM25Engine::~BM25Engine() = default;

// Both arguments of exchange are built before it runs, while other.impl_ still holds the old Impl,
// so the moved-from engine keeps the same config over an empty index instead of a null pointer.
BM25Engine::BM25Engine(BM25Engine&& other)
    : impl_(std::exchange(other.impl_, std::make_unique<Impl>(other.impl_->config))) {}

BM25Engine& BM25Engine::operator=(BM25Engine&& other) {
    if (this != &other) impl_ = std::exchange(other.impl_, std::make_unique<Impl>(other.impl_->config));
    return *this;
}

Result<void> BM25Engine::add_document(std::uint64_t id, const std::string& content) {
    return impl_->add(id, content);
}
Result<void> BM25Engine::remove_document(std::uint64_t id) { return impl_->remove(id); }
Result<void> BM25Engine::update_document(std::uint64_t id, const std::string& content) {
    return impl_->update(id, content);
}
Result<std::vector<BM25Result>> BM25Engine::search(const std::string& query, std::uint64_t top_k,
                                                   float min_score) const {
    return impl_->search(query, top_k, min_score);
}
std::uint64_t BM25Engine::document_count() const { return impl_->document_count(); }
std::uint64_t BM25Engine::term_count() const { return impl_->term_count(); }
float BM25Engine::average_document_length() const { return static_cast<float>(impl_->avg_doc_length); }

// ---- modification ---------------------------------------------------------

namespace {

Error already_exists() { return Error::invalid_input("Document already exists"); }
Error no_valid_terms() { return Error::invalid_input("No valid terms in document"); }

}  // namespace

Result<void> BM25Engine::Impl::add(std::uint64_t id, const std::string& content) {
    // A duplicate id is refused before any analysis work is done.
    if (slot_of_id.contains(id)) return already_exists();
    const std::vector<std::string> analysed = analyze(content, config);
    // A text with no analysed terms never becomes a document, so every stored length is at least
    // one.
    if (analysed.empty()) return no_valid_terms();
    insert(id, content, analysed);
    return {};
}

Result<void> BM25Engine::Impl::remove(std::uint64_t id) {
    const auto found = slot_of_id.find(id);
    if (found == slot_of_id.end()) {
        return Error::not_found("Document not found: " + std::to_string(id));
    }
    // The slot is copied out before erasing the map entry invalidates the iterator.
    const Slot slot = found->second;
    slot_of_id.erase(found);
    erase(slot);
    return {};
}

Result<void> BM25Engine::Impl::update(std::uint64_t id, const std::string& content) {
    // Analyse first: a refused text must not cost the caller the old version.
    const std::vector<std::string> analysed = analyze(content, config);
    if (analysed.empty()) return no_valid_terms();
    // An id that is not present is simply inserted, as add would insert it.
    if (const auto found = slot_of_id.find(id); found != slot_of_id.end()) {
        const Slot slot = found->second;
        slot_of_id.erase(found);
        erase(slot);
    }
    insert(id, content, analysed);
    return {};
}

TermId BM25Engine::Impl::intern(const std::string& term) {
    // try_emplace with a placeholder does a single hash lookup; the real id is written into the
    // entry once it has been chosen.
    const auto [entry, inserted] = term_ids.try_emplace(term, 0);
    if (!inserted) return entry->second;
    TermId id;
    // Freed ids are reused before the table grows, so term ids stay dense and can index terms
    // directly.
    if (free_term_ids.empty()) {
        id = static_cast<TermId>(terms.size());
        terms.emplace_back();
    } else {
        id = free_term_ids.back();
        free_term_ids.pop_back();
    }
    terms[id].text = term;
    entry->second = id;
    return id;
}

void BM25Engine::Impl::insert(std::uint64_t id, const std::string& content,
                              const std::vector<std::string>& analysed) {
    std::vector<TermId> ids;
    ids.reserve(analysed.size());
    for (const std::string& term : analysed) ids.push_back(intern(term));
    // Sorting groups equal ids, so the run counting below yields frequencies in ascending id
    // order; for example, ids 3,1,3 become 1,3,3, giving (1,1) and (3,2).
    std::sort(ids.begin(), ids.end());

    Slot slot;
    // A new slot extends documents, slot_ids and length_times_b together, so all three keep the
    // same size.
    if (free_slots.empty()) {
        slot = static_cast<Slot>(documents.size());
        documents.emplace_back();
        slot_ids.push_back(0);
        length_times_b.push_back(0.0f);
    } else {
        slot = free_slots.back();
        free_slots.pop_back();
    }
    SlotDocument& document = documents[slot];
    slot_ids[slot] = id;
    document.content = content;
    document.length = analysed.size();
    document.terms.clear();
    for (std::size_t i = 0; i < ids.size();) {
        std::size_t end = i + 1;
        while (end < ids.size() && ids[end] == ids[i]) ++end;
        const auto frequency = static_cast<std::uint32_t>(end - i);
        document.terms.push_back({ids[i], frequency});
        // One posting per distinct term means a posting list names each slot at most once, which
        // the four-wide scoring relies on.
        terms[ids[i]].postings.push_back({slot, frequency});
        i = end;
    }
    length_times_b[slot] = static_cast<float>(document.length) * config.b;
    slot_of_id.emplace(id, slot);
    total_terms += document.length;
    update_average();
}

void BM25Engine::Impl::erase(Slot slot) {
    SlotDocument& document = documents[slot];
    for (const TermFrequency& entry : document.terms) {
        IndexedTerm& term = terms[entry.term];
        // Only this document's own lists are touched; order within a list is
        // kept so postings stay roughly in slot order for the accumulator.
        const auto posting = std::find_if(term.postings.begin(), term.postings.end(),
                                          [slot](const Posting& p) { return p.slot == slot; });
        // The posting is always present, because document.terms lists exactly the terms that
        // received this slot at insert.
        term.postings.erase(posting);
        // A term left with no documents leaves the dictionary, so term_count drops, and its id is
        // queued for reuse.
        if (term.postings.empty()) {
            term_ids.erase(term.text);
            term.text.clear();
            term.postings.shrink_to_fit();
            free_term_ids.push_back(entry.term);
        }
    }
    total_terms -= document.length;
    // A freed slot appears in no posting list, so its leftover slot_ids and length_times_b entries
    // are never scored.
    document = SlotDocument{};
    free_slots.push_back(slot);
    update_average();
}

void BM25Engine::Impl::update_average() {
    const auto count = static_cast<std::uint64_t>(slot_of_id.size());
    // With no documents the average is zero rather than a division by zero.
    avg_doc_length = count == 0 ? 0.0 : static_cast<double>(total_terms) / static_cast<double>(count);
    ++version;
    // The new version starts its own tally of postings scored without the cache.
    postings_without_norms.store(0, std::memory_order_relaxed);
}

}  // namespace kez::hybrid
