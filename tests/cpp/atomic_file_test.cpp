/*
 * Tests for the atomic file writer and for ByteReader. A new file replaces its target only on
 * commit() or install(), and a writer that is dropped takes its temporary with it unless
 * keep_temporary() was called. Other tests cover permission bits, symlinks, refused targets and
 * the removal of stale temporaries. The fsync defined below records the inode of the last
 * directory synced, which lets a test check the sync that follows a rename. One test runs in a
 * child process with privileges dropped, so that file permission bits are enforced.
 */
#include "io/atomic_file.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "io/byte_reader.hpp"
#include "storage_test_support.hpp"

namespace fs = std::filesystem;

namespace {

// Every fsync of this test program passes through here, so that a test can
// see which directories were synced.
std::atomic<ino_t> last_synced_directory{0};

}  // namespace

// Because this definition has C linkage, fsync calls in this program resolve to it first. It
// records the inode whenever fd is a directory and then forwards to the next fsync, which
// dlsym(RTLD_NEXT) looks up once on the first call.
extern "C" int fsync(int fd) {
    using Fsync = int (*)(int);
    static const auto real = reinterpret_cast<Fsync>(::dlsym(RTLD_NEXT, "fsync"));
    struct stat status {};
    // If fstat fails, the recorded inode stays as it was, and the real fsync still runs and its
    // result is returned.
    if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) last_synced_directory = status.st_ino;
    return real(fd);
}

namespace {

// Only the permission and special bits (mask 07777) are kept, so results compare directly with
// octal modes such as 0600. A failed stat leaves status zeroed and gives 0.
mode_t mode_of(const fs::path& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    return status.st_mode & 07777;
}

using kez::test::read_file;

}  // namespace

// The first writer is destroyed without commit(), so the old contents must survive. The second
// writes 3 << 20 = 3,145,728 bytes and must deliver all of them through commit().
TEST(AtomicFileWriter, ReplacesTargetOnlyOnCommit) {
    const kez::test::TempDir scratch("atomic_commit");
    const fs::path& dir = scratch.path();
    const fs::path target = dir / "file.bin";
    ASSERT_TRUE(kez::write_file_atomically(target, "old"));
    {
        auto writer = kez::AtomicFileWriter::create(target);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->write("new contents"));
        EXPECT_EQ(read_file(target), "old");  // abandoned: old file stays
    }
    EXPECT_EQ(read_file(target), "old");
    // A count of one entry shows that the abandoned writer removed its temporary.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 1);

    auto writer = kez::AtomicFileWriter::create(target);
    ASSERT_TRUE(writer);
    std::string big(3 << 20, 'x');  // larger than the internal buffer
    ASSERT_TRUE(writer->write(big));
    ASSERT_TRUE(writer->commit());
    EXPECT_EQ(read_file(target), big);
}

// commit() in steps, for files replaced together: the new contents wait,
// complete, beside the target until install(), and go with the writer unless
// it hands them over.
TEST(AtomicFileWriter, APreparedWriterReplacesNothingUntilInstalled) {
    const kez::test::TempDir scratch("atomic_prepare");
    const fs::path& dir = scratch.path();
    const fs::path target = dir / "file.bin";
    ASSERT_TRUE(kez::write_file_atomically(target, "old"));
    // Each call gives a writer that has written and prepared but not installed.
    // std::move(writer).value() moves the writer out of the result, so the enclosing block owns it
    // and its destructor.
    const auto prepared = [&](const std::string& bytes) {
        auto writer = kez::AtomicFileWriter::create(target);
        EXPECT_TRUE(writer);
        EXPECT_TRUE(writer->write(bytes));
        EXPECT_TRUE(writer->prepare());
        return std::move(writer).value();
    };
    fs::path abandoned;
    {
        auto writer = prepared("abandoned");
        abandoned = writer.temporary();
        EXPECT_EQ(abandoned.parent_path(), dir);
        EXPECT_EQ(read_file(abandoned), "abandoned");
        EXPECT_EQ(read_file(target), "old");
        EXPECT_FALSE(writer.write("more"));  // the temporary is closed
    }
    EXPECT_FALSE(fs::exists(abandoned));
    EXPECT_EQ(read_file(target), "old");

    fs::path kept;
    {
        auto writer = prepared("kept");
        kept = writer.temporary();
        // After keep_temporary() the destructor leaves the file in place, so the test removes it
        // itself.
        writer.keep_temporary();
    }
    EXPECT_EQ(read_file(kept), "kept");
    EXPECT_EQ(read_file(target), "old");
    fs::remove(kept);

    {
        // A rename that fails leaves the temporary to its writer.
        auto writer = prepared("refused");
        // The target is turned into a directory that has an entry inside, so renaming the
        // temporary onto it fails.
        fs::remove(target);
        fs::create_directories(target / "inside");
        auto renamed = writer.rename_into_place();
        ASSERT_FALSE(renamed);
        EXPECT_EQ(renamed.error().message, "Failed to replace file");
        EXPECT_EQ(read_file(writer.temporary()), "refused");
        abandoned = writer.temporary();
    }
    // The temporary kept after the failed rename was deleted when its writer went out of scope.
    EXPECT_FALSE(fs::exists(abandoned));
    fs::remove_all(target);

    auto writer = prepared("new");
    ASSERT_TRUE(writer.install());
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 1);
    // A second install() fails and leaves the target alone.
    EXPECT_FALSE(writer.install());  // nothing is left to install
    EXPECT_EQ(read_file(target), "new");
}

