// The database's look-ups. Each answers as an empty database would while the
// database is not ready, and otherwise reads under the shared lock.

#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>

#include "database/database_state.hpp"
#include "kez/hnsw_index.hpp"
#include "kez/metadata_store.hpp"
#include "kez/vector_database.hpp"

namespace kez {

namespace {

// What a look-up answers once it has tried to lock `current` (its lock
// held): `empty` when the state is not ready, with the reason in `closed`
// when asked for and the state was open once.
template <class Answer, class Read>
Answer answer_of(Result<SharedState>& locked, const DatabaseState* current, Answer& empty,
                 std::optional<Error>* closed, Read& read) {
    if (!locked) {
        // A database never opened has no state, and no reason to give.
        if (closed != nullptr && current != nullptr) *closed = std::move(locked).error();
        return std::move(empty);
    }
    return read(**locked);
}

}  // namespace

template <class Answer, class Read>
Answer VectorDatabase::look_up(Answer empty, std::optional<Error>* closed, Read read) const {
    DatabaseState* const current = state();
    auto locked = lock_shared(current);
    return answer_of(locked, current, empty, closed, read);
}

template <class Answer, class Read>
Answer VectorDatabase::look_up(Answer empty, std::optional<Error>* closed, Read read,
                               LockWaitPlace place) const {
    DatabaseState* const current = state();
    auto locked = try_lock_shared(current);
    if (!locked || locked->lock.owns_lock()) return answer_of(locked, current, empty, closed, read);
    // A busy lock: the caller gives up what it holds while this waits for the
    // lock of the same state. Once held, the state is checked again, so one
    // closed meanwhile answers `empty`, made on the caller's side.
    struct Waiting {
        DatabaseState* state;
        Answer& empty;
        std::optional<Error>* closed;
        Read& read;
        std::optional<Answer> answer;
    } waiting{current, empty, closed, read, std::nullopt};
    const auto wait = [](void* work) {
        auto& w = *static_cast<Waiting*>(work);
        auto held = lock_shared(w.state);
        w.answer.emplace(answer_of(held, w.state, w.empty, w.closed, w.read));
    };
    place.run(place.context, wait, &waiting);
    return std::move(*waiting.answer);
}

namespace {

auto vector_of(std::uint64_t id) {
    return [id](const DatabaseState& db) { return db.index->get_vector(id); };
}

auto metadata_of(std::uint64_t id) {
    return [id](const DatabaseState& db) { return db.metadata_store->get(id); };
}

constexpr auto vector_count = [](const DatabaseState& db) { return db.index->size(); };

constexpr auto index_stats = [](const DatabaseState& db) { return db.index->stats(); };

// Only a database that is not ready needs the empty answer; it says what the
// settings say.
IndexStats empty_stats(const VectorDatabase& database) {
    IndexStats empty;
    if (!database.is_ready()) {
        empty.dimension = database.config().dimension;
        empty.metric = database.config().metric;
        empty.index_type = "HNSW";
    }
    return empty;
}

}  // namespace

std::optional<Vector> VectorDatabase::get_vector(std::uint64_t id, std::optional<Error>* closed) const {
    return look_up(std::optional<Vector>{}, closed, vector_of(id));
}

std::optional<Vector> VectorDatabase::get_vector(std::uint64_t id, std::optional<Error>* closed,
                                                 LockWaitPlace place) const {
    return look_up(std::optional<Vector>{}, closed, vector_of(id), place);
}

std::optional<Metadata> VectorDatabase::get_metadata(std::uint64_t id, std::optional<Error>* closed) const {
    return look_up(std::optional<Metadata>{}, closed, metadata_of(id));
}

std::optional<Metadata> VectorDatabase::get_metadata(std::uint64_t id, std::optional<Error>* closed,
                                                     LockWaitPlace place) const {
    return look_up(std::optional<Metadata>{}, closed, metadata_of(id), place);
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
        std::set<std::string> dates;
        db.metadata_store->for_each([&dates](const Metadata& record) {
            if (!record.date.empty()) dates.insert(record.date);
        });
        return std::vector<std::string>(dates.begin(), dates.end());
    });
}

std::uint64_t VectorDatabase::size(std::optional<Error>* closed) const {
    return look_up(std::uint64_t{0}, closed, vector_count);
}

std::uint64_t VectorDatabase::size(std::optional<Error>* closed, LockWaitPlace place) const {
    return look_up(std::uint64_t{0}, closed, vector_count, place);
}

std::uint64_t VectorDatabase::count_by_type(DocumentType type, std::optional<Error>* closed) const {
    return find_by_type(type, closed).size();
}

IndexStats VectorDatabase::stats(std::optional<Error>* closed) const {
    return look_up(empty_stats(*this), closed, index_stats);
}

IndexStats VectorDatabase::stats(std::optional<Error>* closed, LockWaitPlace place) const {
    return look_up(empty_stats(*this), closed, index_stats, place);
}

}  // namespace kez
