// A directory is open in at most one database of the process: opening it
// again synchronises and closes the earlier database, which then refuses to
// work instead of writing over what the new one writes.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "database_fixture.hpp"
#include "kez/vector_database.hpp"

namespace fs = std::filesystem;
using namespace kez;
using namespace kez::testing;

namespace {

constexpr const char* OPENED_AGAIN = "Database was opened again by another handle";

template <class Outcome>
void expect_opened_again(const Outcome& outcome, const char* operation) {
    ASSERT_FALSE(outcome) << operation;
    EXPECT_EQ(outcome.error().code, ErrorCode::InvalidArgument) << operation;
    EXPECT_EQ(outcome.error().message, OPENED_AGAIN) << operation;
}

}  // namespace

TEST(DatabaseSecondHandle, ReopeningClosesTheEarlierHandleAndSeesEverythingItHeld) {
    TempDir dir;
    const fs::path root = dir / "db";
    VectorDatabase first = ready_database(small_config(root));
    ASSERT_TRUE(first.sync());
    // Nothing of this is synchronised: the index lives only in memory, the
    // removal and the replaced record are not in "metadata.jsonl".
    EXPECT_EQ(add_or_fail(first, vector_of(4, 1.0f), record_of(DocumentType::Journal, "2024-01-01")), 1u);
    EXPECT_EQ(add_or_fail(first, vector_of(4, 2.0f), record_of(DocumentType::Chart, "2024-01-02")), 2u);
    EXPECT_EQ(add_or_fail(first, vector_of(4, 3.0f), record_of(DocumentType::Chart, "2024-01-03")), 3u);
    ASSERT_TRUE(first.remove(2));
    ASSERT_TRUE(first.update_metadata(3, record_of(DocumentType::Journal, "2024-02-02", "XAU")));

    VectorDatabase second = ready_database(small_config(root));
    EXPECT_FALSE(first.is_ready());
    EXPECT_EQ(second.size(), 2u);
    ASSERT_TRUE(second.get_vector(3));
    EXPECT_EQ(second.get_vector(3)->data[0], 3.0f);
    EXPECT_FALSE(second.get_vector(2));
    EXPECT_FALSE(second.get_metadata(2));
    ASSERT_TRUE(second.get_metadata(3));
    EXPECT_EQ(second.get_metadata(3)->asset, "XAU");
    // Ids go on above the earlier database's.
    EXPECT_EQ(add_or_fail(second, vector_of(4, 4.0f)), 4u);

    // The closed database answers as one that is not ready, and says why.
    const Vector probe = vector_of(4, 1.0f);
    expect_opened_again(first.add_vector(probe.view(), {}), "add_vector");
    expect_opened_again(first.add_vector(vector_of(7, 1.0f).view(), {}), "add_vector, wrong length");
    expect_opened_again(first.remove(1), "remove");
    expect_opened_again(first.update_metadata(1, {}), "update_metadata");
    expect_opened_again(first.query_vector(probe.view(), {}), "query_vector");
    QueryOptions wide;
    wide.ef_search = 99;
    expect_opened_again(first.query_vector(probe.view(), wide), "query_vector with ef_search");
    expect_opened_again(first.sync(), "sync");
    expect_opened_again(first.compact(), "compact");
    expect_opened_again(first.export_training_data(dir / "out.jsonl"), "export_training_data");
    EXPECT_FALSE(fs::exists(dir / "out.jsonl"));
    EXPECT_EQ(first.size(), 0u);
    EXPECT_FALSE(first.get_vector(1));
    EXPECT_FALSE(first.get_metadata(1));
    EXPECT_TRUE(first.find_by_date("2024-01-01").empty());
    EXPECT_TRUE(first.find_by_type(DocumentType::Journal).empty());
    EXPECT_TRUE(first.find_by_asset("XAU").empty());
    EXPECT_TRUE(first.all_dates().empty());
    EXPECT_EQ(first.count_by_type(DocumentType::Journal), 0u);
    EXPECT_EQ(first.remove_by_date("2024-01-01"), 0u);
    EXPECT_EQ(first.stats().total_vectors, 0u);
    first.optimize();

    // Destroying it writes nothing: what the second database wrote stays.
    ASSERT_TRUE(second.sync());
    const auto before = directory_snapshot(root);
    { VectorDatabase gone = std::move(first); }
    EXPECT_EQ(directory_snapshot(root), before);
    EXPECT_EQ(second.size(), 3u);
}

