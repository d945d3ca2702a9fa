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

template <class Answer, class Read>
Answer VectorDatabase::look_up(Answer empty, Read read) const {
    auto locked = lock_shared(state());
    if (!locked) return empty;
    return read(**locked);
}

std::optional<Vector> VectorDatabase::get_vector(std::uint64_t id) const {
    return look_up(std::optional<Vector>{},
                   [&](const DatabaseState& db) { return db.index->get_vector(id); });
}

std::optional<Metadata> VectorDatabase::get_metadata(std::uint64_t id) const {
    return look_up(std::optional<Metadata>{},
                   [&](const DatabaseState& db) { return db.metadata_store->get(id); });
}

std::vector<Metadata> VectorDatabase::find_by_date(std::string_view date) const {
    return look_up(std::vector<Metadata>{},
                   [&](const DatabaseState& db) { return db.metadata_store->find_by_date(date); });
}

std::vector<Metadata> VectorDatabase::find_by_type(DocumentType type) const {
    return look_up(std::vector<Metadata>{},
                   [&](const DatabaseState& db) { return db.metadata_store->find_by_type(type); });
}

std::vector<Metadata> VectorDatabase::find_by_asset(std::string_view asset) const {
    return look_up(std::vector<Metadata>{},
                   [&](const DatabaseState& db) { return db.metadata_store->find_by_asset(asset); });
}

std::vector<std::string> VectorDatabase::all_dates() const {
    return look_up(std::vector<std::string>{}, [](const DatabaseState& db) {
        std::set<std::string> dates;
        db.metadata_store->for_each([&dates](const Metadata& record) {
            if (!record.date.empty()) dates.insert(record.date);
        });
        return std::vector<std::string>(dates.begin(), dates.end());
    });
}

std::uint64_t VectorDatabase::size() const {
    return look_up(std::uint64_t{0}, [&](const DatabaseState& db) { return db.index->size(); });
}

std::uint64_t VectorDatabase::count_by_type(DocumentType type) const { return find_by_type(type).size(); }

IndexStats VectorDatabase::stats() const {
    IndexStats empty;
    if (!is_ready()) {  // only a database that is not ready needs the empty answer
        empty.dimension = config_.dimension;
        empty.metric = config_.metric;
        empty.index_type = "HNSW";
    }
    return look_up(std::move(empty), [&](const DatabaseState& db) { return db.index->stats(); });
}

}  // namespace kez
