// A sync cut short: at every later opening each id is as it was before that
// sync or as it is after it, its record and its vector together. The cuts
// are real: a forked child syncs with one of its renames or unlinks made
// fatal (or failing), and its directory is then opened twice.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bound_socket.hpp"
#include "database_fixture.hpp"
#include "file_operation_cut.hpp"
#include "kez/vector_database.hpp"
#include "storage_test_support.hpp"

namespace fs = std::filesystem;
using namespace kez;
using namespace kez::testing;
using kez::test::Cut;

namespace {

constexpr std::uint32_t DIMENSION = 4;
constexpr const char* MARKER = "sync.pending";
// The date of a record added after the cut sync, to find its line.
constexpr const char* LATE_DATE = "2099-12-31";

// Each id's vector starts with the id itself, so a vector is known for its own.
Vector vector_for(std::uint64_t id) { return vector_of(DIMENSION, static_cast<float>(id)); }

void add_as(VectorDatabase& database, std::uint64_t expected_id, const std::string& date = "2024-01-01") {
    auto id = database.add_vector(vector_for(expected_id).view(), record_of(DocumentType::Journal, date));
    ASSERT_TRUE(id) << id.error().message;
    EXPECT_EQ(*id, expected_id);
}

void remove_id(VectorDatabase& database, std::uint64_t id) {
    auto removed = database.remove(id);
    EXPECT_TRUE(removed) << id << ": " << removed.error().message;
}

// What an opening holds of ids 1, 2, ...: one letter per id, 'B' for both a
// record and a vector, 'R' for a record alone, 'V' for a vector alone (never
// right) and '-' for neither.
std::string holdings(const VectorDatabase& database, std::size_t ids) {
    std::string held;
    for (std::uint64_t id = 1; id <= ids; ++id) {
        const auto vector = database.get_vector(id);
        const bool record = database.get_metadata(id).has_value();
        if (vector) {
            EXPECT_EQ(vector->data, vector_for(id).data) << "the vector of " << id;
        }
        held += vector ? (record ? 'B' : 'V') : (record ? 'R' : '-');
    }
    return held;
}

std::string holdings_at_opening(const DatabaseConfig& config, std::size_t ids) {
    VectorDatabase database(config);
    auto ready = database.init();
    if (!ready) return "opening failed: " + ready.error().message;
    return holdings(database, ids);
}

// The names in `dir` that only a sync in progress leaves there.
std::vector<std::string> sync_leftovers(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name == MARKER || name.find(".tmp.") != std::string::npos) found.push_back(name);
    }
    return found;
}

struct ChildEnd {
    bool killed = false;
    int exit_code = -1;
};

// The failed checks (and other test parts) of the running test so far.
int test_parts() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

// Runs `body` in a forked child, which then ends with the code `body`
// returns (1 after a failed check) without destroying anything, so nothing
// reaches the files that `body` did not write itself.
ChildEnd run_in_child(const std::function<int()>& body) {
    std::fflush(nullptr);                   // nothing buffered may be written twice
    const int parts_before = test_parts();  // a child inherits the failures so far
    const pid_t child = ::fork();
    if (child == 0) {
        const int code = body();
        ::_exit(test_parts() != parts_before ? 1 : code);
    }
    ChildEnd end;
    EXPECT_GT(child, 0);
    int status = 0;
    if (child <= 0 || ::waitpid(child, &status, 0) != child) return end;
    end.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (WIFEXITED(status)) end.exit_code = WEXITSTATUS(status);
    return end;
}

// A database opened for a child that never destroys it: destruction would
// synchronise.
VectorDatabase& open_for_child(const DatabaseConfig& config) {
    auto* database = new VectorDatabase(config);
    auto ready = database->init();
    EXPECT_TRUE(ready) << ready.error().message;
    return *database;
}

// A directory as a sync finds it, the changes that sync writes, and what
// the directory opens as before and after it (see holdings).
struct SyncCase {
    const char* name;
    std::function<void(const DatabaseConfig&)> earlier;
    std::function<void(VectorDatabase&)> unsynced;
    std::string before;
    std::string after;
};

// Ids 1 to `last` added and synchronised.
void synced_ids(const DatabaseConfig& config, std::uint64_t last) {
    auto database = ready_database(config);
    for (std::uint64_t id = 1; id <= last; ++id) add_as(database, id);
}