TEST(DatabaseSecondHandle, TheSameDirectoryHoweverThePathReachesIt) {
    TempDir dir;
    const fs::path root = dir / "db";
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(root, dir / "link");
    const std::vector<fs::path> spellings = {dir / "link", dir / "elsewhere" / ".." / "db", root / ".",
                                             fs::path(root.string() + "/"),
                                             fs::relative(root, fs::current_path())};
    VectorDatabase earlier = ready_database(small_config(root));
    std::uint64_t expected_size = 0;
    for (const fs::path& spelling : spellings) {
        add_or_fail(earlier, vector_of(4, static_cast<float>(expected_size)));
        ++expected_size;
        auto reopened = open_database(spelling);
        ASSERT_TRUE(reopened) << spelling << ": " << reopened.error().message;
        EXPECT_FALSE(earlier.is_ready()) << spelling;
        EXPECT_EQ(reopened->size(), expected_size) << spelling;
        earlier = std::move(reopened).value();
    }
    // Another directory is another database: both stay open.
    VectorDatabase other = ready_database(small_config(dir / "other"));
    EXPECT_TRUE(earlier.is_ready());
    EXPECT_TRUE(other.is_ready());
}

TEST(DatabaseSecondHandle, AFailedSyncOfTheEarlierHandleFailsTheOpenAndLeavesItAsItWas) {
    TempDir dir;
    const fs::path root = dir / "db";
    VectorDatabase earlier = ready_database(small_config(root));
    add_or_fail(earlier, vector_of(4, 1.0f), record_of(DocumentType::Journal, "2024-03-01"));
    // A directory where the index file belongs: saving the index fails.
    fs::create_directories(root / "index.hnsw" / "blocker");

    VectorDatabase second(small_config(root));
    auto refused = second.init();
    ASSERT_FALSE(refused);
    auto direct = earlier.sync();
    ASSERT_FALSE(direct);
    EXPECT_EQ(refused.error().code, direct.error().code);
    EXPECT_EQ(refused.error().message, direct.error().message);
    EXPECT_FALSE(second.is_ready());
    EXPECT_TRUE(earlier.is_ready());
    EXPECT_EQ(earlier.size(), 1u);
    EXPECT_EQ(add_or_fail(earlier, vector_of(4, 2.0f)), 2u);

    // Once the index can be saved, the next open takes everything over.
    fs::remove_all(root / "index.hnsw");
    ASSERT_TRUE(second.init());
    EXPECT_FALSE(earlier.is_ready());
    EXPECT_EQ(second.size(), 2u);
    EXPECT_EQ(second.find_by_date("2024-03-01").size(), 1u);
}

// An opening that fails once the earlier handle is synchronised (files it
// cannot read, an index of another dimension) leaves that handle open, usable
// and holding the directory, with its index in memory the one that counts.
TEST(DatabaseSecondHandle, AnOpenThatFailsLaterLeavesTheEarlierHandleOpenAndUsable) {
    struct Case {
        const char* name;
        std::uint32_t dimension;  // of the database that opens the directory again
        bool damage_index;
        ErrorCode code;
    };
    const Case cases[] = {
        {"another dimension", 8, false, ErrorCode::DimensionMismatch},
        {"damaged index file", 4, true, ErrorCode::InvalidFormat},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path root = dir / "db";
        VectorDatabase earlier = ready_database(small_config(root, 4));
        add_or_fail(earlier, vector_of(4, 1.0f), record_of(DocumentType::Journal, "2024-04-01"));
        ASSERT_TRUE(earlier.sync());
        add_or_fail(earlier, vector_of(4, 2.0f), record_of(DocumentType::Journal, "2024-04-02"));
        if (c.damage_index) {
            // Written behind the database's back after its last save; the
            // sync of the reopen sees nothing new to save and keeps it.
            ASSERT_TRUE(earlier.sync());
            write_text(root / "index.hnsw", "not an index");
        }

        VectorDatabase second(small_config(root, c.dimension));
        auto refused = second.init();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, c.code) << refused.error().message;
        EXPECT_FALSE(second.is_ready());
        EXPECT_TRUE(earlier.is_ready());
        EXPECT_FALSE(earlier.closed_reason());
        EXPECT_EQ(earlier.size(), 2u);
        EXPECT_EQ(add_or_fail(earlier, vector_of(4, 3.0f)), 3u);
        ASSERT_TRUE(earlier.get_vector(2));
        EXPECT_EQ(earlier.get_vector(2)->data[0], 2.0f);
        // Still the directory's open handle: another opening closes it.
        VectorDatabase third = ready_database(small_config(root, 4));
        EXPECT_FALSE(earlier.is_ready());
        EXPECT_EQ(third.size(), 3u);
        EXPECT_EQ(third.find_by_date("2024-04-02").size(), 1u);
    }
}

