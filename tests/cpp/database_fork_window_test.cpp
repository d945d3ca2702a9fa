// An opening caught after it has the directory's descriptor and before it
// holds the lock, as a slow or hung mount would hold it. A fork made by
// another thread meanwhile must not leave the child a share of the lock the
// parent then takes: the parent has to be able to open the directory again,
// and any other process to lock it, for as long as the child lives. And the
// held opening must hold up nothing that does not concern its directory.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "database_fixture.hpp"
#include "directory_stat_pause.hpp"
#include "kez/vector_database.hpp"
#include "waiting_child.hpp"

namespace fs = std::filesystem;
using namespace kez;
using namespace kez::testing;
using namespace kez::test;
using namespace std::chrono_literals;

namespace {

// An opening on a thread of its own, held inside its fstat of the directory
// for at most `longest`: a fork that waits for the opening to finish cannot
// tell the hold to end.
class HeldOpening {
public:
    HeldOpening(VectorDatabase& database, std::chrono::milliseconds longest) {
        pause_next_directory_stat(longest);
        thread_ = std::jthread([this, &database] { result_.emplace(database.init()); });
    }

    // Whether the opening reached the hold.
    bool reached() { return wait_until_directory_stat_paused(10s); }

    // Lets the opening go on and waits for it: "" once it succeeded, or why not.
    std::string finish() {
        resume_directory_stat();
        thread_.join();
        if (!result_) return "no answer";
        return *result_ ? "" : result_->error().message;
    }

private:
    std::optional<Result<void>> result_;
    std::jthread thread_;  // last: joined before the answer goes
};

}  // namespace

TEST(DatabaseForkWindow, AChildForkedWhileAnotherThreadTakesTheLockNeverSharesIt) {
    TempDir dir;
    const fs::path root = dir / "db";
    auto first = std::make_unique<VectorDatabase>(small_config(root));
    HeldOpening opening(*first, 300ms);
    ASSERT_TRUE(opening.reached()) << "the opening never examined its directory";
    WaitingChild child;
    ASSERT_TRUE(child.forked()) << "fork failed";
    ASSERT_EQ(opening.finish(), "") << "the first opening failed";

    first.reset();
    {
        VectorDatabase again(small_config(root));
        auto reopened = again.init();
        EXPECT_TRUE(reopened) << "the parent cannot open its directory again while the child lives: "
                              << (reopened ? "" : reopened.error().message);
    }
    EXPECT_EQ(in_child([&] { return try_flock(root); }), 0)
        << "the directory stays locked by the child after the parent let go";
    EXPECT_TRUE(child.let_go()) << "the child did not end as told";
}

TEST(DatabaseForkWindow, AnOpeningHeldInItsDirectoryHoldsUpNoForkAndNoOtherDirectory) {
    TempDir dir;
    auto other = std::make_unique<VectorDatabase>(ready_database(small_config(dir / "other")));
    VectorDatabase slow(small_config(dir / "slow"));
    HeldOpening opening(slow, 5s);
    ASSERT_TRUE(opening.reached()) << "the opening never examined its directory";

    const std::pair<const char*, std::function<void()>> calls[] = {
        {"a fork",
         [] {
             WaitingChild child;
             EXPECT_TRUE(child.forked() && child.let_go()) << "the child did not fork and end as told";
         }},
        {"dropping another database", [&] { other.reset(); }},
        {"opening another directory",
         [&] {
             VectorDatabase third(small_config(dir / "third"));
             EXPECT_TRUE(third.init());
         }},
    };
    for (const auto& [name, call] : calls) {
        call();
        EXPECT_TRUE(directory_stat_still_paused()) << name << " waited for the held opening";
    }

    ASSERT_EQ(opening.finish(), "") << "the held opening failed";
    EXPECT_EQ(in_child([&] { return try_flock(dir / "slow"); }), 1)
        << "the opening that a fork overtook does not hold its directory's lock";
}
