// The look-ups that take a place to wait in (the Python module's, where the
// interpreter lock is let go): a free lock, or a database that is not ready,
// answers on the caller's side without the place; a busy lock is waited for
// in the place, once, on the state the look-up found.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "database_fixture.hpp"
#include "kez/vector_database.hpp"

using namespace kez;
using namespace kez::testing;

namespace {

constexpr const char* OPENED_AGAIN = "Database was opened again by another handle";
constexpr std::uint32_t DIM = 8;
constexpr int VECTORS = 500;

// Counts the waits handed to it and runs each at once, after `meanwhile`.
struct CountingPlace {
    int runs = 0;
    std::function<void()> meanwhile;

    VectorDatabase::LockWaitPlace place() { return {&run, this}; }

    static void run(void* context, void (*wait)(void* waiting), void* waiting) {
        auto& self = *static_cast<CountingPlace*>(context);
        ++self.runs;
        if (self.meanwhile) self.meanwhile();
        wait(waiting);
    }
};

// A look-up of each form, its answer as text: `place` null for the plain form.
using LookUp = std::function<std::string(const VectorDatabase&, std::optional<Error>*,
                                         const VectorDatabase::LockWaitPlace*)>;

std::string text_of(const std::optional<Vector>& vector) {
    return vector ? "vector starting " + std::to_string(vector->data[0]) : "no vector";
}

std::string text_of(const std::optional<Metadata>& record) {
    return record ? "record " + std::to_string(record->id) + " of " + record->date : "no record";
}

std::string text_of(const IndexStats& stats) {
    return std::to_string(stats.total_vectors) + " vectors of " + std::to_string(stats.dimension) + ", " +
           stats.index_type;
}

const std::vector<std::pair<std::string, LookUp>>& look_ups() {
    static const std::vector<std::pair<std::string, LookUp>> table = {
        {"get_vector",
         [](const VectorDatabase& db, std::optional<Error>* closed,
            const VectorDatabase::LockWaitPlace* place) {
             return text_of(place ? db.get_vector(7, closed, *place) : db.get_vector(7, closed));
         }},
        {"get_metadata",
         [](const VectorDatabase& db, std::optional<Error>* closed,
            const VectorDatabase::LockWaitPlace* place) {
             return text_of(place ? db.get_metadata(7, closed, *place) : db.get_metadata(7, closed));
         }},
        {"size",
         [](const VectorDatabase& db, std::optional<Error>* closed,
            const VectorDatabase::LockWaitPlace* place) {
             return std::to_string(place ? db.size(closed, *place) : db.size(closed));
         }},
        {"stats",
         [](const VectorDatabase& db, std::optional<Error>* closed,
            const VectorDatabase::LockWaitPlace* place) {
             return text_of(place ? db.stats(closed, *place) : db.stats(closed));
         }},
    };
    return table;
}

VectorDatabase filled_database(const DatabaseConfig& config) {
    VectorDatabase db = ready_database(config);
    for (int i = 1; i <= VECTORS; ++i) {
        add_or_fail(db, vector_of(DIM, static_cast<float>(i), 0.5f),
                    record_of(DocumentType::Journal, "2024-03-01"));
    }
    return db;
}

// Runs `look` on `db` with `place` until it hands the place a wait, while
// another thread adds and synchronises over and over (each sync holds the
// lock exclusively); false when that never happened in 30 seconds.
bool look_while_busy(VectorDatabase& db, CountingPlace& place, const std::function<void()>& look) {
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop) {
            (void)db.add_vector(vector_of(DIM, 1.0f).view(), Metadata{});
            (void)db.sync();
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (place.runs == 0 && std::chrono::steady_clock::now() < deadline) look();
    stop = true;
    writer.join();
    return place.runs != 0;
}

}  // namespace

TEST(DatabaseLookUpWaitPlace, AnswersWithoutThePlaceWhenTheLockIsFreeOrTheDatabaseIsNotReady) {
    TempDir dir;
    const DatabaseConfig config = small_config(dir / "db", DIM);
    VectorDatabase never_opened(config);
    VectorDatabase closed_one = filled_database(config);
    VectorDatabase open_one(config);
    ASSERT_TRUE(open_one.init());  // closes `closed_one`

    for (const auto& [name, look] : look_ups()) {
        for (const VectorDatabase* db : {&never_opened, &closed_one, &open_one}) {
            CountingPlace counting;
            const VectorDatabase::LockWaitPlace place = counting.place();
            std::optional<Error> plain_reason;
            std::optional<Error> reason;
            EXPECT_EQ(look(*db, &reason, &place), look(*db, &plain_reason, nullptr)) << name;
            EXPECT_EQ(reason.has_value(), plain_reason.has_value()) << name;
            if (reason) {
                EXPECT_EQ(reason->message, OPENED_AGAIN) << name;
            }
            EXPECT_EQ(counting.runs, 0) << name;
        }
    }
    CountingPlace counting;
    EXPECT_EQ(open_one.size(nullptr, counting.place()), static_cast<std::uint64_t>(VECTORS));
    EXPECT_EQ(text_of(never_opened.stats(nullptr, counting.place())), "0 vectors of 8, HNSW");
}

TEST(DatabaseLookUpWaitPlace, ABusyLockIsWaitedForInThePlaceAndAnswersAsThePlainLookUp) {
    TempDir dir;
    VectorDatabase db = filled_database(small_config(dir / "db", DIM));
    for (const auto& [name, look] : look_ups()) {
        CountingPlace counting;
        const VectorDatabase::LockWaitPlace place = counting.place();
        std::string answer;
        std::optional<Error> reason;
        ASSERT_TRUE(look_while_busy(db, counting, [&] { answer = look(db, &reason, &place); })) << name;
        EXPECT_EQ(counting.runs, 1) << name;  // the wait that answered
        EXPECT_FALSE(reason) << name;
        if (name == "size") {
            EXPECT_GE(std::stoull(answer), static_cast<std::uint64_t>(VECTORS));
        } else if (name != "stats") {  // the vectors added meanwhile change only the counts
            EXPECT_EQ(answer, look(db, nullptr, nullptr)) << name;
        }
    }
}

TEST(DatabaseLookUpWaitPlace, AStateClosedWhileTheLookUpWaitsAnswersEmptyWithTheReason) {
    // The empty answers. That of stats is made when the call begins, and the
    // database was open then: it says nothing of the settings, as the plain
    // form's does in the same case.
    const std::map<std::string, std::string> EMPTY = {{"get_vector", "no vector"},
                                                      {"get_metadata", "no record"},
                                                      {"size", "0"},
                                                      {"stats", "0 vectors of 0, "}};
    TempDir dir;
    const DatabaseConfig config = small_config(dir / "db", DIM);
    for (const auto& [name, look] : look_ups()) {
        VectorDatabase db = filled_database(config);
        VectorDatabase again(config);
        CountingPlace counting;
        // Opened again from the waiting thread, before it takes the lock: the
        // earlier state is closed by the time the wait takes it.
        counting.meanwhile = [&] { ASSERT_TRUE(again.init()); };
        const VectorDatabase::LockWaitPlace place = counting.place();
        std::string answer;
        std::optional<Error> reason;
        ASSERT_TRUE(look_while_busy(db, counting, [&] { answer = look(db, &reason, &place); })) << name;
        ASSERT_TRUE(reason) << name;
        EXPECT_EQ(reason->message, OPENED_AGAIN) << name;
        EXPECT_EQ(answer, EMPTY.at(name)) << name;
    }
}