// A parent directory that does not exist is reported as an IoError result.
TEST(AtomicFileWriter, FailsCleanlyWhereNothingCanBeWritten) {
    auto missing_dir = kez::write_file_atomically("/nonexistent-dir/file", "x");
    ASSERT_FALSE(missing_dir);
    EXPECT_EQ(missing_dir.error().code, kez::ErrorCode::IoError);
}

// The bytes 1,0,0,0 read as 1. The second read needs four bytes but only 7 and 8 remain, so it
// fails without consuming them, and remaining() stays 2. fits(1, 2) is accepted with two bytes
// left, while fits(UINT64_MAX, 8) is refused.
TEST(ByteReader, RefusesReadsPastTheEnd) {
    const std::byte bytes[6] = {std::byte{1}, std::byte{0}, std::byte{0},
                                std::byte{0}, std::byte{7}, std::byte{8}};
    kez::ByteReader reader{std::span<const std::byte>(bytes)};
    std::uint32_t value = 0;
    ASSERT_TRUE(reader.read(value));
    EXPECT_EQ(value, 1u);
    EXPECT_FALSE(reader.read(value));  // only two bytes remain
    EXPECT_EQ(reader.remaining(), 2u);
    EXPECT_TRUE(reader.fits(1, 2));
    EXPECT_FALSE(reader.fits(UINT64_MAX, 8));
    EXPECT_TRUE(reader.skip(2));
    EXPECT_TRUE(reader.at_end());
}

TEST(AtomicFileWriter, SyncsTheDirectoryAfterTheRename) {
    kez::test::TempDir dir;
    fs::create_directories(dir / "sub");
    // The inode is reset first so that only syncs made by this write can match.
    last_synced_directory = 0;
    ASSERT_TRUE(kez::write_file_atomically(dir / "sub" / "file", "bytes"));
    struct stat status {};
    ::stat((dir / "sub").c_str(), &status);
    EXPECT_EQ(last_synced_directory.load(), status.st_ino);
}

// A replaced file keeps the target's existing mode (0600, then 0640). A new file gets 0666 with
// the umask bits cleared: umask 077 gives 0600, 022 gives 0644 and 0 gives 0666. The umask is
// restored right after each write.
TEST(AtomicFileWriter, ReplacementKeepsPermissionBitsAndNewFilesFollowTheUmask) {
    kez::test::TempDir dir;
    const fs::path target = dir / "file";
    ASSERT_TRUE(kez::write_file_atomically(target, "old"));
    ::chmod(target.c_str(), 0600);
    ASSERT_TRUE(kez::write_file_atomically(target, "new"));
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(mode_of(target), 0600u);
    ::chmod(target.c_str(), 0640);
    ASSERT_TRUE(kez::write_file_atomically(target, "newer"));
    EXPECT_EQ(mode_of(target), 0640u);

    for (const mode_t mask : {mode_t{077}, mode_t{022}, mode_t{0}}) {
        const mode_t previous = ::umask(mask);
        const fs::path fresh = dir / ("fresh" + std::to_string(mask));
        ASSERT_TRUE(kez::write_file_atomically(fresh, "x"));
        ::umask(previous);
        EXPECT_EQ(mode_of(fresh), 0666u & ~mask) << "umask " << mask;
    }
}