// Records 1 to 3 kept by an opening without an index file, then 4 added.
void records_kept_without_an_index(const DatabaseConfig& config) {
    synced_ids(config, 3);
    fs::remove(config.path / "index.hnsw");
    { auto keeping = ready_database(config); }  // keeps 1 to 3 and writes an empty index
    auto database = ready_database(config);
    add_as(database, 4);
}

const std::vector<SyncCase>& sync_cases() {
    static const std::vector<SyncCase> all = {
        {"a synced record removed", [](const DatabaseConfig& config) { synced_ids(config, 10); },
         [](VectorDatabase& database) {
             remove_id(database, 3);
             add_as(database, 11);
         },
         "BBBBBBBBBB-", "BB-BBBBBBBB"},
        {"added and removed before the sync", [](const DatabaseConfig& config) { synced_ids(config, 5); },
         [](VectorDatabase& database) {
             add_as(database, 6);
             remove_id(database, 6);
             add_as(database, 7);
         },
         "BBBBB--", "BBBBB-B"},
        {"an earlier kill's leftover",
         [](const DatabaseConfig& config) {
             synced_ids(config, 5);
             const ChildEnd end = run_in_child([&] {
                 add_as(open_for_child(config), 6);
                 ::kill(::getpid(), SIGKILL);
                 return 2;
             });
             EXPECT_TRUE(end.killed);
         },
         [](VectorDatabase& database) { add_as(database, 7); }, "BBBBB--", "BBBBB-B"},
        {"records kept without an index", records_kept_without_an_index,
         [](VectorDatabase& database) {
             remove_id(database, 2);
             remove_id(database, 4);
             add_as(database, 5);
         },
         "RRRB-", "R-R-B"},
        {"a record without a vector removed, nothing else", records_kept_without_an_index,
         [](VectorDatabase& database) { remove_id(database, 2); }, "RRRB", "R-RB"},
        {"the directory's first sync", [](const DatabaseConfig&) {},
         [](VectorDatabase& database) {
             add_as(database, 1);
             add_as(database, 2);
         },
         "RR", "BB"},
    };
    return all;
}

// The renames and unlinks of the case's sync, counted in a child, which
// exits with COUNTED more than their number.
constexpr int COUNTED = 10;

std::uint64_t count_sync_operations(const SyncCase& sync_case) {
    TempDir dir;
    const DatabaseConfig config = small_config(dir.path(), DIMENSION);
    sync_case.earlier(config);
    const ChildEnd end = run_in_child([&] {
        VectorDatabase& database = open_for_child(config);
        sync_case.unsynced(database);
        kez::test::arm_file_operations(0, Cut::Kill);
        auto synced = database.sync();
        kez::test::disarm_file_operations();
        EXPECT_TRUE(synced) << synced.error().message;
        return COUNTED + static_cast<int>(std::min<std::uint64_t>(kez::test::file_operations_counted(), 100));
    });
    EXPECT_FALSE(end.killed);
    EXPECT_GT(end.exit_code, COUNTED) << "the sync failed, or made no file operation to cut";
    EXPECT_LT(end.exit_code, COUNTED + 100);
    return end.exit_code > COUNTED ? static_cast<std::uint64_t>(end.exit_code - COUNTED) : 0;
}

// How the child's sync ends, its `nth` file operation cut.
enum class Ending {
    Killed,             // the process dies there
    Failed,             // that operation fails; the process then dies
    FailedThenRetried,  // it fails, the database syncs again, adds one more
                        // record and the process dies
    FailedAtClosing,    // the sync is the one that closing the database
                        // makes, and that operation fails
};

const char* name_of(Ending ending) {
    switch (ending) {
        case Ending::Killed: return "killed";
        case Ending::Failed: return "failed";
        case Ending::FailedThenRetried: return "failed, then synchronised again";
        case Ending::FailedAtClosing: return "failed as the database closed";
    }
    return "";
}

constexpr int SYNC_SUCCEEDED = 0;
constexpr int SYNC_FAILED = 10;  // or, for a database that closed, not known to have succeeded

