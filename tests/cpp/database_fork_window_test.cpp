// An opening caught after it has the directory's descriptor and before it
// holds the lock, as a slow or hung mount would hold it. A fork made by
// another thread meanwhile must not leave the child a share of the lock the
// parent then takes: the parent has to be able to open the directory again,
// and any other process to lock it, for as long as the child lives. And the
// held opening must hold up nothing that does not concern its directory.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "database_fixture.hpp"
#include "directory_stat_pause.hpp"
#include "kez/vector_database.hpp"
#include "subprocess_scenario.hpp"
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

using NamedCall = std::pair<const char*, std::function<void()>>;

// Dropping `other` and opening a database at `third`: neither concerns the
// directory whose opening a test holds.
std::vector<NamedCall> calls_on_other_directories(std::unique_ptr<VectorDatabase>& other,
                                                  const fs::path& third) {
    return {
        {"dropping another database", [&other] { other.reset(); }},
        {"opening another directory",
         [third] {
             VectorDatabase database(small_config(third));
             EXPECT_TRUE(database.init());
         }},
    };
}

// Makes each call in turn; the held fstat must still be held once it returns.
void expect_none_waits_for_the_held_stat(const std::vector<NamedCall>& calls) {
    for (const auto& [name, call] : calls) {
        call();
        EXPECT_TRUE(directory_stat_still_paused()) << name << " waited for the held opening";
    }
}