TEST(DatabaseSecondHandle, AClosedHandleCanOpenTheDirectoryAgain) {
    TempDir dir;
    const fs::path root = dir / "db";
    VectorDatabase first = ready_database(small_config(root));
    add_or_fail(first, vector_of(4, 1.0f));
    VectorDatabase second = ready_database(small_config(root));
    add_or_fail(second, vector_of(4, 2.0f));
    ASSERT_TRUE(first.init());
    EXPECT_FALSE(second.is_ready());
    EXPECT_EQ(first.size(), 2u);
    EXPECT_EQ(add_or_fail(first, vector_of(4, 3.0f)), 3u);
}

// The earlier handle is busy on other threads while the directory is opened
// again: each of its operations either finishes before the close (and what it
// added reaches the new handle) or fails because of it; nothing else happens.
TEST(DatabaseSecondHandle, ConcurrentOperationsOnTheEarlierHandleFinishOrFailCleanly) {
    TempDir dir;
    const fs::path root = dir / "db";
    VectorDatabase earlier = ready_database(small_config(root, 8));
    std::atomic<std::uint64_t> added{0};
    std::atomic<int> unexpected{0};
    std::atomic<bool> closed_seen{false};
    const auto expected_failure = [&](const Error& error) {
        if (error.message == OPENED_AGAIN) {
            closed_seen = true;
        } else {
            ++unexpected;
        }
    };
    std::vector<std::thread> workers;
    for (int w = 0; w < 2; ++w) {
        workers.emplace_back([&, w] {
            for (int i = 0; !closed_seen; ++i) {
                auto id = earlier.add_vector(vector_of(8, static_cast<float>(w * 100000 + i), 1.0f).view(),
                                             record_of(DocumentType::Journal, "2024-05-05"));
                if (id) {
                    ++added;
                } else {
                    expected_failure(id.error());
                }
            }
        });
    }
    for (int r = 0; r < 2; ++r) {
        workers.emplace_back([&, r] {
            QueryOptions options;
            options.k = 3;
            if (r == 1) options.ef_search = 40;
            while (!closed_seen) {
                auto hits = earlier.query_vector(vector_of(8, 5.0f, 1.0f).view(), options);
                if (!hits) expected_failure(hits.error());
                (void)earlier.size();
                (void)earlier.find_by_date("2024-05-05");
                (void)earlier.get_vector(1);
                (void)earlier.stats();
            }
        });
    }
    while (added < 50 && unexpected == 0) std::this_thread::yield();
    VectorDatabase second = ready_database(small_config(root, 8));
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_FALSE(earlier.is_ready());
    EXPECT_EQ(second.size(), added.load());
    EXPECT_EQ(second.find_by_date("2024-05-05").size(), added.load());
}

