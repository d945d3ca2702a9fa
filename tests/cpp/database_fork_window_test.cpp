// A fork by one thread while another thread opens a database, caught after
// the opening has the directory's descriptor and before it holds the lock.
// The child must not come away with a share of the lock the parent then
// takes: the parent has to be able to open the directory again, and any
// other process to lock it, for as long as the child lives.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "database_fixture.hpp"
#include "directory_stat_pause.hpp"
#include "kez/vector_database.hpp"

namespace fs = std::filesystem;
using namespace kez;
using namespace kez::testing;
using namespace kez::test;
using namespace std::chrono_literals;

namespace {

// A forked child that only waits to be let go. The parent had another thread
// at the fork, so the child keeps to async-signal-safe calls; its alarm ends
// it should the parent never let it go.
class WaitingChild {
public:
    WaitingChild() {
        if (::pipe(go_) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::alarm(20);
            ::close(go_[1]);
            char byte = 0;
            ::_exit(::read(go_[0], &byte, 1) == 1 ? 0 : 1);
        }
        ::close(go_[0]);
    }
    WaitingChild(const WaitingChild&) = delete;
    WaitingChild& operator=(const WaitingChild&) = delete;
    ~WaitingChild() { (void)let_go(); }

    bool forked() const { return pid_ > 0; }

    // Lets the child end and reaps it; true when it ended as told.
    bool let_go() {
        if (pid_ <= 0) return false;
        (void)!::write(go_[1], "x", 1);
        ::close(go_[1]);
        int status = 0;
        const bool reaped = ::waitpid(pid_, &status, 0) == pid_;
        pid_ = -1;
        return reaped && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    int go_[2] = {-1, -1};
    pid_t pid_ = -1;
};

}  // namespace

TEST(DatabaseForkWindow, AChildForkedWhileAnotherThreadTakesTheLockNeverSharesIt) {
    TempDir dir;
    const fs::path root = dir / "db";
    auto first = std::make_unique<VectorDatabase>(small_config(root));
    std::optional<Result<void>> opened;
    // Held at most this long: a fork that waits for the opening to finish
    // cannot tell the pause to end.
    pause_next_directory_stat(300ms);
    std::jthread opener([&] { opened.emplace(first->init()); });
    ASSERT_TRUE(wait_until_directory_stat_paused(10s)) << "the opening never examined its directory";
    WaitingChild child;
    ASSERT_TRUE(child.forked()) << "fork failed";
    resume_directory_stat();
    opener.join();
    ASSERT_TRUE(opened.has_value() && opened->has_value())
        << "the first opening failed: " << (opened && !*opened ? opened->error().message : "");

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
