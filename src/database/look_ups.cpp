// The database's look-ups. Each answers as an empty database would while the
// database is not ready, and otherwise reads under the shared lock.

#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "database/database_state.hpp"
#include "kez/hnsw_index.hpp"
#include "kez/metadata_store.hpp"
#include "kez/vector_database.hpp"

namespace kez {

// Takes the shared lock through lock_shared, which checks readiness before and after locking, so a
// closed state or another process's copy returns `empty` without waiting. `read` runs only while
// the lock is held and its result is returned, so it must copy out what it needs.
template <class Answer, class Read>
Answer VectorDatabase::look_up(Answer empty, std::optional<Error>* closed, Read read) const {
    DatabaseState* const current = state();
    auto locked = lock_shared(current);
    if (!locked) {
        // A database never opened has no state, and no reason to give.
        if (closed != nullptr && current != nullptr) *closed = std::move(locked).error();
        return empty;
    }
    // The lock is released when `locked` goes out of scope, after `read` has built the answer.
    return read(**locked);
}

std::optional<Vector> VectorDatabase::get_vector(std::uint64_t id, std::optional<Error>* closed) const {
    // An unknown id and a closed database both give nothing; only `closed` tells them apart.
    return look_up(std::optional<Vector>{}, closed,
                   [&](const DatabaseState& db) { return db.index->get_vector(id); });
}

std::optional<Metadata> VectorDatabase::get_metadata(std::uint64_t id, std::optional<Error>* closed) const {
    return look_up(std::optional<Metadata>{}, closed,
                   [&](const DatabaseState& db) { return db.metadata_store->get(id); });
}

std::vector<Metadata> VectorDatabase::find_by_date(std::string_view date,
                                                   std::optional<Error>* closed) const {
    return look_up(std::vector<Metadata>{}, closed,
                   [&](const DatabaseState& db) { return db.metadata_store->find_by_date(date); });
}

std::vector<Metadata> VectorDatabase::find_by_type(DocumentType type, std::optional<Error>* closed) const {
    return look_up(std::vector<Metadata>{}, closed,
                   [&](const DatabaseState& db) { return db.metadata_store->find_by_type(type); });
}

std::vector<Metadata> VectorDatabase::find_by_asset(std::string_view asset,
                                                    std::optional<Error>* closed) const {
    return look_up(std::vector<Metadata>{}, closed,
                   [&](const DatabaseState& db) { return db.metadata_store->find_by_asset(asset); });
}

std::vector<std::string> VectorDatabase::all_dates(std::optional<Error>* closed) const {
    return look_up(std::vector<std::string>{}, closed, [](const DatabaseState& db) {
        // A set drops duplicate dates and sorts them, so the result is unique and in byte order;
        // records without a date are skipped.
        std::set<std::string> dates;
        db.metadata_store->for_each([&dates](const Metadata& record) {
            if (!record.date.empty()) dates.insert(record.date);
        });
        return std::vector<std::string>(dates.begin(), dates.end());
    });
}

std::uint64_t VectorDatabase::size(std::optional<Error>* closed) const {
    return look_up(std::uint64_t{0}, closed, [&](const DatabaseState& db) { return db.index->size(); });
}

std::uint64_t VectorDatabase::count_by_type(DocumentType type, std::optional<Error>* closed) const {
    // Counts by building every matching record, so it costs as much as find_by_type; a closed
    // database counts 0.
    return find_by_type(type, closed).size();
}

IndexStats VectorDatabase::stats(std::optional<Error>* closed) const {
    // The empty answer is built before the lock is tried, on every call, even when the database is
    // open.
    return look_up(stats_before_looking(), closed,
                   [&](const DatabaseState& db) { return db.index->stats(); });
}

}  // namespace kez
