// The database's look-ups. Each answers as an empty database would while the
// database is not ready, and otherwise reads under the shared lock.

#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "kez/hnsw_index.hpp"
#include "kez/metadata_store.hpp"
#include "kez/vector_database.hpp"

namespace kez {
namespace {

template <class Answer, class Read>
Answer look_up(bool ready, std::shared_mutex& mutex, Answer empty, Read read) {
    if (!ready) return empty;
    std::shared_lock lock(mutex);
    return read();
}

}  // namespace

std::optional<Vector> VectorDatabase::get_vector(std::uint64_t id) const {
    return look_up(initialized_, mutex_, std::optional<Vector>{}, [&] { return index_->get_vector(id); });
}

std::optional<Metadata> VectorDatabase::get_metadata(std::uint64_t id) const {
    return look_up(initialized_, mutex_, std::optional<Metadata>{}, [&] { return metadata_store_->get(id); });
}

std::vector<Metadata> VectorDatabase::find_by_date(std::string_view date) const {
    return look_up(initialized_, mutex_, std::vector<Metadata>{},
                   [&] { return metadata_store_->find_by_date(date); });
}

std::vector<Metadata> VectorDatabase::find_by_type(DocumentType type) const {
    return look_up(initialized_, mutex_, std::vector<Metadata>{},
                   [&] { return metadata_store_->find_by_type(type); });
}

std::vector<Metadata> VectorDatabase::find_by_asset(std::string_view asset) const {
    return look_up(initialized_, mutex_, std::vector<Metadata>{},
                   [&] { return metadata_store_->find_by_asset(asset); });
}

std::vector<std::string> VectorDatabase::all_dates() const {
    return look_up(initialized_, mutex_, std::vector<std::string>{}, [&] {
        std::set<std::string> dates;
        metadata_store_->for_each([&dates](const Metadata& record) {
            if (!record.date.empty()) dates.insert(record.date);
        });
        return std::vector<std::string>(dates.begin(), dates.end());
    });
}

std::uint64_t VectorDatabase::size() const {
    return look_up(initialized_, mutex_, std::uint64_t{0}, [&] { return index_->size(); });
}

std::uint64_t VectorDatabase::count_by_type(DocumentType type) const { return find_by_type(type).size(); }

IndexStats VectorDatabase::stats() const {
    IndexStats empty;
    if (!initialized_) {  // only a database that is not ready needs the empty answer
        empty.dimension = config_.dimension;
        empty.metric = config_.metric;
        empty.index_type = "HNSW";
    }
    return look_up(initialized_, mutex_, std::move(empty), [&] { return index_->stats(); });
}

}  // namespace kez
