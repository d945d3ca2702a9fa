/*
 * The SHA-256 digests are checked against the standard test messages on the portable block
 * function and, on processors with SHA extensions, the hardware one. Messages are fed in pieces
 * that end inside, on, and across 64-byte blocks. A sweep of lengths compares the two block
 * functions where padding adds an extra block. `file_hash` must match `content_hash` on the same
 * bytes and must refuse files it cannot read to their end.
 */
#include "kez/content_hash.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "database_fixture.hpp"
#include "ingest/sha256.hpp"

namespace kez {
namespace {

// `digest` is the expected lowercase hex text that `finish_hex` returns.
struct Vector {
    std::string message;
    const char* digest;
};

// The FIPS 180-4 example messages and the classic long ones.
std::vector<Vector> standard_vectors() {
    return {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmno"
         "pqrs"
         "tnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
}

// Feeds the message `piece` bytes at a time, with a shorter last piece. Pieces of 1 and 63 leave
// partial blocks buffered between updates, and 64 feeds whole blocks.
std::string digest_with(Sha256BlockFunction blocks, const std::string& message, std::size_t piece) {
    Sha256 hash(blocks);
    for (std::size_t at = 0; at < message.size(); at += piece) {
        hash.update(message.data() + at, std::min(piece, message.size() - at));
    }
    return hash.finish_hex();
}

// The portable function is always tested; the hardware one is added only when the processor
// reports support.
std::vector<Sha256BlockFunction> block_functions() {
    std::vector<Sha256BlockFunction> functions = {sha256_blocks_portable};
    if (sha256_hardware_available()) functions.push_back(sha256_blocks_shani);
    return functions;
}

TEST(Sha256, StandardVectorsOnEveryBlockFunctionAndSplit) {
    for (const Sha256BlockFunction blocks : block_functions()) {
        for (const Vector& vector : standard_vectors()) {
            for (const std::size_t piece :
                 {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{1000}}) {
                // One-byte pieces are skipped for the million-byte message only.
                if (piece == 1 && vector.message.size() > 10'000) continue;
                EXPECT_EQ(digest_with(blocks, vector.message, piece), vector.digest)
                    << vector.message.size() << " bytes in pieces of " << piece;
            }
        }
    }
    for (const Vector& vector : standard_vectors()) EXPECT_EQ(sha256_hex(vector.message), vector.digest);
}

TEST(Sha256, BlockFunctionsAgreeAroundThePaddingBoundaries) {
    if (!sha256_hardware_available()) GTEST_SKIP() << "no SHA extensions on this processor";
    std::string message;
    // In SHA-256 padding, a length of 56 or more modulo 64 needs an extra block for the length
    // field. Lengths 0 to 299 cross that point several times.
    for (int length = 0; length < 300; ++length) {
        EXPECT_EQ(digest_with(sha256_blocks_shani, message, 64),
                  digest_with(sha256_blocks_portable, message, 64))
            << length;
        // Each pass adds one byte, so the same buffer serves every length; the multiplier varies
        // the byte values.
        message.push_back(static_cast<char>(length * 131 + 7));
    }
}

TEST(FileHash, HashesTheBytesOfAFile) {
    testing::TempDir dir;
    // The explicit count of 21 keeps the embedded NUL bytes in the string.
    const std::string bytes("line one\r\nline\0two\r\n\0", 21);
    testing::write_text(dir / "mixed.bin", bytes);
    const auto digest = file_hash(dir / "mixed.bin");
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, "66e0434364b03a7fb66378cbcca7f2aadcfa1093ca6758f1b487b448090dc9c9");
    // The digest equals the in-memory hash of the same bytes, so the CR LF pairs and NULs are read
    // exactly as stored.
    EXPECT_EQ(*digest, content_hash(bytes));

    testing::write_text(dir / "empty", "");
    EXPECT_EQ(file_hash(dir / "empty").value(), sha256_hex(""));
}

TEST(FileHash, RefusesWhatItCannotReadWhole) {
    testing::TempDir dir;
    const auto missing = file_hash(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ErrorCode::IoError);
    EXPECT_EQ(missing.error().message, "Failed to open file");

    // Neither blocks on a FIFO without writer nor reads a directory or a
    // device without end.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    // A FIFO, a directory and a character device each get the same not-a-regular-file error.
    for (const std::filesystem::path& path : {dir / "pipe", dir.path(), std::filesystem::path("/dev/zero")}) {
        const auto refused = file_hash(path);
        ASSERT_FALSE(refused) << path;
        EXPECT_EQ(refused.error().message, "Failed to open file: not a regular file") << path;
    }

    // A read that fails part-way is an error, not the digest of a prefix:
    // this regular file fails its first read.
    const auto unreadable = file_hash("/proc/self/mem");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().message, "Failed to read file");
}

}  // namespace
}  // namespace kez