ChildEnd sync_cut_short(const SyncCase& sync_case, const DatabaseConfig& config, std::uint64_t nth,
                        Ending ending) {
    return run_in_child([&] {
        VectorDatabase& database = open_for_child(config);
        sync_case.unsynced(database);
        kez::test::arm_file_operations(nth, ending == Ending::Killed ? Cut::Kill : Cut::Fail);
        bool synced = false;
        if (ending == Ending::FailedAtClosing) {
            delete &database;
        } else {
            synced = database.sync().has_value();
        }
        const bool reached = kez::test::file_operation_cut_reached();
        kez::test::disarm_file_operations();
        if (ending != Ending::Killed) {
            EXPECT_TRUE(reached) << "no file operation " << nth;
        }
        if (ending == Ending::FailedThenRetried) {
            // The record taken back leaves the records in memory as the failed
            // sync found them, so this sync may find nothing to rewrite.
            const std::uint64_t taken_back = sync_case.before.size() + 1;
            add_as(database, taken_back);
            remove_id(database, taken_back);
            auto again = database.sync();
            EXPECT_TRUE(again) << again.error().message;
            add_as(database, taken_back + 1, LATE_DATE);  // its line must reach "metadata.jsonl"
        }
        return synced ? SYNC_SUCCEEDED : SYNC_FAILED;
    });
}

}  // namespace

TEST(DatabaseSyncCut, EveryIdOpensAsBeforeOrAfterTheSync) {
    for (const SyncCase& sync_case : sync_cases()) {
        SCOPED_TRACE(sync_case.name);
        ASSERT_EQ(sync_case.before.size(), sync_case.after.size());
        const std::uint64_t operations = count_sync_operations(sync_case);
        ASSERT_GT(operations, 0u);
        for (std::uint64_t nth = 1; nth <= operations + 1; ++nth) {
            for (const Ending ending :
                 {Ending::Killed, Ending::Failed, Ending::FailedThenRetried, Ending::FailedAtClosing}) {
                if (nth > operations && ending != Ending::Killed) continue;  // nothing left to fail
                SCOPED_TRACE("file operation " + std::to_string(nth) + " of " + std::to_string(operations) +
                             ": " + name_of(ending));
                TempDir dir;
                const DatabaseConfig config = small_config(dir.path(), DIMENSION);
                sync_case.earlier(config);
                const ChildEnd end = sync_cut_short(sync_case, config, nth, ending);
                const bool ended_as_meant =
                    ending == Ending::Killed && nth <= operations
                        ? end.killed
                        : end.exit_code == SYNC_SUCCEEDED || end.exit_code == SYNC_FAILED;
                if (!ended_as_meant) {
                    ADD_FAILURE() << "the child ended with " << (end.killed ? "SIGKILL" : "exit code ")
                                  << (end.killed ? "" : std::to_string(end.exit_code));
                    continue;
                }
                if (ending == Ending::FailedThenRetried) {
                    EXPECT_EQ(lines_holding(read_file(dir / "metadata.jsonl"), LATE_DATE), 1u);
                }

                const std::string first = holdings_at_opening(config, sync_case.before.size());
                if (first.size() != sync_case.before.size()) {
                    ADD_FAILURE() << first;
                    continue;
                }
                for (std::size_t i = 0; i < first.size(); ++i) {
                    EXPECT_TRUE(first[i] == sync_case.before[i] || first[i] == sync_case.after[i])
                        << "id " << i + 1 << " opens as '" << first[i] << "': " << first << " (before "
                        << sync_case.before << ", after " << sync_case.after << ")";
                }
                if (ending == Ending::Killed && nth == 1) {
                    EXPECT_EQ(first, sync_case.before);
                }
                const bool whole_sync =
                    end.exit_code == SYNC_SUCCEEDED || ending == Ending::FailedThenRetried;
                if (whole_sync) {
                    EXPECT_EQ(first, sync_case.after);
                }
                EXPECT_EQ(sync_leftovers(dir.path()), std::vector<std::string>{});
                EXPECT_EQ(holdings_at_opening(config, sync_case.before.size()), first) << "second opening";
            }
        }
    }
}

