// A database belongs to the process that opened it: a forked child's copy
// writes nothing, fails every operation and never waits on a lock that a
// thread of the parent held at the fork; the child may open the directory
// itself once the parent has let go. And closing every database at exit.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "database_fixture.hpp"
#include "kez/vector_database.hpp"

namespace fs = std::filesystem;
using namespace kez;
using namespace kez::testing;

namespace {

constexpr const char* ANOTHER_PROCESS = "Database was opened in another process";
constexpr const char* CLOSED_AT_EXIT = "Database was closed at process exit";

// A pipe on which one process tells the other (parent or forked child) to go on.
class Signal {
public:
    Signal() {
        if (::pipe(fds_) != 0) throw std::runtime_error("pipe failed");
    }
    ~Signal() {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    void give() { (void)!::write(fds_[1], "x", 1); }
    void wait() {
        char byte = 0;
        (void)!::read(fds_[0], &byte, 1);
    }

private:
    int fds_[2] = {-1, -1};
};

// Forks; the child runs `child`, which returns the number of failed checks,
// and ends through _exit so that nothing of the test framework runs twice.
// A child still running after 20 seconds is killed by its alarm: a hang
// counts as a failure.
template <class Child>
pid_t fork_child(Child child) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(20);
        ::_exit(child());
    }
    return pid;
}

bool exited_cleanly(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Counts failed checks in a child, where gtest's assertions cannot report.
struct Checks {
    int failed = 0;
    void operator()(bool holds) { failed += holds ? 0 : 1; }
    template <class Outcome>
    void refused(const Outcome& outcome, const char* message) {
        (*this)(!outcome && outcome.error().code == ErrorCode::InvalidArgument &&
                outcome.error().message == message);
    }
};

// Every operation of `copy` as a forked child sees it: the fallible ones fail
// with the reason, the look-ups answer as an empty database would.
int check_refuses_everything(VectorDatabase& copy, const fs::path& scratch, const char* why) {
    Checks check;
    const Vector probe = vector_of(4, 1.0f);
    check.refused(copy.add_vector(probe.view(), {}), why);
    check.refused(copy.remove(1), why);
    check.refused(copy.update_metadata(1, {}), why);
    check.refused(copy.query_vector(probe.view(), {}), why);
    QueryOptions wide;
    wide.ef_search = 99;
    check.refused(copy.query_vector(probe.view(), wide), why);
    check.refused(copy.sync(), why);
    check.refused(copy.compact(), why);
    check.refused(copy.export_training_data(scratch / "out.jsonl"), why);
    check(!fs::exists(scratch / "out.jsonl"));
    check(!copy.is_ready());
    check(copy.closed_reason() && copy.closed_reason()->message == why);
    check(copy.size() == 0 && !copy.get_vector(1) && !copy.get_metadata(1));
    check(copy.find_by_date("2024-06-01").empty() && copy.all_dates().empty());
    check(copy.count_by_type(DocumentType::Journal) == 0 && copy.remove_by_date("2024-06-01") == 0);
    copy.optimize();
    return check.failed;
}

}  // namespace

TEST(DatabaseFork, TheChildsCopyFailsEveryOperationAndItsDestructionWritesNothing) {
    TempDir dir;
    const fs::path root = dir / "db";
    VectorDatabase parent = ready_database(small_config(root));
    add_or_fail(parent, vector_of(4, 1.0f), record_of(DocumentType::Journal, "2024-06-01"));  // not synced
    Signal go;
    const pid_t child = fork_child([&] {
        go.wait();
        int failed = check_refuses_everything(parent, dir.path(), ANOTHER_PROCESS);
        {
            VectorDatabase gone = std::move(parent);
        }  // a destructor in the child
        return failed;
    });

    add_or_fail(parent, vector_of(4, 2.0f), record_of(DocumentType::Journal, "2024-06-02"));
    ASSERT_TRUE(parent.sync());
    const auto synced = directory_snapshot(root);
    go.give();
    EXPECT_TRUE(exited_cleanly(child));
    EXPECT_EQ(directory_snapshot(root), synced);
    EXPECT_EQ(parent.size(), 2u);
    {
        VectorDatabase closed = std::move(parent);
    }
    VectorDatabase reopened = ready_database(small_config(root));
    EXPECT_EQ(reopened.size(), 2u);
    EXPECT_EQ(reopened.find_by_date("2024-06-02").size(), 1u);
}

TEST(DatabaseFork, TheChildOpensTheDirectoryItselfOnceTheParentHasLetGo) {
    TempDir dir;
    const fs::path root = dir / "db";
    auto parent = std::make_unique<VectorDatabase>(ready_database(small_config(root)));
    add_or_fail(*parent, vector_of(4, 1.0f));
    Signal refused;  // the child has tried while the parent holds the lock
    Signal parent_gone;
    const pid_t child = fork_child([&] {
        Checks check;
        VectorDatabase& inherited = *parent;
        auto locked = inherited.init();
        check(!locked && locked.error().message == "Database is locked by another process");
        check(inherited.closed_reason() && inherited.closed_reason()->message == ANOTHER_PROCESS);
        refused.give();
        parent_gone.wait();
        // The inherited handle opens the directory as this process's own.
        check(static_cast<bool>(inherited.init()));
        check(inherited.is_ready() && !inherited.closed_reason());
        check(inherited.size() == 2);
        auto id = inherited.add_vector(vector_of(4, 3.0f).view(), {});
        check(id && *id == 3);
        parent.reset();  // synchronises the child's own database
        return check.failed;
    });
    add_or_fail(*parent, vector_of(4, 2.0f));
    refused.wait();
    parent.reset();
    parent_gone.give();
    EXPECT_TRUE(exited_cleanly(child));
    VectorDatabase reopened = ready_database(small_config(root));
    EXPECT_EQ(reopened.size(), 3u);
}

