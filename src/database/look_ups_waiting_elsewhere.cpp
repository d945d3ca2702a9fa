// The look-ups that wait for a busy lock in a place the caller names (see
// VectorDatabase::LockWaitPlace). They live apart from the plain look-ups
// (look_ups.cpp) so that those compile exactly as they did before these
// existed: sharing a file with them changes how the compiler lays them out.

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "database/database_state.hpp"
#include "kez/hnsw_index.hpp"
#include "kez/metadata_store.hpp"
#include "kez/vector_database.hpp"

namespace kez {
namespace {

// Passes on why a state could not be locked, for a state that was open once
// (a database never opened has no state, and no reason to give).
void pass_on_reason(Result<SharedState>& locked, const DatabaseState* state, std::optional<Error>* closed) {
    if (closed != nullptr && state != nullptr) *closed = std::move(locked).error();
}

}  // namespace

template <class Answer, class Read>
Answer VectorDatabase::look_up(Answer empty, std::optional<Error>* closed, Read read,
                               LockWaitPlace place) const {
    DatabaseState* const current = state();
    auto locked = try_lock_shared(current);
    if (!locked) {
        pass_on_reason(locked, current, closed);
        return empty;
    }
    if (locked->lock.owns_lock()) return read(**locked);
    // A busy lock: the caller gives up what it holds while this waits for the
    // lock of the same state and reads, over `empty`. Once held, the state is
    // checked again: one closed meanwhile leaves the empty answer, made on
    // the caller's side.
    struct Waiting {
        DatabaseState* state;
        std::optional<Error>* closed;
        Read& read;
        Answer& answer;
    } waiting{current, closed, read, empty};
    const auto wait = [](void* work) {
        auto& w = *static_cast<Waiting*>(work);
        auto held = lock_shared(w.state);
        if (!held) return pass_on_reason(held, w.state, w.closed);
        w.answer = w.read(**held);
    };
    place.run(place.context, wait, &waiting);
    return empty;  // the answer now
}

std::optional<Vector> VectorDatabase::get_vector(std::uint64_t id, std::optional<Error>* closed,
                                                 LockWaitPlace place) const {
    return look_up(
        std::optional<Vector>{}, closed, [id](const DatabaseState& db) { return db.index->get_vector(id); },
        place);
}

std::optional<Metadata> VectorDatabase::get_metadata(std::uint64_t id, std::optional<Error>* closed,
                                                     LockWaitPlace place) const {
    return look_up(
        std::optional<Metadata>{}, closed,
        [id](const DatabaseState& db) { return db.metadata_store->get(id); }, place);
}

std::uint64_t VectorDatabase::size(std::optional<Error>* closed, LockWaitPlace place) const {
    return look_up(std::uint64_t{0}, closed, [](const DatabaseState& db) { return db.index->size(); }, place);
}

IndexStats VectorDatabase::stats(std::optional<Error>* closed, LockWaitPlace place) const {
    // The empty answer is made here, on the caller's side, as for the others.
    return look_up(
        stats_before_looking(), closed, [](const DatabaseState& db) { return db.index->stats(); }, place);
}

}  // namespace kez