// An opening that cannot finish the renames of a sync cut short fails rather
// than open a half-synchronised directory, and leaves it as it found it for
// the next opening to finish.
TEST(DatabaseSyncCut, AnOpeningThatCannotFinishTheSyncFails) {
    const SyncCase& sync_case = sync_cases()[0];
    const std::uint64_t operations = count_sync_operations(sync_case);
    std::uint64_t left_marked = 0;
    for (std::uint64_t nth = 1; nth <= operations; ++nth) {
        SCOPED_TRACE("file operation " + std::to_string(nth));
        TempDir dir;
        const DatabaseConfig config = small_config(dir.path(), DIMENSION);
        sync_case.earlier(config);
        ASSERT_TRUE(sync_cut_short(sync_case, config, nth, Ending::Killed).killed);
        if (!fs::exists(dir / MARKER)) continue;
        // A kill after both renames leaves a marker with nothing to do (see
        // AMarkerWithNothingLeftToRenameNeverStopsAnOpening).
        if (sync_leftovers(dir.path()) == std::vector<std::string>{MARKER}) continue;
        ++left_marked;
        const auto files = directory_snapshot(dir.path());
        {
            VectorDatabase database(config);
            kez::test::arm_file_operations(1, Cut::Fail);
            auto ready = database.init();
            kez::test::disarm_file_operations();
            ASSERT_FALSE(ready);
            EXPECT_EQ(ready.error().code, ErrorCode::IoError);
            EXPECT_EQ(ready.error().message, "Failed to finish an interrupted sync");
            EXPECT_FALSE(database.is_ready());
        }
        EXPECT_EQ(directory_snapshot(dir.path()), files);
        EXPECT_EQ(holdings_at_opening(config, sync_case.after.size()), sync_case.after);
        EXPECT_FALSE(fs::exists(dir / MARKER));
    }
    EXPECT_GT(left_marked, 0u) << "no cut left a sync to finish";
}

namespace {

// The files of two states of one directory: ids 1 to 3, and the same with
// 2 removed and 4 added.
struct TwoStates {
    TempDir dir;
    TempDir later_dir;
    DatabaseConfig config = small_config(dir.path(), DIMENSION);
    static constexpr const char* EARLIER = "BBB-";
    static constexpr const char* LATER = "B-BB";

    TwoStates() {
        synced_ids(config, 3);
        synced_ids(small_config(later_dir.path(), DIMENSION), 3);
        auto later = ready_database(small_config(later_dir.path(), DIMENSION));
        remove_id(later, 2);
        add_as(later, 4);
    }

    // The later state's file `name`, as a file `where`.
    void copy_later(const std::string& name, const fs::path& where) const {
        fs::copy_file(later_dir / name, where, fs::copy_options::overwrite_existing);
    }
};

// Puts a "sync.pending" (the path given) and whatever goes with it in place.
using MakeMarker = std::function<void(const TwoStates&, const fs::path&)>;

}  // namespace

// The marker is read as input that may have been tampered with: it renames
// only a temporary of "index.hnsw" and one of "metadata.jsonl", each under the
// name a sync gives it, beside the file it replaces.
TEST(DatabaseSyncCut, AMarkerRenamesOnlyTheTemporariesOfASync) {
    struct Marker {
        const char* name;
        std::string text;
        const char* opens_as;
    };
    const std::string index_temp = "index.hnsw.tmp.A1b2C3";
    const std::string metadata_temp = "metadata.jsonl.tmp.x9Y8z7";
    const std::string pair = index_temp + "\n" + metadata_temp + "\n";
    TempDir outside;
    const std::vector<Marker> markers = {
        {"the two temporaries of a sync", pair, TwoStates::LATER},
        {"swapped", metadata_temp + "\n" + index_temp + "\n", TwoStates::EARLIER},
        {"another file of the directory", "config.json\n" + metadata_temp + "\n", TwoStates::EARLIER},
        {"a suffix too short", "index.hnsw.tmp.A1b2C\n" + metadata_temp + "\n", TwoStates::EARLIER},
        {"a suffix too long", index_temp + "4\n" + metadata_temp + "\n", TwoStates::EARLIER},
        {"a suffix of other characters", "index.hnsw.tmp.A1-2C3\n" + metadata_temp + "\n",
         TwoStates::EARLIER},
        {"a subdirectory", "models/" + index_temp + "\nmodels/" + metadata_temp + "\n", TwoStates::EARLIER},
        {"a parent directory",
         "../" + outside.path().filename().string() + "/" + index_temp + "\n../" +
             outside.path().filename().string() + "/" + metadata_temp + "\n",
         TwoStates::EARLIER},
        {"absolute paths", (outside / index_temp).string() + "\n" + (outside / metadata_temp).string() + "\n",
         TwoStates::EARLIER},
        {"one line", index_temp + "\n", TwoStates::EARLIER},
        {"three lines", pair + metadata_temp + "\n", TwoStates::EARLIER},
        {"no final line feed", index_temp + "\n" + metadata_temp, TwoStates::EARLIER},
        {"carriage returns", index_temp + "\r\n" + metadata_temp + "\r\n", TwoStates::EARLIER},
        {"a NUL byte", index_temp + std::string(1, '\0') + "\n" + metadata_temp + "\n", TwoStates::EARLIER},
        {"empty", "", TwoStates::EARLIER},
    };
    for (const Marker& marker : markers) {
        SCOPED_TRACE(marker.name);
        TwoStates states;
        const fs::path& dir = states.dir.path();
        // The later files under every name a marker above gives them.
        for (const fs::path& where : {dir, dir / "models", outside.path()}) {
            states.copy_later("index.hnsw", where / index_temp);
            states.copy_later("metadata.jsonl", where / metadata_temp);
        }
        const std::string config_text = read_file(dir / "config.json");
        kez::test::write_file(dir / MARKER, marker.text);

        EXPECT_EQ(holdings_at_opening(states.config, 4), marker.opens_as);
        EXPECT_EQ(sync_leftovers(dir), std::vector<std::string>{});
        EXPECT_EQ(holdings_at_opening(states.config, 4), marker.opens_as) << "second opening";
        EXPECT_EQ(read_file(dir / "config.json"), config_text);
        for (const fs::path& elsewhere : {dir / "models", outside.path()}) {
            EXPECT_TRUE(fs::exists(elsewhere / index_temp)) << elsewhere;
            EXPECT_TRUE(fs::exists(elsewhere / metadata_temp)) << elsewhere;
        }
    }
}

