#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_set>

#include "core/saturating.hpp"
#include "database/database_state.hpp"
#include "kez/hnsw_index.hpp"
#include "kez/metadata_store.hpp"
#include "kez/vector_database.hpp"

namespace kez {
namespace {

// The filtered search asks for twice k accepted hits: the index over-fetches
// and the predicate rejects some of them.
constexpr std::uint64_t FILTERED_FETCH = 2;

bool uses_index_filters(const QueryOptions& options) {
    return options.type_filter.has_value() || options.date_filter.has_value() ||
           options.asset_filter.has_value();
}

}  // namespace

Result<std::vector<QueryResult>> VectorDatabase::query_vector(VectorView query, const QueryOptions& options) {
    DatabaseState* const current = state();
    if (auto ready = check_ready(current); !ready) return std::move(ready).error();
    if (query.size != current->dimension) return Error::dimension_mismatch("Query dimension mismatch");
    if (query.data == nullptr) return Error::invalid_argument("Query data is null");
    // A query that changes the search width runs alone, so that its search
    // uses the width it set.
    if (options.ef_search != 0) {
        auto locked = lock_exclusive(current);
        if (!locked) return std::move(locked).error();
        DatabaseState& db = **locked;
        if (options.ef_search != db.ef_search) {
            db.ef_search = options.ef_search;
            db.index_dirty = true;  // the width is saved with the index
        }
        db.index->set_ef_search(options.ef_search);
        return db.run_query(query, options);
    }
    auto locked = lock_shared(current);
    if (!locked) return std::move(locked).error();
    return (*locked)->run_query(query, options);
}

std::vector<QueryResult> DatabaseState::run_query(VectorView query, const QueryOptions& options) {
    // Asking for more hits than there are live vectors gives the same hits as
    // asking for all of them; capping keeps every count the index derives
    // from k (its beam, its over-fetch) bounded.
    const std::uint64_t live = index->size();
    std::vector<SearchResult> hits;
    if (uses_index_filters(options)) {
        const std::uint64_t wanted = std::min(saturating_mul(options.k, FILTERED_FETCH), live);
        if (wanted != 0) {
            hits = index->search_filtered(
                query, wanted, [this, &options](std::uint64_t id) { return accepts(id, options); });
        }
    } else {
        const std::uint64_t wanted = std::min(options.k, live);
        if (wanted != 0) hits = index->search(query, wanted);
    }
    return apply_filters(hits, options);
}

bool DatabaseState::accepts(std::uint64_t id, const QueryOptions& options) const {
    const Metadata* record = metadata_store->find(id);
    if (record == nullptr) return false;
    if (options.type_filter && record->type != *options.type_filter) return false;
    if (options.date_filter && record->date != *options.date_filter) return false;
    if (options.asset_filter && record->asset != *options.asset_filter) return false;
    return true;
}

std::vector<QueryResult> DatabaseState::apply_filters(const std::vector<SearchResult>& hits,
                                                      const QueryOptions& options) const {
    std::vector<QueryResult> results;
    results.reserve(hits.size());
    std::unordered_set<std::string> seen_dates;
    for (const SearchResult& hit : hits) {
        QueryResult result;
        result.id = hit.id;
        result.distance = hit.distance;
        result.score = 1.0f - hit.distance;
        if (!options.include_metadata) {
            results.push_back(std::move(result));
            continue;
        }
        const Metadata* record = metadata_store->find(hit.id);
        if (record == nullptr) {
            // No record, so no rule can judge the hit: it stays.
            results.push_back(std::move(result));
            continue;
        }
        // Byte-wise three-way comparison: calendar order for year-month-day.
        if (options.date_from && record->date < *options.date_from) continue;
        if (options.date_to && record->date > *options.date_to) continue;
        if (options.bias_filter && record->bias != *options.bias_filter) continue;
        // Hits come nearest first, so the nearest hit of each date is kept.
        if (options.deduplicate_by_date && !seen_dates.insert(record->date).second) continue;
        result.metadata = *record;
        results.push_back(std::move(result));
    }
    return results;
}

}  // namespace kez
