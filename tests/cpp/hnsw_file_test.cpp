/*
 * Tests kez::HnswIndex files: the header and record layout, byte-identical save–load–save,
 * defaults filled in for version 1, and refusal of truncated, damaged or oversized files. Cases
 * damage one field of a saved file at a time with poke at fixed offsets. Those offsets are
 * dimension at 8, m at 12, element count at 53, top level at 61, entry point at 65 and node count
 * at 73, with records from 81. load_bytes writes each candidate to one path and loads it.
 * FileSizeLimit makes a save fail part-way to show that the old file survives.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

#include "hnsw_test_util.hpp"
#include "kez/hnsw_index.hpp"

using hnsw_test::view;

namespace {

// The version-2 header: 49 bytes of version 1 plus four 64-bit settings, 81 bytes in all.
constexpr std::size_t HEADER_SIZE = 81;

// Each setting differs from the version-1 defaults (1,000,000, 200, 50, 42), so a loaded config
// shows it was read from the file rather than defaulted.
kez::HnswConfig file_config(std::uint32_t dim = 6) {
    kez::HnswConfig config;
    config.dimension = dim;
    config.m = 4;
    config.max_elements = 5000;
    config.ef_construction = 24;
    config.ef_search = 12;
    config.seed = 7;
    config.metric = kez::DistanceMetric::L2;
    return config;
}

// Ids run from 10 to 9 + count; the points come from clustered with seed 5, so the same call gives
// the same points again.
kez::HnswIndex sample_index(std::size_t count = 120, bool allow_replace = false) {
    auto config = file_config();
    config.allow_replace = allow_replace;
    kez::HnswIndex index(config);
    const auto points = hnsw_test::clustered(count, 6, 5);
    for (std::size_t i = 0; i < count; ++i) EXPECT_TRUE(index.add(10 + i, view(points[i])));
    return index;
}

// Overwrites bytes in place in host byte order; the offset must leave room for sizeof(T) bytes.
template <class T>
void poke(std::string& bytes, std::size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

// Every call overwrites candidate.hnsw, so cases never see one another's bytes.
kez::Result<kez::HnswIndex> load_bytes(const hnsw_test::TempDir& dir, const std::string& bytes) {
    const auto path = dir / "candidate.hnsw";
    hnsw_test::write_file(path, bytes);
    return kez::HnswIndex::load(path.string());
}

TEST(HnswFile, EmptyIndexIsAHeaderOnly) {
    hnsw_test::TempDir dir("empty");
    const auto path = dir / "empty.hnsw";
    kez::HnswIndex index(file_config());
    ASSERT_TRUE(index.save(path.string()));
    const std::string bytes = hnsw_test::read_file(path);
    ASSERT_EQ(bytes.size(), HEADER_SIZE);
    // The first four bytes are the magic, the next four version 2.
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x5A\x45\x4B\x00\x02\x00\x00\x00", 8));
    const auto file = hnsw_test::parse_file(bytes, 6);
    EXPECT_EQ(file.element_count, 0u);
    EXPECT_EQ(file.max_level, 0);
    EXPECT_EQ(file.entry_point, 0u);
    EXPECT_TRUE(file.records.empty());

    // Every configured setting, not just the dimension, must come back from the header.
    auto loaded = kez::HnswIndex::load(path.string());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->size(), 0u);
    const kez::HnswConfig config = loaded->config();
    EXPECT_EQ(config.dimension, 6u);
    EXPECT_EQ(config.m, 4u);
    EXPECT_EQ(config.max_elements, 5000u);
    EXPECT_EQ(config.ef_construction, 24u);
    EXPECT_EQ(config.ef_search, 12u);
    EXPECT_EQ(config.seed, 7u);
    EXPECT_EQ(config.metric, kez::DistanceMetric::L2);
}

TEST(HnswFile, OneNodeRecordLayout) {
    hnsw_test::TempDir dir("one");
    auto config = file_config(4);
    kez::HnswIndex index(config);
    const std::vector<float> v = {1, 2, 3, 4};
    ASSERT_TRUE(index.add(77, view(v)));
    const auto path = dir / "one.hnsw";
    ASSERT_TRUE(index.save(path.string()));
    const std::string bytes = hnsw_test::read_file(path);
    const auto file = hnsw_test::parse_file(bytes, 4);
    ASSERT_EQ(file.records.size(), 1u);
    const auto& record = file.records[0];
    EXPECT_EQ(record.id, 77u);
    EXPECT_EQ(record.vector, v);
    // 8 + 4 + 16 bytes, then an empty list per layer.
    EXPECT_EQ(bytes.size(), HEADER_SIZE + 28 + 4 * (record.level + 1));
}

// allow_replace is set so that the adds below may overwrite live ids.
TEST(HnswFile, SaveLoadSaveGivesTheSameBytesAndAnswers) {
    hnsw_test::TempDir dir("roundtrip");
    auto index = sample_index(300, true);
    // Removes ids 10, 19, 28, ... up to 298, 33 in all.
    for (std::uint64_t id = 10; id < 300; id += 9) ASSERT_TRUE(index.remove(id));
    const auto points = hnsw_test::clustered(40, 6, 99);
    for (std::uint64_t i = 0; i < 40; ++i)
        ASSERT_TRUE(index.add(11 + i * 5, view(points[i])));  // replace some
    index.set_ef_search(33);

    const auto first = dir / "first.hnsw";
    const auto second = dir / "second.hnsw";
    ASSERT_TRUE(index.save(first.string()));
    auto loaded = kez::HnswIndex::load(first.string());
    ASSERT_TRUE(loaded) << loaded.error().message;
    ASSERT_TRUE(loaded->save(second.string()));
    // Whole-file equality shows load rebuilds exactly what save wrote, removals and replacements
    // included.
    EXPECT_TRUE(hnsw_test::read_file(first) == hnsw_test::read_file(second));

    EXPECT_EQ(loaded->size(), index.size());
    EXPECT_EQ(loaded->ef_search(), 33u);
    EXPECT_EQ(loaded->live_ids(), index.live_ids());
    EXPECT_EQ(loaded->stats().total_vectors, index.stats().total_vectors);
    // Results must match id for id and bit for bit, so the loaded graph is searched in the same
    // order.
    for (const auto& p : points) {
        const auto a = index.search(view(p), 10);
        const auto b = loaded->search(view(p), 10);
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(a[i].id, b[i].id);
            EXPECT_EQ(hnsw_test::bits(a[i].distance), hnsw_test::bits(b[i].distance));
        }
    }
}

TEST(HnswFile, RemovedIdsStayRemovedAndTheGeneratorRestarts) {
    hnsw_test::TempDir dir("removed");
    auto index = sample_index(50);
    ASSERT_TRUE(index.remove(17));
    const auto path = dir / "removed.hnsw";
    ASSERT_TRUE(index.save(path.string()));
    auto loaded = kez::HnswIndex::load(path.string());
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->contains(17));
    EXPECT_EQ(loaded->size(), 49u);
    // Same arguments as sample_index, so these are the indexed points, and k = 49 asks for every
    // live vector.
    const auto points = hnsw_test::clustered(50, 6, 5);
    for (const auto& p : points) {
        for (const auto& hit : loaded->search(view(p), 49)) EXPECT_NE(hit.id, 17u);
    }
    // The generator restarts from the seed: the next level is the seed's first draw.
    std::mt19937_64 rng(file_config().seed);
    // The draw is scaled by 2^-64 into [0, 1); the level is the whole part of −ln u / ln 4, with 4
    // being m.
    const double u = static_cast<double>(rng()) * 0x1p-64;
    const auto first_draw = static_cast<std::int32_t>(-std::log(u) / std::log(4.0));
    const std::int32_t top = hnsw_test::saved(*loaded, dir).max_level;
    const std::vector<float> v(6, 0.5f);
    ASSERT_TRUE(loaded->add(1000, view(v)));
    // The test expects a new node's level to be capped at one above the current top.
    EXPECT_EQ(hnsw_test::saved(*loaded, dir).records.back().level, std::min(first_draw, top + 1));
}

TEST(HnswFile, ReadsVersionOneWithDefaults) {
    hnsw_test::TempDir dir("v1");
    std::string bytes;
    const auto put = [&bytes](const auto& value) {
        bytes.append(reinterpret_cast<const char*>(&value), sizeof(value));
    };
    // The same magic as saved files, with version 1 and the 49-byte header, which has no four
    // settings.
    put(std::uint32_t{0x004B455A});
    put(std::uint32_t{1});
    put(std::uint32_t{2});  // dimension
    put(std::uint64_t{8});  // m
    put(std::uint8_t{3});   // L2Squared
    put(std::uint64_t{2});  // element_count
    put(std::int32_t{0});
    put(std::uint64_t{5});  // entry point
    put(std::uint64_t{2});  // node_count
    ASSERT_EQ(bytes.size(), 49u);
    // Node 5 at (1, 0) and node 6 at (0, 1), each at level 0 and listing the other as its one
    // neighbour.
    put(std::uint64_t{5});
    put(std::int32_t{0});
    put(1.0f);
    put(0.0f);
    put(std::uint32_t{1});
    put(std::uint64_t{6});
    put(std::uint64_t{6});
    put(std::int32_t{0});
    put(0.0f);
    put(1.0f);
    put(std::uint32_t{1});
    put(std::uint64_t{5});

    auto loaded = load_bytes(dir, bytes);
    ASSERT_TRUE(loaded) << loaded.error().message;
    const auto config = loaded->config();
    EXPECT_EQ(config.max_elements, 1'000'000u);
    EXPECT_EQ(config.ef_construction, 200u);
    EXPECT_EQ(config.ef_search, 50u);
    EXPECT_EQ(config.seed, 42u);
    EXPECT_EQ(config.m, 8u);
    EXPECT_EQ(config.metric, kez::DistanceMetric::L2Squared);
    // Under L2Squared, node 5 is 0.01 + 0.01 = 0.02 away and node 6 is 0.81 + 0.81 = 1.62 away, so
    // 5 comes first.
    const std::vector<float> q = {0.9f, 0.1f};
    const auto hits = loaded->search(view(q), 2);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].id, 5u);
    EXPECT_EQ(hits[1].id, 6u);

    // Saved again it becomes version 2 with the defaults written out.
    const auto path = dir / "upgraded.hnsw";
    ASSERT_TRUE(loaded->save(path.string()));
    // The 32 added bytes are the four 64-bit settings, now written out.
    EXPECT_EQ(hnsw_test::read_file(path).size(), bytes.size() + 32);
}

TEST(HnswFile, OpenAndHeaderErrors) {
    hnsw_test::TempDir dir("errors");
    auto missing = kez::HnswIndex::load((dir / "missing.hnsw").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, kez::ErrorCode::IoError);
    EXPECT_EQ(missing.error().message, "Failed to open file for reading");

    kez::HnswIndex index(file_config());
    ASSERT_TRUE(index.save((dir / "good.hnsw").string()));
    const std::string good = hnsw_test::read_file(dir / "good.hnsw");

    // Changing only the first byte of the magic is enough for refusal.
    std::string bad_magic = good;
    bad_magic[0] = 'X';
    auto magic = load_bytes(dir, bad_magic);
    ASSERT_FALSE(magic);
    EXPECT_EQ(magic.error().code, kez::ErrorCode::InvalidFormat);
    EXPECT_EQ(magic.error().message, "Invalid file format");

    std::string v3 = good;
    // Version 3 is refused with its own message, naming the number read.
    poke(v3, 4, std::uint32_t{3});
    auto version = load_bytes(dir, v3);
    ASSERT_FALSE(version);
    EXPECT_EQ(version.error().code, kez::ErrorCode::InvalidFormat);
    EXPECT_EQ(version.error().message, "Unsupported file version: 3");

    auto unwritable = index.save((dir / "no" / "such" / "dir.hnsw").string());
    ASSERT_FALSE(unwritable);
    EXPECT_EQ(unwritable.error().code, kez::ErrorCode::IoError);
    EXPECT_EQ(unwritable.error().message, "Failed to open file for writing");
}

TEST(HnswFile, EveryTruncatedPrefixIsRefused) {
    hnsw_test::TempDir dir("truncated");
    const auto index = sample_index(25);
    ASSERT_TRUE(index.save((dir / "full.hnsw").string()));
    const std::string full = hnsw_test::read_file(dir / "full.hnsw");
    // Length 0 is included; every cut, wherever it falls, must be InvalidFormat and not some other
    // error.
    for (std::size_t length = 0; length < full.size(); ++length) {
        auto loaded = load_bytes(dir, full.substr(0, length));
        ASSERT_FALSE(loaded) << "prefix of " << length << " bytes loaded";
        EXPECT_EQ(loaded.error().code, kez::ErrorCode::InvalidFormat) << length;
    }
    EXPECT_TRUE(load_bytes(dir, full));
}

TEST(HnswFile, HostileHeadersAndRecordsAreRefused) {
    hnsw_test::TempDir dir("hostile");
    const auto index = sample_index(25);
    ASSERT_TRUE(index.save((dir / "full.hnsw").string()));
    const std::string full = hnsw_test::read_file(dir / "full.hnsw");
    const auto file = hnsw_test::parse_file(full, 6);
    // With dimension 6, the first record's id is at 81, its level at 89, and its first list count
    // at 89 + 4 + 24 = 117.
    const std::size_t first_record = HEADER_SIZE;
    const std::size_t first_level = first_record + 8;
    const std::size_t first_list = first_level + 4 + 6 * 4;
    // A record id that is no live id and no listed id.
    const std::uint64_t stranger = 999'999;

    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
    };
    // Each case damages one field of an otherwise valid file, and each must give the generic
    // message.
    const std::vector<Case> cases = {
        {"m of 1", [](std::string& b) { poke(b, 12, std::uint64_t{1}); }},
        {"m of 2^63", [](std::string& b) { poke(b, 12, std::uint64_t{1} << 63); }},
        {"top level 65", [](std::string& b) { poke(b, 61, std::int32_t{65}); }},
        {"negative top level", [](std::string& b) { poke(b, 61, std::int32_t{-1}); }},
        {"huge node count", [](std::string& b) { poke(b, 73, std::numeric_limits<std::uint64_t>::max()); }},
        {"node count beyond the records", [&](std::string& b) { poke(b, 73, file.records.size() + 1); }},
        {"element count above the ids", [&](std::string& b) { poke(b, 53, file.element_count + 1); }},
        {"element count below the ids", [&](std::string& b) { poke(b, 53, file.element_count - 1); }},
        {"entry point held by no node", [&](std::string& b) { poke(b, 65, stranger); }},
        {"negative level", [&](std::string& b) { poke(b, first_level, std::int32_t{-1}); }},
        {"level above the top", [&](std::string& b) { poke(b, first_level, file.max_level + 1); }},
        {"huge list length",
         [&](std::string& b) { poke(b, first_list, std::numeric_limits<std::uint32_t>::max()); }},
        {"list longer than 2m", [&](std::string& b) { poke(b, first_list, std::uint32_t{9}); }},
        {"id twice in one list",
         [&](std::string& b) {
             // The case needs a second entry in the layer-0 list to overwrite.
             ASSERT_GE(file.records[0].lists[0].size(), 2u);
             // first_list + 4 skips the count and + 8 the first id, so the second entry becomes a
             // copy of the first.
             poke(b, first_list + 4 + 8, file.records[0].lists[0][0]);
         }},
        {"huge dimension", [](std::string& b) { poke(b, 8, std::numeric_limits<std::uint32_t>::max()); }},
    };
    // ASSERT_FALSE inside the loop stops at the first case that loads, and names that case.
    for (const Case& c : cases) {
        std::string bytes = full;
        c.damage(bytes);
        auto loaded = load_bytes(dir, bytes);
        ASSERT_FALSE(loaded) << c.name;
        EXPECT_EQ(loaded.error().code, kez::ErrorCode::InvalidFormat) << c.name;
        EXPECT_EQ(loaded.error().message, "Invalid file format") << c.name;
    }
}

TEST(HnswFile, ListRoomOutOfProportionToTheFileIsRefused) {
    // With a huge m every list may be long, and list room is kept per node:
    // 200,000 empty one-float nodes plus one node listing 100,000 ids would ask
    // for some 80 GB of room from a 4.8 MB file.
    hnsw_test::TempDir dir("room");
    // A version-2 file built by hand, since no index this large is built through add.
    std::string bytes;
    const auto put = [&bytes](const auto& value) {
        bytes.append(reinterpret_cast<const char*>(&value), sizeof(value));
    };
    constexpr std::uint64_t NODES = 200'000;
    constexpr std::uint32_t LISTED = 100'000;
    put(std::uint32_t{0x004B455A});
    put(std::uint32_t{2});
    put(std::uint32_t{1});        // dimension
    // m is 2^40, so a list of 100,000 ids passes the 2m length check and only the room check can
    // refuse the file.
    put(std::uint64_t{1} << 40);  // m
    put(std::uint8_t{1});
    // The four version-2 settings, each set to 100.
    for (int i = 0; i < 4; ++i) put(std::uint64_t{100});
    put(NODES);  // element_count
    put(std::int32_t{0});
    put(std::uint64_t{0});  // entry point
    put(NODES);
    // Each record is 8 + 4 + 4 + 4 = 20 bytes, so 200,000 of them make 4 MB; node 0's 100,000 ids
    // add 800,000 bytes.
    for (std::uint64_t id = 0; id < NODES; ++id) {
        put(id);
        put(std::int32_t{0});
        put(0.5f);
        put(id == 0 ? LISTED : std::uint32_t{0});
        if (id == 0) {
            for (std::uint64_t listed = 1; listed <= LISTED; ++listed) put(listed);
        }
    }
    auto loaded = load_bytes(dir, bytes);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().code, kez::ErrorCode::InvalidFormat) << loaded.error().message;
}

TEST(HnswFile, LaterRecordOfAnIdWins) {
    hnsw_test::TempDir dir("duplicate");
    kez::HnswIndex index(file_config(2));
    const std::vector<float> a = {1, 0}, b = {0, 1};
    ASSERT_TRUE(index.add(1, view(a)));
    ASSERT_TRUE(index.add(2, view(b)));
    ASSERT_TRUE(index.save((dir / "two.hnsw").string()));
    std::string bytes = hnsw_test::read_file(dir / "two.hnsw");
    const auto file = hnsw_test::parse_file(bytes, 2);
    // Rename the second record to id 1: two records of id 1, one live id.
    std::size_t second = HEADER_SIZE + 8 + 4 + 2 * 4;
    for (const auto& list : file.records[0].lists) second += 4 + 8 * list.size();
    poke(bytes, second, std::uint64_t{1});
    // With one live id left, element count and entry point must both name id 1 for the file to be
    // consistent.
    poke(bytes, 53, std::uint64_t{1});
    poke(bytes, 65, std::uint64_t{1});
    auto loaded = load_bytes(dir, bytes);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->size(), 1u);
    // The vector of id 1 comes from the later record, which was id 2's.
    EXPECT_EQ(loaded->get_vector(1)->data, b);
}

// Writes fail once the file would pass `bytes`, as on a full disk.
class FileSizeLimit {
public:
    // SIGXFSZ is ignored first so that a write past the limit fails with an error rather than
    // ending the process.
    explicit FileSizeLimit(rlim_t bytes) {
        previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        // Only the soft limit changes; the hard limit stays as it was.
        rlimit limit = previous_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Restores the limit, then the handler, so the later steps of the test write freely again.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previous_handler_);
    }

private:
    // The limits in force before, restored by the destructor.
    rlimit previous_{};
    // The SIGXFSZ handler in force before, restored by the destructor.
    void (*previous_handler_)(int) = nullptr;
};

TEST(HnswFile, FailedSaveKeepsTheOldFile) {
    hnsw_test::TempDir dir("failed_save");
    const auto path = dir / "index.hnsw";
    kez::HnswIndex small(file_config());
    ASSERT_TRUE(small.save(path.string()));
    const std::string old_bytes = hnsw_test::read_file(path);

    // 400 records of dimension 6 take at least 400 × 40 bytes, far past the 4096-byte limit.
    const auto big = sample_index(400);
    {
        FileSizeLimit limit(4096);
        auto failed = big.save(path.string());
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().code, kez::ErrorCode::IoError);
    }
    EXPECT_EQ(hnsw_test::read_file(path), old_bytes);
    // Only the old file remains in the directory.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // no temporary left

    // A directory in the way cannot be replaced either.
    std::filesystem::create_directory(dir / "taken");
    // A path that names a directory fails with IoError, and the directory is left in place.
    auto blocked = big.save((dir / "taken").string());
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().code, kez::ErrorCode::IoError);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "taken"));
}

}  // namespace