// A name of the right form that is not a regular file (a link to the later
// file, say) is no temporary of a sync: nothing is renamed.
TEST(DatabaseSyncCut, AMarkerRenamesNoLink) {
    TwoStates states;
    const fs::path& dir = states.dir.path();
    TempDir outside;
    states.copy_later("index.hnsw", outside / "index");
    states.copy_later("metadata.jsonl", outside / "metadata");
    fs::create_symlink(outside / "index", dir / "index.hnsw.tmp.A1b2C3");
    fs::create_symlink(outside / "metadata", dir / "metadata.jsonl.tmp.x9Y8z7");
    kez::test::write_file(dir / MARKER, "index.hnsw.tmp.A1b2C3\nmetadata.jsonl.tmp.x9Y8z7\n");
    EXPECT_EQ(holdings_at_opening(states.config, 4), TwoStates::EARLIER);
    EXPECT_FALSE(fs::exists(dir / MARKER));
    EXPECT_FALSE(fs::is_symlink(dir / "index.hnsw"));
    EXPECT_FALSE(fs::is_symlink(dir / "metadata.jsonl"));
    EXPECT_TRUE(fs::is_regular_file(outside / "index"));
    EXPECT_TRUE(fs::is_regular_file(outside / "metadata"));
}

// A marker with nothing left to rename, or whose renames the opening has just
// made and synced, has nothing left to do: where it cannot be removed (on
// read-only media, where its unlink fails) it stays, and every opening goes
// on. On writable media it is removed as it is found.
TEST(DatabaseSyncCut, AMarkerWithNothingLeftToRenameNeverStopsAnOpening) {
    struct Leftover {
        const char* name;
        MakeMarker make;
        // The opening's file operation that is the marker's unlink.
        std::uint64_t unlink_at;
        const char* opens_as;
    };
    const std::string index_temp = "index.hnsw.tmp.A1b2C3";
    const std::string metadata_temp = "metadata.jsonl.tmp.x9Y8z7";
    const std::string pair = index_temp + "\n" + metadata_temp + "\n";
    const std::vector<Leftover> leftovers = {
        {"a marker whose renames were made",
         [&](const TwoStates&, const fs::path& marker) { kez::test::write_file(marker, pair); }, 1,
         TwoStates::EARLIER},
        {"a marker not of ours",
         [](const TwoStates&, const fs::path& marker) { kez::test::write_file(marker, "config.json\n"); }, 1,
         TwoStates::EARLIER},
        {"a marker whose renames the opening makes",
         [&](const TwoStates& states, const fs::path& marker) {
             states.copy_later("index.hnsw", states.dir / index_temp);
             states.copy_later("metadata.jsonl", states.dir / metadata_temp);
             kez::test::write_file(marker, pair);
         },
         3, TwoStates::LATER},
    };
    for (const Leftover& leftover : leftovers) {
        SCOPED_TRACE(leftover.name);
        TwoStates states;
        const fs::path marker = states.dir / MARKER;
        leftover.make(states, marker);
        {
            auto database = std::make_unique<VectorDatabase>(states.config);
            kez::test::arm_file_operations(leftover.unlink_at, Cut::Fail);
            auto ready = database->init();
            EXPECT_TRUE(kez::test::file_operation_cut_reached());
            ASSERT_TRUE(ready) << ready.error().message;
            EXPECT_EQ(holdings(*database, 4), leftover.opens_as);
            // The unlink is the first file operation of the closing sync.
            kez::test::arm_file_operations(1, Cut::Fail);
            database.reset();
            EXPECT_TRUE(kez::test::file_operation_cut_reached());
            kez::test::disarm_file_operations();
            EXPECT_TRUE(fs::exists(marker));
        }
        EXPECT_EQ(holdings_at_opening(states.config, 4), leftover.opens_as);
        EXPECT_FALSE(fs::exists(marker));
        EXPECT_EQ(sync_leftovers(states.dir.path()), std::vector<std::string>{});
    }
}

