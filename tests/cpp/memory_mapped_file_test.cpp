/*
 * Tests MemoryMappedFile, which maps a file into memory for reading or writing. open_write creates
 * or truncates a file and fully allocates the requested size; open_read maps a file privately;
 * open_existing maps a file in place and otherwise falls back to reading; resize grows writable
 * mappings in whole pages; moves hand the file over. size() reports the size at opening, while
 * mapped_size() reports the mapping's extent. Tests that need a file size limit or dropped
 * privileges run inside expect_in_child.
 */
#include "kez/memory_mapped_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "storage_test_support.hpp"

namespace fs = std::filesystem;
using kez::MemoryMappedFile;
using kez::test::allocated_bytes;
using kez::test::read_file;
using kez::test::TempDir;
using kez::test::write_file;

namespace {

// Bytes the file system has actually set aside for the file.
void fill(MemoryMappedFile& file, std::uint64_t offset, const std::string& bytes) {
    // Copies bytes into the mapping at offset; the caller keeps offset + size within
    // mapped_size().
    std::memcpy(static_cast<char*>(file.data()) + offset, bytes.data(), bytes.size());
}

// Copies length bytes of the mapping, starting at offset, into a string.
std::string mapped(const MemoryMappedFile& file, std::uint64_t offset, std::size_t length) {
    return std::string(static_cast<const char*>(file.data()) + offset, length);
}

}  // namespace