// Threads open the same directory over and over, each adding through its own
// handle: opening takes turns, and every vector that was added successfully
// is in the final database.
TEST(DatabaseSecondHandle, ConcurrentOpeningsOfOneDirectoryLoseNothing) {
    TempDir dir;
    const fs::path root = dir / "db";
    { VectorDatabase created = ready_database(small_config(root)); }
    std::atomic<std::uint64_t> added{0};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 15; ++round) {
                auto database = open_database(root);
                if (!database) {
                    ++unexpected;
                    continue;
                }
                for (int i = 0; i < 3; ++i) {
                    auto id = database->add_vector(
                        vector_of(4, static_cast<float>(t * 1000 + round * 10 + i)).view(), {});
                    if (id) {
                        ++added;
                    } else if (id.error().message != OPENED_AGAIN) {
                        ++unexpected;
                    }
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(unexpected.load(), 0);
    auto final_database = open_database(root);
    ASSERT_TRUE(final_database);
    EXPECT_EQ(final_database->size(), added.load());
    EXPECT_GT(added.load(), 0u);
}

// A handle closed by a reopen is opened again with init while other threads
// are still inside its calls: each call works on the state it began with
// (and keeps it alive), so it either finishes or fails because of the close,
// and nothing that was added is lost.
TEST(DatabaseSecondHandle, ConcurrentCallsWhileAClosedHandleIsOpenedAgain) {
    TempDir dir;
    const fs::path root = dir / "db";
    VectorDatabase busy = ready_database(small_config(root, 8));
    std::atomic<std::uint64_t> added{0};
    std::atomic<int> unexpected{0};
    std::atomic<bool> stop{false};
    const auto expected_failure = [&](const Error& error) {
        if (error.message != OPENED_AGAIN) ++unexpected;
    };
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&, w] {
            QueryOptions options;
            options.k = 3;
            if (w == 3) options.ef_search = 30 + w;
            for (int i = 0; !stop; ++i) {
                if (w < 2) {
                    auto id = busy.add_vector(vector_of(8, static_cast<float>(w * 100000 + i), 1.0f).view(),
                                              record_of(DocumentType::Journal, "2024-08-08"));
                    if (id) {
                        ++added;
                    } else {
                        expected_failure(id.error());
                    }
                } else {
                    auto hits = busy.query_vector(vector_of(8, 5.0f, 1.0f).view(), options);
                    if (!hits) expected_failure(hits.error());
                    (void)busy.size();
                    (void)busy.find_by_date("2024-08-08");
                    (void)busy.is_ready();
                    (void)busy.closed_reason();
                }
            }
        });
    }
    for (int round = 0; round < 25; ++round) {
        VectorDatabase other = ready_database(small_config(root, 8));
        ASSERT_TRUE(busy.init());
        EXPECT_FALSE(other.is_ready());
    }
    stop = true;
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(busy.size(), added.load());
    EXPECT_EQ(busy.find_by_date("2024-08-08").size(), added.load());
}

// A look-up that found the state closed (opened again by another handle)
// answers as an empty database would, and says why: the caller can tell that
// answer apart even when the handle has been opened again by the time it
// returns. Every look-up either gives the whole answer or gives the reason.
TEST(DatabaseSecondHandle, ConcurrentLookUpsNeverAnswerEmptyForAClosedStateWithoutSayingSo) {
    TempDir dir;
    const fs::path root = dir / "db";
    constexpr std::uint64_t RECORDS = 20;
    VectorDatabase busy = ready_database(small_config(root, 8));
    for (std::uint64_t i = 0; i < RECORDS; ++i) {
        ASSERT_TRUE(busy.add_vector(vector_of(8, static_cast<float>(i), 1.0f).view(),
                                    record_of(DocumentType::Chart, "2024-08-08", "XAUUSD")));
    }
    // Each look-up's answer, reduced to the number of records it saw.
    using LookUp = std::uint64_t (*)(const VectorDatabase&, std::optional<Error>*);
    const std::vector<std::pair<const char*, LookUp>> look_ups = {
        {"find_by_date",
         [](const VectorDatabase& db, std::optional<Error>* closed) -> std::uint64_t {
             return db.find_by_date("2024-08-08", closed).size();
         }},
        {"find_by_type",
         [](const VectorDatabase& db, std::optional<Error>* closed) -> std::uint64_t {
             return db.find_by_type(DocumentType::Chart, closed).size();
         }},
        {"find_by_asset",
         [](const VectorDatabase& db, std::optional<Error>* closed) -> std::uint64_t {
             return db.find_by_asset("XAUUSD", closed).size();
         }},
        {"count_by_type",
         [](const VectorDatabase& db, std::optional<Error>* closed) -> std::uint64_t {
             return db.count_by_type(DocumentType::Chart, closed);
         }},
        {"all_dates",
         [](const VectorDatabase& db, std::optional<Error>* closed) -> std::uint64_t {
             return db.all_dates(closed).size() == 1 ? RECORDS : 0;
         }},
        {"size", [](const VectorDatabase& db, std::optional<Error>* closed) { return db.size(closed); }},
        {"get_metadata",
         [](const VectorDatabase& db, std::optional<Error>* closed) -> std::uint64_t {
             return db.get_metadata(RECORDS, closed) ? RECORDS : 0;
         }},
        {"get_vector",
         [](const VectorDatabase& db, std::optional<Error>* closed) -> std::uint64_t {
             return db.get_vector(RECORDS, closed) ? RECORDS : 0;
         }},
        {"stats",
         [](const VectorDatabase& db, std::optional<Error>* closed) -> std::uint64_t {
             return db.stats(closed).total_vectors;
         }},
    };
    std::atomic<bool> stop{false};
    std::vector<std::atomic<int>> refused(look_ups.size());
    std::vector<std::atomic<int>> unexplained(look_ups.size());
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&, r] {
            for (std::size_t i = r; !stop; i = (i + 1) % look_ups.size()) {
                std::optional<Error> closed;
                const std::uint64_t seen = look_ups[i].second(busy, &closed);
                if (closed) {
                    EXPECT_EQ(closed->message, OPENED_AGAIN);
                    ++refused[i];
                } else if (seen != RECORDS) {
                    ++unexplained[i];
                }
            }
        });
    }
    for (int round = 0; round < 200; ++round) {
        VectorDatabase other = ready_database(small_config(root, 8));
        ASSERT_TRUE(busy.init());
    }
    stop = true;
    for (std::thread& reader : readers) reader.join();
    for (std::size_t i = 0; i < look_ups.size(); ++i) {
        EXPECT_EQ(unexplained[i].load(), 0)
            << look_ups[i].first << " answered for a closed state (" << refused[i].load() << " refusals)";
    }
    // Closed or never opened, a look-up without a place for the reason still answers empty.
    VectorDatabase other = ready_database(small_config(root, 8));
    std::optional<Error> closed;
    EXPECT_EQ(busy.size(), 0u);
    EXPECT_EQ(busy.size(&closed), 0u);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->message, OPENED_AGAIN);
    VectorDatabase never(small_config(dir / "never", 8));
    std::optional<Error> none;
    EXPECT_TRUE(never.find_by_date("2024-08-08", &none).empty());
    EXPECT_FALSE(none);
}