// A "sync.pending" that no sync could replace (a directory) would make every
// sync of both files fail, the one made when a handle goes without a word,
// and may stand for a marker whose renames are still to be made: the opening
// is refused, and changes nothing.
TEST(DatabaseSyncCut, AMarkerThatNoSyncCanReplaceRefusesTheOpening) {
    const std::string metadata_temp = "metadata.jsonl.tmp.x9Y8z7";
    const std::vector<std::pair<const char*, MakeMarker>> markers = {
        {"a directory", [](const TwoStates&, const fs::path& marker) { fs::create_directory(marker); }},
        {"a directory holding a temporary's name",
         [](const TwoStates&, const fs::path& marker) {
             fs::create_directory(marker);
             kez::test::write_file(marker / "index.hnsw.tmp.A1b2C3", "");
         }},
        {"a directory where the records' rename was still to be made",
         [&](const TwoStates& states, const fs::path& marker) {
             states.copy_later("index.hnsw", states.dir / "index.hnsw");
             states.copy_later("metadata.jsonl", states.dir / metadata_temp);
             fs::create_directory(marker);
         }},
    };
    for (const auto& [name, make] : markers) {
        SCOPED_TRACE(name);
        TwoStates states;
        const fs::path marker = states.dir / MARKER;
        make(states, marker);
        const auto files = directory_snapshot(states.dir.path());
        const std::vector<std::string> leftovers = sync_leftovers(states.dir.path());
        {
            VectorDatabase database(states.config);
            auto ready = database.init();
            ASSERT_FALSE(ready);
            EXPECT_EQ(ready.error().code, ErrorCode::IoError);
            EXPECT_EQ(ready.error().message,
                      "Failed to finish an interrupted sync: \"sync.pending\" is not a file");
            EXPECT_FALSE(database.is_ready());
        }
        EXPECT_EQ(directory_snapshot(states.dir.path()), files);
        EXPECT_EQ(sync_leftovers(states.dir.path()), leftovers);
        EXPECT_TRUE(fs::is_directory(marker));

        fs::remove_all(marker);
        EXPECT_EQ(holdings_at_opening(states.config, 4).find("opening failed"), std::string::npos);
    }

    // One that appears while a handle is open makes its syncs of both files
    // fail, replacing neither, until it is gone; opening the directory again
    // is refused before the open handle is synchronised, and leaves it open.
    TwoStates states;
    VectorDatabase database = ready_database(states.config);
    fs::create_directory(states.dir / MARKER);
    remove_id(database, 2);
    add_as(database, 4);
    const auto files = directory_snapshot(states.dir.path());
    auto refused = database.sync();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Failed to open file for writing");
    VectorDatabase again(states.config);
    auto reopened = again.init();
    ASSERT_FALSE(reopened);
    EXPECT_EQ(reopened.error().message,
              "Failed to finish an interrupted sync: \"sync.pending\" is not a file");
    EXPECT_EQ(directory_snapshot(states.dir.path()), files);
    EXPECT_EQ(holdings(database, 4), TwoStates::LATER);
    fs::remove(states.dir / MARKER);
    auto synced = database.sync();
    ASSERT_TRUE(synced) << synced.error().message;
    EXPECT_EQ(holdings_at_opening(states.config, 4), TwoStates::LATER);
}