TEST(MemoryMappedFile, WriteMappingReachesTheFileWithEveryBlockAllocated) {
    TempDir dir;
    const fs::path path = dir / "nested/deeper/data.bin";  // parents are created
    MemoryMappedFile file;
    ASSERT_TRUE(file.open_write(path, 10'000));
    EXPECT_TRUE(file.writable());
    // A new file reports size 0 while its mapping spans the requested 10000 bytes.
    EXPECT_EQ(file.size(), 0u);
    EXPECT_EQ(file.mapped_size(), 10'000u);
    EXPECT_EQ(fs::file_size(path), 10'000u);  // exact, not rounded
    // Not a sparse file: a full disk cannot surprise a later store.
    EXPECT_GE(allocated_bytes(path), 10'000u);

    fill(file, 9'990, "tail bytes");
    file.close();
    EXPECT_EQ(file.data(), nullptr);
    // close unmaps the file, yet path() is kept.
    EXPECT_EQ(file.path(), path);  // kept after close
    // Bytes stored through the mapping are in the file after close.
    EXPECT_EQ(read_file(path).substr(9'990), "tail bytes");
}

TEST(MemoryMappedFile, OpenWriteTruncatesAndRefusesWhatItCannotCreate) {
    TempDir dir;
    const fs::path path = dir / "data.bin";
    write_file(path, "old content");

    MemoryMappedFile file;
    // A size of zero cannot be mapped, and this fails only after the file was truncated.
    auto empty = file.open_write(path, 0);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "Failed to mmap file");
    EXPECT_EQ(empty.error().code, kez::ErrorCode::IoError);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(fs::file_size(path), 0u);  // the old content is gone
    EXPECT_FALSE(file.is_open());

    auto on_directory = file.open_write(dir.path(), 16);
    ASSERT_FALSE(on_directory);
    EXPECT_EQ(on_directory.error().message, "Failed to create file: " + dir.path().native());
    // writable() and path() keep the values from this failed attempt.
    EXPECT_TRUE(file.writable());
    EXPECT_EQ(file.path(), dir.path());
}

TEST(MemoryMappedFile, ReadMappingIsPrivateAndFixedInSize) {
    TempDir dir;
    const fs::path path = dir / "data.bin";
    write_file(path, "read me");

    MemoryMappedFile file;
    ASSERT_TRUE(file.open_read(path));
    EXPECT_FALSE(file.writable());
    EXPECT_EQ(file.size(), 7u);
    EXPECT_EQ(mapped(file, 0, 7), "read me");
    // Syncing a read mapping succeeds with nothing to write back.
    EXPECT_TRUE(file.sync());  // nothing to flush

    // resize refuses read mappings and leaves the mapped bytes as they were.
    auto grown = file.resize(1 << 20);
    ASSERT_FALSE(grown);
    EXPECT_EQ(grown.error().message, "Cannot resize read-only mapping");
    EXPECT_EQ(mapped(file, 0, 7), "read me");  // unchanged

    const fs::path missing = dir / "missing.bin";
    auto absent = file.open_read(missing);
    ASSERT_FALSE(absent);
    // The missing file is reported, and the earlier mapping of data.bin is gone.
    EXPECT_EQ(absent.error().message, "File does not exist: " + missing.native());
    EXPECT_FALSE(file.is_open());
    EXPECT_EQ(file.data(), nullptr);

    const fs::path empty = dir / "empty.bin";
    write_file(empty, "");
    // An empty file opens successfully without any mapping: data() is null and is_open() is false.
    ASSERT_TRUE(file.open_read(empty));
    EXPECT_EQ(file.data(), nullptr);
    EXPECT_EQ(file.size(), 0u);
    EXPECT_FALSE(file.is_open());  // no descriptor for an empty file
}

TEST(MemoryMappedFile, ResizeGrowsToWholePagesAndKeepsTheBytes) {
    TempDir dir;
    const fs::path path = dir / "data.bin";
    MemoryMappedFile file;
    ASSERT_TRUE(file.open_write(path, 4096));
    fill(file, 0, "head");
    fill(file, 4090, "end");

    // 4096 is not above the current mapping, so neither the mapping nor the file changes.
    ASSERT_TRUE(file.resize(4096));  // not above the mapping: nothing happens
    EXPECT_EQ(file.mapped_size(), 4096u);
    EXPECT_EQ(fs::file_size(path), 4096u);

    // 4196 rounds up to the next page multiple, 8192 with 4096-byte pages. The file grows with it
    // and is allocated, not sparse.
    ASSERT_TRUE(file.resize(4096 + 100));
    EXPECT_EQ(file.mapped_size(), 8192u);
    EXPECT_EQ(fs::file_size(path), 8192u);
    EXPECT_GE(allocated_bytes(path), 8192u);
    EXPECT_EQ(file.size(), 0u);  // resize leaves the opened size alone
    EXPECT_EQ(mapped(file, 0, 4), "head");
    EXPECT_EQ(mapped(file, 4090, 3), "end");
    fill(file, 8000, "grown");
    ASSERT_TRUE(file.sync());
    // sync pushes the bytes stored in the grown part to the file.
    EXPECT_EQ(read_file(path).substr(8000, 5), "grown");
}

TEST(MemoryMappedFile, FailedGrowthReportsAnErrorAndKeepsTheMapping) {
    TempDir dir;
    const fs::path path = dir / "data.bin";
    kez::test::expect_in_child([&] {
        // 64 KiB is below the 1 MiB requested next; the child process keeps this limit out of the
        // runner.
        kez::test::limit_file_size(64 * 1024);
        MemoryMappedFile file;
        auto too_big = file.open_write(path, 1 << 20);
        ASSERT_FALSE(too_big);
        EXPECT_EQ(too_big.error().message, "Failed to set file size");
        EXPECT_FALSE(file.is_open());

        ASSERT_TRUE(file.open_write(path, 4096));
        fill(file, 0, "still here");
        // The growth fails, and the mapping, file size and contents stay at 4096 bytes.
        auto grown = file.resize(1 << 20);
        ASSERT_FALSE(grown);
        EXPECT_EQ(grown.error().message, "Failed to extend file");
        EXPECT_EQ(file.mapped_size(), 4096u);
        EXPECT_EQ(fs::file_size(path), 4096u);  // nothing half-extended
        ASSERT_NE(file.data(), nullptr);
        EXPECT_EQ(mapped(file, 0, 10), "still here");

        kez::test::unlimit_file_size();
        // With the limit lifted, the same resize succeeds and keeps the bytes.
        ASSERT_TRUE(file.resize(1 << 20));
        EXPECT_EQ(mapped(file, 0, 10), "still here");
    });
}

TEST(MemoryMappedFile, OpenExistingWritesInPlaceAndAllocatesSparseFiles) {
    TempDir dir;
    const fs::path path = dir / "data.bin";
    {
        std::ofstream out(path, std::ios::binary);
        out << "prefix";
    }
    // Only "prefix" is written; the rest is a hole, so fewer than 1 MiB are allocated.
    fs::resize_file(path, 1 << 20);  // a hole of almost a mebibyte
    ASSERT_LT(allocated_bytes(path), 1u << 20);

    MemoryMappedFile file;
    // Opening in place maps the whole current size and allocates the hole.
    ASSERT_TRUE(file.open_existing(path));
    EXPECT_TRUE(file.writable());
    EXPECT_EQ(file.size(), 1u << 20);
    EXPECT_EQ(mapped(file, 0, 6), "prefix");
    EXPECT_GE(allocated_bytes(path), 1u << 20);
    fill(file, (1 << 20) - 5, "later");
    // One byte past 1 MiB rounds up to one more 4096-byte page.
    ASSERT_TRUE(file.resize((1 << 20) + 1));
    EXPECT_EQ(file.mapped_size(), (1u << 20) + 4096);
    file.close();
    const std::string bytes = read_file(path);
    EXPECT_EQ(bytes.substr(0, 6), "prefix");
    EXPECT_EQ(bytes.substr((1 << 20) - 5, 5), "later");
}

TEST(MemoryMappedFile, OpenExistingFallsBackToReadingAnUnwritableFile) {
    TempDir dir;
    const fs::path path = dir / "data.bin";
    write_file(path, "read only");
    // The directory stays traversable for the unprivileged child, and the file becomes read-only
    // for everyone.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    kez::test::expect_in_child([&] {
        // Dropping privileges makes the permission bits apply to the child.
        kez::test::drop_privileges();
        MemoryMappedFile file;
        // Opening for writing is refused, so the file is mapped for reading instead.
        ASSERT_TRUE(file.open_existing(path));
        EXPECT_FALSE(file.writable());
        EXPECT_EQ(mapped(file, 0, 9), "read only");
        auto grown = file.resize(1 << 16);
        ASSERT_FALSE(grown);
        EXPECT_EQ(grown.error().message, "Cannot resize read-only mapping");
    });
}

TEST(MemoryMappedFile, MovesHandOverTheFile) {
    TempDir dir;
    const fs::path first = dir / "first.bin";
    const fs::path second = dir / "second.bin";
    MemoryMappedFile source;
    ASSERT_TRUE(source.open_write(first, 4096));
    fill(source, 0, "first");

    MemoryMappedFile target(std::move(source));
    // The moved-from object is left empty: no mapping, an empty path, not writable.
    EXPECT_FALSE(source.is_open());
    EXPECT_EQ(source.data(), nullptr);
    EXPECT_TRUE(source.path().empty());
    EXPECT_FALSE(source.writable());
    source.close();  // must not touch the file the target owns
    EXPECT_EQ(mapped(target, 0, 5), "first");

    MemoryMappedFile other;
    ASSERT_TRUE(other.open_write(second, 4096));
    fill(other, 0, "second");
    // Move assignment first closes the target's own file; its bytes are in first.bin afterwards.
    target = std::move(other);  // closes (and flushes) "first"
    EXPECT_EQ(read_file(first).substr(0, 5), "first");
    EXPECT_EQ(mapped(target, 0, 6), "second");
    EXPECT_EQ(target.path(), second);

    auto& self = target;
    // A self-move keeps the mapping intact.
    target = std::move(self);
    EXPECT_EQ(mapped(target, 0, 6), "second");
}