// Threads of the parent keep the database's lock busy, so that some forks
// land while it is held: the child's copy must still fail at once and be
// released without waiting for a thread that does not exist in the child.
TEST(DatabaseFork, AForkWhileAThreadOfTheParentHoldsTheLockNeverHangsTheChild) {
#if defined(__SANITIZE_ADDRESS__)
    // This compiler's AddressSanitizer does not hold its own allocator's
    // locks across fork: a child forked while a busy thread allocates can
    // wait on one of them for good, inside fork or at its first allocation.
    GTEST_SKIP() << "AddressSanitizer's allocator locks are not fork-safe";
#endif
    TempDir dir;
    const fs::path root = dir / "db";
    VectorDatabase parent = ready_database(small_config(root, 8));
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int t = 0; t < 2; ++t) {
        busy.emplace_back([&, t] {
            QueryOptions wide;  // an exclusive query: it changes the search width
            wide.ef_search = 64;
            for (int i = 0; !stop; ++i) {
                if (t == 0) {
                    (void)parent.add_vector(vector_of(8, static_cast<float>(i), 1.0f).view(), {});
                } else {
                    (void)parent.query_vector(vector_of(8, 3.0f, 1.0f).view(), wide);
                    (void)parent.sync();
                }
            }
        });
    }
    std::vector<pid_t> children;
    for (int round = 0; round < 20; ++round) {
        children.push_back(fork_child([&] {
            int failed = check_refuses_everything(parent, dir.path(), ANOTHER_PROCESS);
            {
                VectorDatabase gone = std::move(parent);
            }
            return failed;
        }));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (const pid_t child : children) EXPECT_TRUE(exited_cleanly(child));
    stop = true;
    for (std::thread& thread : busy) thread.join();
    const std::uint64_t added = parent.size();
    {
        VectorDatabase closed = std::move(parent);
    }
    VectorDatabase reopened = ready_database(small_config(root, 8));
    EXPECT_EQ(reopened.size(), added);
}

// close_all_databases ends every database for the rest of the process, so it
// runs in a child; the parent then finds everything on disk.
TEST(DatabaseFork, ClosingEveryDatabaseSynchronisesThemAndRefusesLaterOpenings) {
    TempDir dir;
    const pid_t child = fork_child([&] {
        Checks check;
        VectorDatabase first = ready_database(small_config(dir / "first"));
        VectorDatabase second = ready_database(small_config(dir / "second"));
        check(static_cast<bool>(
            first.add_vector(vector_of(4, 1.0f).view(), record_of(DocumentType::Chart, "2024-07-01"))));
        check(static_cast<bool>(second.add_vector(vector_of(4, 2.0f).view(), {})));
        check(static_cast<bool>(second.add_vector(vector_of(4, 3.0f).view(), {})));
        close_all_databases();
        check(check_refuses_everything(first, dir.path(), CLOSED_AT_EXIT) == 0);
        check(check_refuses_everything(second, dir.path(), CLOSED_AT_EXIT) == 0);
        VectorDatabase late(small_config(dir / "third"));
        auto refused = late.init();
        check(!refused && refused.error().message == "No database can be opened once the process is exiting");
        check(!fs::exists(dir / "third"));
        auto again = first.init();
        check(!again && first.closed_reason() && first.closed_reason()->message == CLOSED_AT_EXIT);
        return check.failed;
    });
    EXPECT_TRUE(exited_cleanly(child));
    VectorDatabase first = ready_database(small_config(dir / "first"));
    VectorDatabase second = ready_database(small_config(dir / "second"));
    EXPECT_EQ(first.size(), 1u);
    EXPECT_EQ(first.find_by_date("2024-07-01").size(), 1u);
    EXPECT_EQ(second.size(), 2u);
}

// sync_all_databases writes every open database out and leaves it open and
// usable, openings included: a child that then ends without a sync (as a
// killed process would) loses only what came after it.
TEST(DatabaseFork, SynchronisingEveryDatabaseLeavesThemOpen) {
    TempDir dir;
    const pid_t child = fork_child([&] {
        Checks check;
        // Never destroyed: destruction would synchronise.
        auto* first = new VectorDatabase(small_config(dir / "first"));
        auto* second = new VectorDatabase(small_config(dir / "second"));
        check(first->init() && second->init());
        check(static_cast<bool>(first->add_vector(vector_of(4, 1.0f).view(), {})));
        check(static_cast<bool>(second->add_vector(vector_of(4, 2.0f).view(), {})));
        sync_all_databases();
        check(first->is_ready() && second->is_ready());
        auto later = first->add_vector(vector_of(4, 3.0f).view(), {});
        check(later && *later == 2 && first->size() == 2);
        auto* third = new VectorDatabase(small_config(dir / "third"));
        check(static_cast<bool>(third->init()));
        return check.failed;
    });
    EXPECT_TRUE(exited_cleanly(child));
    EXPECT_EQ(ready_database(small_config(dir / "first")).size(), 1u);
    EXPECT_EQ(ready_database(small_config(dir / "second")).size(), 1u);
    EXPECT_TRUE(fs::exists(dir / "third" / "config.json"));
}
