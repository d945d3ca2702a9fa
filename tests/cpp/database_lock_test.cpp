#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "database_fixture.hpp"
#include "kez/vector_database.hpp"
#include "waiting_child.hpp"

namespace fs = std::filesystem;
using namespace kez;
using namespace kez::testing;

namespace {

// Holds a flock on a directory from another process until destroyed.
class ForeignLock {
public:
    explicit ForeignLock(const fs::path& dir) {
        int ready[2];
        if (::pipe(ready) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
            const char locked = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
            (void)::write(ready[1], &locked, 1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char locked = 'n';
        (void)::read(ready[0], &locked, 1);
        ::close(ready[0]);
        if (locked != 'y') throw std::runtime_error("child could not lock");
    }
    ~ForeignLock() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
};

}  // namespace

TEST(DatabaseLock, ReadyDatabaseLocksItsDirectoryAgainstOtherProcessesUntilItGoes) {
    TempDir dir;
    const fs::path root = dir / "db";
    {
        VectorDatabase first = ready_database(small_config(root));
        EXPECT_EQ(in_child([&] { return try_flock(root); }), 1);
        // A moved database takes its lock along.
        VectorDatabase moved = std::move(first);
        EXPECT_EQ(in_child([&] { return try_flock(root); }), 1);
        {
            // Opening the directory again in this process takes the lock over
            // from the earlier database, which it closes, without letting go.
            VectorDatabase second = ready_database(small_config(root));
            EXPECT_TRUE(second.is_ready());
            EXPECT_FALSE(moved.is_ready());
            EXPECT_EQ(in_child([&] { return try_flock(root); }), 1);
        }
        // The closed database holds nothing any more.
        EXPECT_EQ(in_child([&] { return try_flock(root); }), 0);
        EXPECT_FALSE(moved.is_ready());
    }
    EXPECT_EQ(in_child([&] { return try_flock(root); }), 0);
    // The lock is on the directory itself: no lock file appears.
    for (const auto& entry : fs::directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "vectors.bin" || name == "config.json" || name == "models" ||
                    name == "index.hnsw")
            << name;
    }
}

TEST(DatabaseLock, InitRefusesADirectoryLockedByAnotherProcessAndTouchesNothing) {
    TempDir dir;
    const fs::path root = dir / "db";
    fs::create_directories(root);
    {
        ForeignLock other(root);
        VectorDatabase database(small_config(root));
        auto refused = database.init();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, ErrorCode::IoError);
        EXPECT_EQ(refused.error().message, "Database is locked by another process");
        EXPECT_FALSE(database.is_ready());
        EXPECT_TRUE(fs::is_empty(root));
    }
    VectorDatabase database = ready_database(small_config(root));
    EXPECT_TRUE(database.is_ready());
}

TEST(DatabaseLock, FailedInitReleasesTheLock) {
    TempDir dir;
    const fs::path root = dir / "db";
    { VectorDatabase database = ready_database(small_config(root, 4)); }
    VectorDatabase other_dimension(small_config(root, 8));
    ASSERT_FALSE(other_dimension.init());
    EXPECT_EQ(in_child([&] { return try_flock(root); }), 0);
}

TEST(DatabaseLock, ForkedChildDoesNotInheritTheRightToWrite) {
    TempDir dir;
    const fs::path root = dir / "db";
    VectorDatabase database = ready_database(small_config(root));
    const int status = in_child([&] {
        VectorDatabase child(small_config(root));
        auto opened = child.init();
        return !opened && opened.error().message == "Database is locked by another process" ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
}

// A child whose copy of the locked descriptor was never closed (made without
// the fork handlers, as posix_spawn and vfork children are, or one whose
// handler has not run yet) must not keep the lock once the parent lets go.
TEST(DatabaseLock, LettingGoDropsTheLockWhateverCopyAChildKeeps) {
    TempDir dir;
    const fs::path root = dir / "db";
    auto database = std::make_unique<VectorDatabase>(ready_database(small_config(root)));
    WaitingChild child(WaitingChild::Fork::WithoutHandlers);
    ASSERT_TRUE(child.forked()) << "fork failed";
    database.reset();

    EXPECT_EQ(in_child([&] { return try_flock(root); }), 0) << "the child's copy keeps the directory locked";
    VectorDatabase again(small_config(root));
    auto reopened = again.init();
    EXPECT_TRUE(reopened) << (reopened ? "" : reopened.error().message);
    EXPECT_EQ(in_child([&] { return try_flock(root); }), 1) << "the parent's new opening holds no lock";
    EXPECT_TRUE(child.let_go()) << "the child did not end as told";
}

TEST(DatabasePaths, PathWithANulByteIsRefusedBeforeAnyFileAccess) {
    TempDir dir;
    const fs::path cut = dir / "db";
    const fs::path with_nul = fs::path(cut.native() + std::string("\0tail", 5));

    VectorDatabase database(small_config(with_nul));
    auto refused = database.init();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::InvalidArgument);
    EXPECT_EQ(refused.error().message, "Path contains a NUL byte");
    EXPECT_FALSE(fs::exists(cut));

    auto created = create_selvane_db(with_nul);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message, "Path contains a NUL byte");
    EXPECT_FALSE(fs::exists(cut));

    // Even where the shorter path is a database, the longer one is not opened.
    { VectorDatabase real = ready_database(small_config(cut)); }
    auto opened = open_database(with_nul);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, ErrorCode::InvalidArgument);

    VectorDatabase real = ready_database(small_config(cut));
    const fs::path output = dir / "out.jsonl";
    auto exported = real.export_training_data(fs::path(output.native() + std::string("\0x", 2)));
    ASSERT_FALSE(exported);
    EXPECT_EQ(exported.error().code, ErrorCode::InvalidArgument);
    EXPECT_EQ(exported.error().message, "Path contains a NUL byte");
    EXPECT_FALSE(fs::exists(output));
}

TEST(DatabaseLock, ForkedChildDoesNotSynchroniseItsCopyOfTheParentsDatabase) {
    TempDir dir;
    const fs::path root = dir / "db";
    auto parent = std::make_unique<VectorDatabase>(ready_database(small_config(root)));
    add_or_fail(*parent, vector_of(4, 1.0f));
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        char byte = 0;
        (void)::read(go[0], &byte, 1);
        // The parent has closed the directory by now; the child's copy of the
        // parent's database holds only the first vector and must not be
        // written over the parent's files.
        auto child = open_database(root);
        ::_exit(child && child->size() == 2 ? 0 : 1);
    }
    add_or_fail(*parent, vector_of(4, 2.0f));
    parent.reset();
    (void)::write(go[1], "x", 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(go[0]);
    ::close(go[1]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    VectorDatabase reopened = ready_database(small_config(root));
    EXPECT_EQ(reopened.size(), 2u);
}