// remove_by_date answers like a look-up: a count of every record of the date
// that it removed, or no removal and the reason its state was closed.
TEST(DatabaseSecondHandle, ConcurrentRemoveByDateNeverAnswers0ForRecordsThatAreThere) {
    TempDir dir;
    const fs::path root = dir / "db";
    VectorDatabase busy = ready_database(small_config(root, 8));
    constexpr const char* DATE = "2024-05-05";
    std::atomic<bool> stop{false};
    // Removals that found their state closed, before the call or meanwhile.
    std::atomic<int> met_closed{0};
    int removals = 0;
    int added = 0;
    int reported = 0;
    int answered_0 = 0;
    std::thread worker([&] {
        while (!stop) {
            if (!busy.add_vector(vector_of(8, 1.0f).view(), record_of(DocumentType::Journal, DATE))) continue;
            ++added;
            std::optional<Error> closed;
            const std::uint64_t removed = busy.remove_by_date(DATE, &closed);
            ++removals;
            if (closed) {
                EXPECT_EQ(closed->message, OPENED_AGAIN);
                EXPECT_EQ(removed, 0u);
                ++met_closed;
            } else if (removed == 0) {
                ++answered_0;
            }
            reported += static_cast<int>(removed);
        }
    });
    // Reopened until the removals have met enough closed states, within a
    // bound that a slow (sanitised) build also keeps to.
    constexpr int WANTED_CLOSED = 50;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (met_closed < WANTED_CLOSED && std::chrono::steady_clock::now() < deadline) {
        VectorDatabase other = ready_database(small_config(root, 8));
        ASSERT_TRUE(busy.init());
    }
    stop = true;
    worker.join();
    EXPECT_GT(met_closed.load(), 0) << "the removals never met a closed state";
    EXPECT_EQ(answered_0, 0) << "of " << removals << " removals";
    // A removal that met a closed state leaves its record for the next one.
    const std::size_t left = busy.find_by_date(DATE).size();
    EXPECT_EQ(added - static_cast<int>(left), reported);

    VectorDatabase other = ready_database(small_config(root, 8));
    ASSERT_TRUE(other.add_vector(vector_of(8, 1.0f).view(), record_of(DocumentType::Journal, DATE)));
    std::optional<Error> closed;
    EXPECT_EQ(busy.remove_by_date(DATE, &closed), 0u);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->message, OPENED_AGAIN);
    EXPECT_EQ(other.find_by_date(DATE).size(), left + 1);
    VectorDatabase never(small_config(dir / "never", 8));
    std::optional<Error> none;
    EXPECT_EQ(never.remove_by_date(DATE, &none), 0u);
    EXPECT_FALSE(none);
}
