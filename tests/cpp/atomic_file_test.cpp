#include "core/atomic_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/byte_reader.hpp"

namespace fs = std::filesystem;

namespace {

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
