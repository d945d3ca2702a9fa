/*
 * Tests FlatIndex: adding, refusing duplicates and wrong lengths, lookups, exact search checked
 * against kez::brute_force_knn, and its file format. The file tests build bytes by hand with put
 * and header, in host byte order. They write each candidate through load_bytes to one fixed path,
 * which every call overwrites, and check FlatIndex::load's refusals with expect_invalid. The
 * layout they pin down is a 21-byte header (magic, version, dimension, metric byte, record count)
 * followed by records of an 8-byte id and then the dimension's floats.
 */
#include "kez/flat_index.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kez/vector_ops.hpp"
#include "storage_test_support.hpp"

namespace {

using kez::DistanceMetric;
using kez::ErrorCode;
using kez::FlatIndex;
using kez::Vector;
using kez::VectorView;
using kez::test::TempDir;

// Components are drawn from a standard normal, so vectors point in every direction and none is
// likely to be zero, which keeps Cosine distances defined.
Vector random_vector(std::uint32_t dim, std::mt19937& rng) {
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    Vector v(dim);
    for (float& x : v.data) x = gauss(rng);
    return v;
}

// Appends the raw bytes of `value` in host byte order, the same order the index writes, so
// hand-built files match saved ones.
template <class T>
void put(std::string& bytes, T value) {
    bytes.append(reinterpret_cast<const char*>(&value), sizeof(T));
}

// Appended field by field with no padding, so the header is 4 + 4 + 4 + 1 + 8 = 21 bytes whatever
// the struct layout would be.
std::string header(std::uint32_t magic, std::uint32_t version, std::uint32_t dim, std::uint8_t metric,
                   std::uint64_t count) {
    std::string bytes;
    put(bytes, magic);
    put(bytes, version);
    put(bytes, dim);
    put(bytes, metric);
    put(bytes, count);
    return bytes;
}

constexpr std::uint32_t MAGIC = 0x464C4154;

// Every call writes the same file name, so a later call overwrites the bytes of the earlier one.
kez::Result<FlatIndex> load_bytes(const TempDir& dir, const std::string& bytes) {
    kez::test::write_file(dir / "index.flat", bytes);
    return FlatIndex::load((dir / "index.flat").string());
}

// ASSERT_FALSE returns from this helper only, so a file that loads is reported and the caller goes
// on to its next case.
void expect_invalid(const kez::Result<FlatIndex>& loaded,
                    const std::string& message = "Invalid file format") {
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().code, ErrorCode::InvalidFormat);
    EXPECT_EQ(loaded.error().message, message);
}

}  // namespace

// Dimension 3 with L2; ids are added out of order (70, then 5) to show ids are keys, not
// positions.
TEST(FlatIndex, AddLookUpAndRefusals) {
    FlatIndex index(3, DistanceMetric::L2);
    const std::vector<float> a = {1, 2, 3};
    const std::vector<float> b = {4, 5, 6};
    const std::vector<float> short_one = {1, 2};
    ASSERT_TRUE(index.add(70, {a.data(), 3}));
    ASSERT_TRUE(index.add(5, {b.data(), 3}));

    // The refused duplicate must leave id 70's vector as `a`, which the get_vector check below
    // confirms.
    auto duplicate = index.add(70, {b.data(), 3});
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().code, ErrorCode::DuplicateId);
    EXPECT_EQ(duplicate.error().message, "ID already exists");
    auto wrong_length = index.add(9, {short_one.data(), 2});
    ASSERT_FALSE(wrong_length);
    EXPECT_EQ(wrong_length.error().code, ErrorCode::DimensionMismatch);
    EXPECT_EQ(wrong_length.error().message, "Dimension mismatch");

    EXPECT_EQ(index.size(), 2u);
    EXPECT_TRUE(index.contains(70));
    EXPECT_FALSE(index.contains(9));
    EXPECT_EQ(index.get_vector(70)->data, a);  // unchanged by the refused duplicate
    EXPECT_EQ(index.get_vector(5)->dim, 3u);
    EXPECT_FALSE(index.get_vector(9));

    // Querying with `b` itself puts id 5 first at exactly 0, and k = 10 above the size returns
    // only the 2 stored.
    const auto hits = index.search({b.data(), 3}, 10);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].id, 5u);
    EXPECT_EQ(hits[0].distance, 0.0f);
    EXPECT_EQ(hits[1].id, 70u);
    EXPECT_TRUE(index.search({short_one.data(), 2}, 10).empty());
    // A fresh index with no vectors answers any query with no hits.
    EXPECT_TRUE(FlatIndex(3, DistanceMetric::Cosine).search({a.data(), 3}, 10).empty());
}

