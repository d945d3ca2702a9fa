#include "core/atomic_file.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/byte_reader.hpp"
#include "storage_test_support.hpp"

namespace fs = std::filesystem;

namespace {

// Every fsync of this test program passes through here, so that a test can
// see which directories were synced.
std::atomic<ino_t> last_synced_directory{0};

}  // namespace

extern "C" int fsync(int fd) {
    using Fsync = int (*)(int);
    static const auto real = reinterpret_cast<Fsync>(::dlsym(RTLD_NEXT, "fsync"));
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) last_synced_directory = status.st_ino;
    return real(fd);
}

namespace {

mode_t mode_of(const fs::path& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    return status.st_mode & 07777;
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

fs::path fresh_dir(const char* name) {
    fs::path dir =
        fs::temp_directory_path() / ("kez_atomic_" + std::string(name) + "_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

}  // namespace

TEST(AtomicFileWriter, ReplacesTargetOnlyOnCommit) {
    const fs::path dir = fresh_dir("commit");
    const fs::path target = dir / "file.bin";
    ASSERT_TRUE(kez::write_file_atomically(target, "old"));
    {
        auto writer = kez::AtomicFileWriter::create(target);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->write("new contents"));
        EXPECT_EQ(slurp(target), "old");  // abandoned: old file stays
    }
    EXPECT_EQ(slurp(target), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 1);

    auto writer = kez::AtomicFileWriter::create(target);
    ASSERT_TRUE(writer);
    std::string big(3 << 20, 'x');  // larger than the internal buffer
    ASSERT_TRUE(writer->write(big));
    ASSERT_TRUE(writer->commit());
    EXPECT_EQ(slurp(target), big);
    fs::remove_all(dir);
}

TEST(AtomicFileWriter, FailsCleanlyWhereNothingCanBeWritten) {
    auto missing_dir = kez::write_file_atomically("/nonexistent-dir/file", "x");
    ASSERT_FALSE(missing_dir);
    EXPECT_EQ(missing_dir.error().code, kez::ErrorCode::IoError);
}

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
    last_synced_directory = 0;
    ASSERT_TRUE(kez::write_file_atomically(dir / "sub" / "file", "bytes"));
    struct stat status {};
    ::stat((dir / "sub").c_str(), &status);
    EXPECT_EQ(last_synced_directory.load(), status.st_ino);
}

TEST(AtomicFileWriter, ReplacementKeepsPermissionBitsAndNewFilesFollowTheUmask) {
    kez::test::TempDir dir;
    const fs::path target = dir / "file";
    ASSERT_TRUE(kez::write_file_atomically(target, "old"));
    ::chmod(target.c_str(), 0600);
    ASSERT_TRUE(kez::write_file_atomically(target, "new"));
    EXPECT_EQ(slurp(target), "new");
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

TEST(AtomicFileWriter, SymlinkIsFollowedAndItsTargetReplacedInItsOwnDirectory) {
    kez::test::TempDir dir;
    fs::create_directories(dir / "real");
    fs::create_directories(dir / "links");
    ASSERT_TRUE(kez::write_file_atomically(dir / "real" / "file", "old"));
    fs::create_symlink("../real/file", dir / "links" / "file");
    ASSERT_TRUE(kez::write_file_atomically(dir / "links" / "file", "new"));
    EXPECT_TRUE(fs::is_symlink(dir / "links" / "file"));
    EXPECT_EQ(slurp(dir / "real" / "file"), "new");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "links"), fs::directory_iterator{}), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "real"), fs::directory_iterator{}), 1);

    // A dangling link creates the file it names, as writing through it would.
    fs::create_symlink("../real/later", dir / "links" / "later");
    ASSERT_TRUE(kez::write_file_atomically(dir / "links" / "later", "made"));
    EXPECT_TRUE(fs::is_symlink(dir / "links" / "later"));
    EXPECT_EQ(slurp(dir / "real" / "later"), "made");
}

TEST(AtomicFileWriter, TargetThatCannotBeOpenedForWritingIsRefusedAndLeftAlone) {
    kez::test::TempDir dir;
    fs::create_directories(dir / "a_directory");
    auto on_directory = kez::AtomicFileWriter::create(dir / "a_directory");
    ASSERT_FALSE(on_directory);
    EXPECT_EQ(on_directory.error().message, "Failed to open file for writing");
    EXPECT_TRUE(fs::is_directory(dir / "a_directory"));

    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    EXPECT_FALSE(kez::write_file_atomically(dir / "fifo", "x"));
    EXPECT_TRUE(fs::is_fifo(dir / "fifo"));

    const fs::path read_only = dir / "read_only";
    ASSERT_TRUE(kez::write_file_atomically(read_only, "kept"));
    ::chmod(read_only.c_str(), 0444);
    ::chmod(dir.path().c_str(), 0777);
    kez::test::expect_in_child([&] {
        kez::test::drop_privileges();
        auto refused = kez::write_file_atomically(read_only, "lost");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "Failed to open file for writing");
    });
    EXPECT_EQ(slurp(read_only), "kept");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 3);
}

TEST(AtomicFileWriter, StaleTemporariesOfTheTargetAreRemovedAndNothingElse) {
    kez::test::TempDir dir;
    const fs::path target = dir / "index.hnsw";
    for (const char* name : {"index.hnsw.tmp.Ab3xYz", "index.hnsw.tmp.000000"})
        kez::test::write_file(dir / name, "x");
    const std::vector<std::string> kept = {
        "index.hnsw",       "index.hnsw.tmp.short", "index.hnsw.tmp.toolong1", "index.hnsw.tmp.ab-cde",
        "other.tmp.Ab3xYz", "index.hnsw.tmp.dir123"};
    for (const std::string& name : kept) kez::test::write_file(dir / name, "x");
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