// A thread that forks every `pause` until it is stopped or `longest` has
// passed. Each child runs `in_child` and ends with what it returns; its
// alarm ends it should that hang. Children are reaped as they end, so that
// one that takes long holds up no fork.
class Forker {
public:
    explicit Forker(
        std::chrono::microseconds pause, std::chrono::milliseconds longest = 5s,
        std::function<int()> in_child = [] { return 0; })
        : thread_([this, pause, longest, in_child = std::move(in_child)](std::stop_token stop) {
              std::vector<pid_t> children;
              const auto until = std::chrono::steady_clock::now() + longest;
              while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) {
                  const auto forking = std::chrono::steady_clock::now();
                  const pid_t pid = ::fork();
                  if (pid == 0) {
                      ::alarm(10);
                      ::_exit(in_child());
                  }
                  note_fork_took(std::chrono::steady_clock::now() - forking);
                  if (pid < 0) failed_.fetch_add(1);
                  if (pid > 0) children.push_back(pid);
                  forks_.fetch_add(1);
                  std::erase_if(children, [this](pid_t child) { return reaped(child, WNOHANG); });
                  std::this_thread::sleep_for(pause);
              }
              for (const pid_t child : children) reaped(child, 0);
              running_.store(false);
          }) {}

    std::uint64_t forks() const { return forks_.load(); }
    // Waits until the thread has forked `count` times in all; false when it
    // stopped first, or `timeout` passed.
    bool wait_for_forks(std::uint64_t count, std::chrono::milliseconds timeout = 60s) const {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (forks() < count) {
            if (!running_.load() || std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    // The longest that one fork took since the last call (or the start).
    std::chrono::milliseconds longest_fork_since_asked() {
        return std::chrono::milliseconds(longest_fork_us_.exchange(0) / 1000);
    }
    // Stops forking and waits for every child; how many did not end with 0.
    std::uint64_t stop() {
        thread_.request_stop();
        if (thread_.joinable()) thread_.join();
        return failed_.load();
    }

private:
    // Whether `child` has ended (waiting for it unless WNOHANG), counted as
    // failed unless it exited with 0.
    bool reaped(pid_t child, int options) {
        int status = 0;
        const pid_t answer = ::waitpid(child, &status, options);
        if (answer == 0) return false;
        if (answer != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) failed_.fetch_add(1);
        return true;
    }

    void note_fork_took(std::chrono::steady_clock::duration took) {
        const auto us =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(took).count());
        std::uint64_t longest = longest_fork_us_.load();
        while (us > longest && !longest_fork_us_.compare_exchange_weak(longest, us)) {
        }
    }

    std::atomic<std::uint64_t> forks_{0};
    std::atomic<std::uint64_t> failed_{0};
    std::atomic<std::uint64_t> longest_fork_us_{0};
    std::atomic<bool> running_{true};
    std::jthread thread_;  // last: started once the counters exist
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

    const auto fork = [] {
        WaitingChild child;
        EXPECT_TRUE(child.forked() && child.let_go()) << "the child did not fork and end as told";
    };
    expect_none_waits_for_the_held_stat({{"a fork", fork}});
    expect_none_waits_for_the_held_stat(calls_on_other_directories(other, dir / "third"));

    ASSERT_EQ(opening.finish(), "") << "the held opening failed";
    EXPECT_EQ(in_child([&] { return try_flock(dir / "slow"); }), 1)
        << "the opening that a fork overtook does not hold its directory's lock";
}

// A process that forks more often than its directory takes to open (a slow
// mount, a pool of short-lived workers) would keep an opening starting over
// for as long as it forks. After forks have overtaken it twice, the opening
// opens the directory once more with forks held off: a fork waits for that
// one open, and nothing else does. Nor does a fork wait for it without end,
// when that open stops answering (a mount that hangs): only about twice as
// long as the earlier opens took, here 250 ms each.
TEST(DatabaseForkWindow, AnOpeningThatForksKeepOvertakingFinishesAndHoldsUpNoForkForLong) {
    TempDir dir;
    const fs::path root = dir / "slow";
    fs::create_directories(root);
    auto other = std::make_unique<VectorDatabase>(ready_database(small_config(dir / "other")));
    // The third open of the directory is held until the test lets it go.
    slow_down_stats_of(root, 250ms, 3, 30s);
    Forker forker(20ms, 30s);
    VectorDatabase slow(small_config(root));
    std::optional<Result<void>> opened;
    std::jthread opening([&] { opened.emplace(slow.init()); });
    ASSERT_TRUE(wait_until_directory_stat_paused(10s)) << "forks never overtook the opening twice";

    std::this_thread::sleep_for(50ms);  // a fork that was under way has returned by now
    const std::uint64_t forks_held_off = forker.forks();
    expect_none_waits_for_the_held_stat(calls_on_other_directories(other, dir / "third"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(forker.forks(), forks_held_off) << "forks went on while the opening held them off";

    EXPECT_TRUE(forker.wait_for_forks(forks_held_off + 5, 10s)) << "forks wait for the open that hangs";
    EXPECT_TRUE(directory_stat_still_paused());
    EXPECT_LT(forker.longest_fork_since_asked(), 5s) << "a fork waited far past the bound";

    resume_directory_stat();
    opening.join();
    stop_slowing_stats();
    ASSERT_TRUE(opened.has_value());
    ASSERT_TRUE(*opened) << opened->error().message;
    EXPECT_EQ(stats_of_slowed_directory(), 3) << "opens of the directory";
    EXPECT_EQ(forker.stop(), 0u) << "children that did not end as told";
    EXPECT_EQ(in_child([&] { return try_flock(root); }), 1)
        << "the opening does not hold its directory's lock";
}

// The forks that an opening holds off wait for its own open of the
// directory, never for another opening of that directory that is inside its
// flock: a file system may keep that one as long as it likes.
TEST(DatabaseForkWindow, AForkNeverWaitsForAnotherOpeningsFlock) {
    TempDir dir;
    const fs::path root = dir / "db";
    fs::create_directories(root);
    VectorDatabase first(small_config(root));
    pause_next_directory_flock(30s);
    std::optional<Result<void>> first_opened;
    std::jthread first_opening([&] { first_opened.emplace(first.init()); });
    ASSERT_TRUE(wait_until_directory_flock_paused(10s)) << "the first opening never locked its directory";

    slow_down_stats_of(root, 100ms);
    Forker forker(20ms, 30s);
    VectorDatabase second(small_config(root));
    std::optional<Result<void>> second_opened;
    std::jthread second_opening([&] { second_opened.emplace(second.init()); });
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (stats_of_slowed_directory() < 3 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(stats_of_slowed_directory(), 3) << "forks never overtook the second opening twice";
    // Its third open is over by now, and it waits for the first opening's flock.
    std::this_thread::sleep_for(300ms);
    (void)forker.longest_fork_since_asked();
    const std::uint64_t forks_before = forker.forks();
    std::this_thread::sleep_for(1s);
    EXPECT_GE(forker.forks(), forks_before + 10) << "forks wait for another opening's flock";
    EXPECT_LT(forker.longest_fork_since_asked(), 500ms);
    EXPECT_TRUE(directory_flock_still_paused());

    resume_directory_flock();
    first_opening.join();
    second_opening.join();
    stop_slowing_stats();
    ASSERT_TRUE(first_opened && second_opened);
    EXPECT_TRUE(*first_opened) << first_opened->error().message;
    EXPECT_TRUE(*second_opened) << second_opened->error().message;
    EXPECT_EQ(forker.stop(), 0u) << "children that did not end as told";
}

// The lock taken on a descriptor that a child copied would be the child's
// too, for the child's whole life: a holder killed (nothing released,
// nothing unlocked) would leave its directory locked for as long as that
// child lives. An opening that a fork overtook takes its lock on a
// descriptor of its own, opened after that fork.
TEST(DatabaseForkWindow, AKilledHolderLeavesItsLockToNoChildForkedDuringItsOpening) {
    TempDir dir;
    const fs::path root = dir / "db";
    int let_go[2];
    int opened[2];
    ASSERT_EQ(::pipe(let_go), 0);
    ASSERT_EQ(::pipe(opened), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        // Only the test may let the grandchild go, however the holder ends.
        ::close(let_go[1]);
        ::close(opened[0]);
        VectorDatabase database(small_config(root));
        HeldOpening opening(database, 5s);
        if (!opening.reached()) ::_exit(2);
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ::alarm(20);
            char byte = 0;
            ::_exit(::read(let_go[0], &byte, 1) == 1 ? 0 : 1);
        }
        if (grandchild < 0 || !opening.finish().empty()) ::_exit(3);
        (void)!::write(opened[1], "x", 1);
        for (;;) ::pause();
    }
    ::close(let_go[0]);
    ::close(opened[1]);
    char byte = 0;
    const bool holds = ::read(opened[0], &byte, 1) == 1;
    ::kill(holder, SIGKILL);
    int status = 0;
    ::waitpid(holder, &status, 0);
    ::close(opened[0]);
    EXPECT_TRUE(holds) << "the holder did not open its directory (status " << status << ")";
    if (holds) {
        EXPECT_EQ(in_child([&] { return try_flock(root); }), 0)
            << "the directory stays locked by a child forked during the killed holder's opening";
    }
    (void)!::write(let_go[1], "x", 1);
    ::close(let_go[1]);
}

// Whatever the fork handlers use exists, and they are registered, before
// any thread can call into the library: made on first use instead, a child
// forked while the process's first opening made them would find an
// initialisation under way that no thread of its own will ever finish, and
// its own first opening would wait for good.
TEST(Scenario, ChildrenForkedDuringTheFirstOpeningOpenTheirOwn) {
    KEZ_SCENARIO_ONLY();
    TempDir dir;
    Forker forker(100us, 20s, [&] {
        VectorDatabase own(small_config(dir / std::to_string(::getpid())));
        return own.init() ? 0 : 1;
    });
    ASSERT_TRUE(forker.wait_for_forks(1));
    VectorDatabase first(small_config(dir / "first"));
    const std::uint64_t forks_before = forker.forks();
    auto ready = first.init();
    ASSERT_TRUE(ready) << ready.error().message;
    EXPECT_TRUE(forker.wait_for_forks(forker.forks() + 20));
    EXPECT_EQ(forker.stop(), 0u) << "children whose own opening failed or never returned, of "
                                 << forker.forks() << " (" << forks_before << " before the first opening)";
}

TEST(DatabaseForkWindow, ChildrenForkedDuringTheProcesssFirstOpeningOpenTheirOwn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // This compiler's sanitizers do not hold their own allocators' locks
    // across fork: a child forked while a busy thread allocates can wait on
    // one of them for good, inside fork or at its first allocation.
    GTEST_SKIP() << "the sanitizer's allocator locks are not fork-safe";
#endif
    TempDir dir;
    EXPECT_TRUE(run_scenario("ChildrenForkedDuringTheFirstOpeningOpenTheirOwn", dir.path()));
}