// Each metric and dimension pair gets a fresh index of 1500 vectors; 33 is not a multiple of 8, so
// a tail after any 8-wide step is covered too.
TEST(FlatIndex, AnswersExactlyAsTheExhaustiveSearch) {
    std::mt19937 rng(11);
    for (DistanceMetric metric : {DistanceMetric::Cosine, DistanceMetric::L2, DistanceMetric::DotProduct,
                                  DistanceMetric::L2Squared}) {
        for (std::uint32_t dim : {5u, 8u, 33u}) {
            FlatIndex index(dim, metric);
            std::vector<Vector> vectors;
            std::vector<std::uint64_t> ids;
            for (int i = 0; i < 1500; ++i) {  // grows the buffer many times
                vectors.push_back(random_vector(dim, rng));
                // 1,000,003 mod 999,983 is 20, so the id is 20·i + 17 for i below 1500 (17, 37,
                // 57, ...), all distinct and not equal to insertion positions.
                ids.push_back(1'000'003ULL * static_cast<std::uint64_t>(i) % 999'983ULL + 17);
                ASSERT_TRUE(index.add(ids.back(), vectors.back().view()));
            }
            for (int q = 0; q < 5; ++q) {
                const Vector query = random_vector(dim, rng);
                // k = 2000 exceeds the 1500 stored, so every vector must come back in the same
                // order.
                for (std::uint64_t k : {1u, 10u, 2000u}) {
                    const auto expected = kez::brute_force_knn(query.view(), vectors, k, metric);
                    const auto actual = index.search(query.view(), k);
                    ASSERT_EQ(actual.size(), expected.size());
                    for (std::size_t i = 0; i < actual.size(); ++i) {
                        // brute_force_knn reports positions in `vectors`, which `ids` maps back to
                        // the ids the index was given.
                        ASSERT_EQ(actual[i].id, ids[expected[i].id]);
                        // Comparing bit patterns demands identical float results, not merely close
                        // ones, so the index must compute distances exactly as the exhaustive
                        // search does.
                        ASSERT_EQ(std::bit_cast<std::uint32_t>(actual[i].distance),
                                  std::bit_cast<std::uint32_t>(expected[i].distance));
                    }
                }
            }
        }
    }
}

// An empty DotProduct index saves as the 21-byte header alone, with metric byte 2 and count 0.
TEST(FlatIndexFile, LayoutOfTheHeaderAndARecord) {
    TempDir dir;
    FlatIndex index(2, DistanceMetric::DotProduct);
    ASSERT_TRUE(index.save((dir / "empty").string()));
    const std::string empty = kez::test::read_file(dir / "empty");
    ASSERT_EQ(empty.size(), 21u);
    // The file starts with four bytes of magic, then version 1 as four little-endian bytes.
    EXPECT_EQ(empty.substr(0, 8), std::string("TALF\x01\x00\x00\x00", 8));
    EXPECT_EQ(empty, header(MAGIC, 1, 2, 2, 0));

    const std::vector<float> v = {1.5f, -2.0f};
    ASSERT_TRUE(index.add(0x0102030405060708ULL, {v.data(), 2}));
    ASSERT_TRUE(index.save((dir / "one").string()));
    // One record adds 8 + 2 × 4 = 16 bytes: the id, then both floats in order.
    std::string expected = header(MAGIC, 1, 2, 2, 1);
    put(expected, std::uint64_t{0x0102030405060708ULL});
    put(expected, 1.5f);
    put(expected, -2.0f);
    EXPECT_EQ(kez::test::read_file(dir / "one"), expected);
}

TEST(FlatIndexFile, RoundTripKeepsEverything) {
    TempDir dir;
    std::mt19937 rng(5);
    // 200 names no enumerator, yet load must keep the byte and save must write it back unchanged.
    FlatIndex index(17, static_cast<DistanceMetric>(200));  // any metric byte survives
    for (std::uint64_t id = 0; id < 300; ++id) ASSERT_TRUE(index.add(id * 3, random_vector(17, rng).view()));
    const auto path = (dir / "index.flat").string();
    ASSERT_TRUE(index.save(path));
    auto loaded = FlatIndex::load(path);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->dimension(), 17u);
    EXPECT_EQ(static_cast<int>(loaded->metric()), 200);
    EXPECT_EQ(loaded->size(), 300u);
    for (std::uint64_t id = 0; id < 300; ++id)
        EXPECT_EQ(loaded->get_vector(id * 3)->data, index.get_vector(id * 3)->data);
    const Vector query = random_vector(17, rng);
    const auto before = index.search(query.view(), 300);
    const auto after = loaded->search(query.view(), 300);
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].id, before[i].id);
        EXPECT_EQ(after[i].distance, before[i].distance);
    }
    // Saving the loaded index again must give the very same bytes, so nothing is reordered or lost
    // in a round trip.
    ASSERT_TRUE(loaded->save((dir / "again").string()));
    EXPECT_EQ(kez::test::read_file(dir / "again"), kez::test::read_file(path));

    // A header that names a huge dimension but no records allocates nothing.
    auto huge = load_bytes(dir, header(MAGIC, 1, 0xFFFFFFFFu, 0, 0));
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->dimension(), 0xFFFFFFFFu);
    EXPECT_EQ(huge->size(), 0u);
}