// Any other kind of "sync.pending" names no temporaries and is no obstacle to
// a sync, whose marker replaces it: the opening removes it (a symlink itself,
// not what it leads to) and goes on, and so do the syncs after it.
TEST(DatabaseSyncCut, AMarkerOfAnyOtherKindIsRemovedAndTheOpeningGoesOn) {
    TempDir outside;
    const fs::path fifo = outside / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<std::pair<const char*, MakeMarker>> markers = {
        {"a FIFO",
         [](const TwoStates&, const fs::path& marker) { ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0); }},
        {"a socket",
         [](const TwoStates&, const fs::path& marker) { ASSERT_TRUE(BoundSocket(marker).bound()); }},
        {"a symlink to a FIFO",
         [&](const TwoStates&, const fs::path& marker) { fs::create_symlink(fifo, marker); }},
        {"a symlink to a directory",
         [&](const TwoStates&, const fs::path& marker) {
             fs::create_directory_symlink(outside.path(), marker);
         }},
        {"a dangling symlink",
         [&](const TwoStates&, const fs::path& marker) { fs::create_symlink(outside / "nothing", marker); }},
    };
    for (const auto& [name, make] : markers) {
        SCOPED_TRACE(name);
        TwoStates states;
        const fs::path marker = states.dir / MARKER;
        make(states, marker);
        {
            VectorDatabase database(states.config);
            auto ready = database.init();
            ASSERT_TRUE(ready) << ready.error().message;
            EXPECT_FALSE(fs::exists(fs::symlink_status(marker)));
            EXPECT_EQ(holdings(database, 4), TwoStates::EARLIER);
            remove_id(database, 2);
            add_as(database, 4);
            auto synced = database.sync();
            ASSERT_TRUE(synced) << synced.error().message;
        }
        EXPECT_EQ(holdings_at_opening(states.config, 4), TwoStates::LATER);
        EXPECT_EQ(sync_leftovers(states.dir.path()), std::vector<std::string>{});
        EXPECT_TRUE(fs::is_fifo(fifo));
        EXPECT_TRUE(fs::is_directory(outside.path()));
    }
}

// A file that is a symlink into another directory gets its temporary there.
// That directory's entry for the temporary is made durable before the marker
// names it: after a power loss, a marker naming a temporary that is gone
// means "renamed", and would pair the new index with the old records.
TEST(DatabaseSyncCut, EveryTemporaryIsDurableBeforeTheMarkerNamesIt) {
    for (const std::vector<std::string>& linked :
         {std::vector<std::string>{"metadata.jsonl"}, {"index.hnsw"}, {"index.hnsw", "metadata.jsonl"}}) {
        SCOPED_TRACE(::testing::PrintToString(linked));
        TempDir dir;
        TempDir elsewhere;
        const DatabaseConfig config = small_config(dir.path(), DIMENSION);
        synced_ids(config, 3);
        for (const std::string& name : linked) {
            fs::rename(dir / name, elsewhere / name);
            fs::create_symlink(elsewhere / name, dir / name);
        }
        auto database = ready_database(config);
        remove_id(database, 2);
        add_as(database, 4);
        kez::test::start_file_journal();
        auto synced = database.sync();
        const std::vector<std::string> journal = kez::test::stop_file_journal();
        ASSERT_TRUE(synced) << synced.error().message;

        const auto marked = std::find_if(journal.begin(), journal.end(), [](const std::string& entry) {
            return entry.starts_with("rename ") && entry.ends_with(std::string("/") + MARKER);
        });
        ASSERT_NE(marked, journal.end()) << "the sync wrote no marker";
        const std::string synced_elsewhere = "fsync " + fs::canonical(elsewhere.path()).string();
        EXPECT_TRUE(std::find(journal.begin(), marked, synced_elsewhere) != marked)
            << "no fsync of " << elsewhere.path()
            << " before the marker: " << ::testing::PrintToString(journal);
        EXPECT_EQ(holdings_at_opening(config, 4), TwoStates::LATER);
    }
}