// Writing through a symlink replaces the file it points to and leaves the link as a link. One
// entry in each directory shows that no temporary was left beside either the link or the real
// file.
TEST(AtomicFileWriter, SymlinkIsFollowedAndItsTargetReplacedInItsOwnDirectory) {
    kez::test::TempDir dir;
    fs::create_directories(dir / "real");
    fs::create_directories(dir / "links");
    ASSERT_TRUE(kez::write_file_atomically(dir / "real" / "file", "old"));
    fs::create_symlink("../real/file", dir / "links" / "file");
    ASSERT_TRUE(kez::write_file_atomically(dir / "links" / "file", "new"));
    EXPECT_TRUE(fs::is_symlink(dir / "links" / "file"));
    EXPECT_EQ(read_file(dir / "real" / "file"), "new");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "links"), fs::directory_iterator{}), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "real"), fs::directory_iterator{}), 1);

    // A dangling link creates the file it names, as writing through it would.
    fs::create_symlink("../real/later", dir / "links" / "later");
    ASSERT_TRUE(kez::write_file_atomically(dir / "links" / "later", "made"));
    EXPECT_TRUE(fs::is_symlink(dir / "links" / "later"));
    EXPECT_EQ(read_file(dir / "real" / "later"), "made");
}

TEST(AtomicFileWriter, TargetThatCannotBeOpenedForWritingIsRefusedAndLeftAlone) {
    kez::test::TempDir dir;
    fs::create_directories(dir / "a_directory");
    auto on_directory = kez::AtomicFileWriter::create(dir / "a_directory");
    ASSERT_FALSE(on_directory);
    EXPECT_EQ(on_directory.error().message, "Failed to open file for writing");
    EXPECT_TRUE(fs::is_directory(dir / "a_directory"));

    // The FIFO is still a FIFO afterwards, so the refusal did not put a regular file in its place.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    EXPECT_FALSE(kez::write_file_atomically(dir / "fifo", "x"));
    EXPECT_TRUE(fs::is_fifo(dir / "fifo"));

    const fs::path read_only = dir / "read_only";
    ASSERT_TRUE(kez::write_file_atomically(read_only, "kept"));
    ::chmod(read_only.c_str(), 0444);
    ::chmod(dir.path().c_str(), 0777);
    // The child drops privileges because a privileged process could open the 0444 file anyway. The
    // directory is set to 0777 so the child can reach the open, and the refusal comes from the
    // file's own mode.
    kez::test::expect_in_child([&] {
        kez::test::drop_privileges();
        auto refused = kez::write_file_atomically(read_only, "lost");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "Failed to open file for writing");
    });
    EXPECT_EQ(read_file(read_only), "kept");
    // The three entries are the directory, the FIFO and the read-only file, so none of the
    // refusals left a temporary behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 3);
}

// Only the target's name plus ".tmp." plus six letters or digits is removed. Names that are too
// short, too long, contain a hyphen or belong to another target are kept, and so is a directory
// with a matching name.
TEST(AtomicFileWriter, StaleTemporariesOfTheTargetAreRemovedAndNothingElse) {
    kez::test::TempDir dir;
    const fs::path target = dir / "index.hnsw";
    for (const char* name : {"index.hnsw.tmp.Ab3xYz", "index.hnsw.tmp.000000"})
        kez::test::write_file(dir / name, "x");
    const std::vector<std::string> kept = {
        "index.hnsw",       "index.hnsw.tmp.short", "index.hnsw.tmp.toolong1", "index.hnsw.tmp.ab-cde",
        "other.tmp.Ab3xYz", "index.hnsw.tmp.dir123"};
    for (const std::string& name : kept) kez::test::write_file(dir / name, "x");
    // The file is swapped for a directory of the same, otherwise matching name, and that directory
    // must survive.
    fs::remove(dir / "index.hnsw.tmp.dir123");
    fs::create_directories(dir / "index.hnsw.tmp.dir123");
    kez::remove_stale_temporaries(target);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = kept;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
}