// Two records both carry id 4, with vectors 10 and 20; the metric byte is 1.
TEST(FlatIndexFile, LaterRecordOfAnIdTakesTheMapOver) {
    TempDir dir;
    std::string bytes = header(MAGIC, 1, 1, 1, 2);
    put(bytes, std::uint64_t{4});
    put(bytes, 10.0f);
    put(bytes, std::uint64_t{4});
    put(bytes, 20.0f);
    auto loaded = load_bytes(dir, bytes);
    ASSERT_TRUE(loaded);
    // get_vector answers with the later record.
    EXPECT_EQ(loaded->get_vector(4)->data, std::vector<float>{20.0f});
    const float query = 11.0f;
    const auto hits = loaded->search({&query, 1}, 5);
    ASSERT_EQ(hits.size(), 2u);  // both records stay searchable
    EXPECT_EQ(hits[0].id, 4u);
    // The distances 1 and 9 are |11 − 10| and |11 − 20|, so the earlier record is still searched
    // under id 4.
    EXPECT_EQ(hits[0].distance, 1.0f);
    EXPECT_EQ(hits[1].distance, 9.0f);
}

TEST(FlatIndexFile, HostileFilesAreRefusedWholesale) {
    TempDir dir;
    // A missing file and a directory both fail to open and give IoError, not InvalidFormat.
    auto missing = FlatIndex::load((dir / "missing").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ErrorCode::IoError);
    EXPECT_EQ(missing.error().message, "Failed to open file for reading");
    auto directory = FlatIndex::load(dir.path().string());
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().code, ErrorCode::IoError);

    // Only the magic differs here (its last byte is one higher), and it is refused.
    expect_invalid(load_bytes(dir, header(0x464C4155, 1, 2, 0, 0)));
    // Three bytes are too few for any header.
    expect_invalid(load_bytes(dir, "TAL"));
    expect_invalid(load_bytes(dir, header(MAGIC, 2, 2, 0, 0)), "Unsupported file version: 2");
    expect_invalid(load_bytes(dir, header(MAGIC, 0xFFFFFFFFu, 2, 0, 0)),
                   "Unsupported file version: 4294967295");

    // Dimension 3 with two records gives 21 + 2 × (8 + 12) = 61 bytes; that file loads.
    std::string valid = header(MAGIC, 1, 3, 0, 2);
    for (int r = 0; r < 2; ++r) {
        put(valid, std::uint64_t(r));
        for (int i = 0; i < 3; ++i) put(valid, 1.0f);
    }
    ASSERT_TRUE(load_bytes(dir, valid));
    // Every shorter prefix, from 0 to 60 bytes, must be refused as InvalidFormat, whether the cut
    // falls in the header or in a record.
    for (std::size_t cut = 0; cut < valid.size(); ++cut) {
        SCOPED_TRACE(cut);
        expect_invalid(load_bytes(dir, valid.substr(0, cut)));
    }
    expect_invalid(load_bytes(dir, valid + std::string(1, '\0')));  // bytes after the last record

    // Counts that the file cannot hold, also where count × record size wraps.
    for (std::uint64_t count :
         {std::uint64_t{3}, std::uint64_t{1} << 40, std::uint64_t{0x1000000000000001}}) {
        std::string bytes = header(MAGIC, 1, 3, 0, count);
        bytes += valid.substr(21);
        expect_invalid(load_bytes(dir, bytes));
    }
    // A dimension of 2^30 makes 2^32 bytes of floats per record; times 2^32 records that is 2^64,
    // which wraps to 0 in 64 bits. Only 64 bytes follow the header.
    std::string wraps = header(MAGIC, 1, 0x40000000u, 0, std::uint64_t{1} << 32);
    expect_invalid(load_bytes(dir, wraps + std::string(64, '\0')));
}

// Fills the file limit on purpose: 2000 records of 64 floats need 21 + 2000 × 264 = 528,021 bytes,
// far past 4096.
TEST(FlatIndexFile, FailedSaveKeepsThePreviousFile) {
    TempDir dir;
    const auto path = dir / "index.flat";
    FlatIndex small(4, DistanceMetric::L2);
    ASSERT_TRUE(small.save(path.string()));
    const std::string old_bytes = kez::test::read_file(path);

    kez::test::expect_in_child([&] {
        std::mt19937 rng(3);
        FlatIndex big(64, DistanceMetric::L2);
        for (std::uint64_t id = 0; id < 2000; ++id) ASSERT_TRUE(big.add(id, random_vector(64, rng).view()));
        kez::test::limit_file_size(4096);
        auto failed = big.save(path.string());
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().code, ErrorCode::IoError);
    });
    // The earlier small file must still hold its old bytes after the failed save.
    EXPECT_EQ(kez::test::read_file(path), old_bytes);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // no temporary left

    // A parent directory that does not exist fails at open with its own message.
    auto no_directory = small.save((dir / "missing" / "index.flat").string());
    ASSERT_FALSE(no_directory);
    EXPECT_EQ(no_directory.error().code, ErrorCode::IoError);
    EXPECT_EQ(no_directory.error().message, "Failed to open file for writing");
}
