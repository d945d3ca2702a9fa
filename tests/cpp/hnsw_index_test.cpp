/*
 * Tests kez::HnswIndex through its public calls, and inspects the graph by saving the index and
 * parsing the file with hnsw_test::saved. The areas covered are level assignment from the seeded
 * generator, the error codes and messages of add, remove, add_batch and resize, list caps and
 * pruning, search ordering and edge cases, filtered search, removal, replacement, statistics,
 * vector access, moves and concurrent search. The pruning tests load graphs written byte by byte
 * with load_hand_graph, so the starting lists are known exactly. The helpers small_config and
 * build give every test the same L2 setup, with ids 1, 2, 3 and so on by default.
 */
#include "kez/hnsw_index.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <thread>

#include "hnsw_test_util.hpp"
#include "index/hnsw_insertion.hpp"

using hnsw_test::view;

namespace {

// Builds an L2 config with ef_construction 32 and ef_search 16, leaving every other field at its
// default.
kez::HnswConfig small_config(std::uint32_t dim = 8, std::uint64_t m = 4) {
    kez::HnswConfig config;
    config.dimension = dim;
    config.m = m;
    config.ef_construction = 32;
    config.ef_search = 16;
    config.metric = kez::DistanceMetric::L2;
    return config;
}

// Adds points[i] under id first_id + i, so with the default first_id 1 the point points[3] becomes
// id 4; a failed add is recorded by EXPECT_TRUE, but the loop still goes on.
kez::HnswIndex build(const std::vector<std::vector<float>>& points, const kez::HnswConfig& config,
                     std::uint64_t first_id = 1) {
    kez::HnswIndex index(config);
    for (std::size_t i = 0; i < points.size(); ++i) {
        EXPECT_TRUE(index.add(first_id + i, view(points[i])));
    }
    return index;
}

// Collects hit ids into a set for membership checks, so order is lost.
std::set<std::uint64_t> ids_of(const std::vector<kez::SearchResult>& hits) {
    std::set<std::uint64_t> ids;
    for (const auto& hit : hits) ids.insert(hit.id);
    return ids;
}

TEST(HnswLevels, FollowTheSeededGeneratorAndGrowByOneAtMost) {
    // Levels as the generator dictates: -ln(x * 2^-64) / ln(m), capped at one
    // above the current top; the first node to pass the top becomes the entry.
    std::mt19937_64 rng(42);
    // The level multiplier is 1/ln(m), and m is 16 in the config below.
    const double mult = 1.0 / std::log(16.0);
    hnsw_test::TempDir dir("levels");
    kez::HnswConfig config = small_config(4, 16);
    kez::HnswIndex index(config);
    const auto points = hnsw_test::clustered(300, 4, 3);
    std::vector<std::int32_t> expected;
    std::int32_t top = 0;
    std::uint64_t entry = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        // Scales the 64-bit draw into [0, 1) by multiplying by 2^-64.
        double u = static_cast<double>(rng()) * 0x1p-64;
        // Converting a draw near 2^64 to double can round to exactly 1.0, so it is held just below
        // 1; -ln of that value is about 1e-16, which still gives level 0.
        if (u >= 1.0) u = 0.9999999999999999;
        // Truncates toward zero: u = 0.01 gives -ln(0.01) * 0.3607 = 4.605 * 0.3607 ≈ 1.66, which
        // is level 1.
        auto level = static_cast<std::int32_t>(-std::log(u) * mult);
        if (level > top + 1) level = top + 1;
        // The first node always becomes the entry point; after that only a strictly higher level
        // takes over, so a tie keeps the older entry. Ids start at 1, hence i + 1.
        if (i == 0 || level > top) {
            top = level;
            entry = i + 1;
        }
        expected.push_back(level);
        ASSERT_TRUE(index.add(i + 1, view(points[i])));
        if (i == 0) {
            const auto first = hnsw_test::saved(index, dir);
            EXPECT_LE(first.max_level, 1);
            EXPECT_EQ(first.entry_point, 1u);
        }
    }
    const auto file = hnsw_test::saved(index, dir);
    ASSERT_EQ(file.records.size(), points.size());
    // Relies on the saved records appearing in insertion order.
    for (std::size_t i = 0; i < points.size(); ++i) EXPECT_EQ(file.records[i].level, expected[i]) << i;
    EXPECT_EQ(file.max_level, top);
    EXPECT_EQ(file.entry_point, entry);
    EXPECT_GE(top, 1);  // 300 draws at m = 16 reach layer 1
}

// With mult = 1/ln 2, draw 1 maps to u = 2^-64 and -log2(u) = 64, so the level is 63 or 64 after
// rounding. Draw 0 would give -ln(0) = infinity and must be treated like draw 1 instead.
TEST(HnswLevels, ExtremeDrawsGiveFiniteLevels) {
    const double mult = 1.0 / std::log(2.0);
    EXPECT_EQ(kez::hnsw::level_from_draw(std::numeric_limits<std::uint64_t>::max(), mult), 0);
    const std::int32_t from_zero = kez::hnsw::level_from_draw(0, mult);
    EXPECT_EQ(from_zero, kez::hnsw::level_from_draw(1, mult));
    EXPECT_GE(from_zero, 63);
    EXPECT_LE(from_zero, 64);
}

// m of 0, 1 or 2 must all act as 2. Byte-identical files show that the clamp applies before any
// link is placed or any level is drawn.
TEST(HnswLevels, SmallMIsClampedToTwo) {
    hnsw_test::TempDir dir("small_m");
    const auto points = hnsw_test::uniform(80, 4, 3);
    std::vector<std::string> files;
    for (const std::uint64_t m : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2}}) {
        const auto index = build(points, small_config(4, m));
        EXPECT_EQ(index.config().m, 2u);
        EXPECT_FALSE(index.search(view(points[10]), 10).empty());
        const auto path = dir / std::to_string(m);
        ASSERT_TRUE(index.save(path.string()));
        files.push_back(hnsw_test::read_file(path));
    }
    EXPECT_EQ(files[0], files[2]);
    EXPECT_EQ(files[1], files[2]);
}

TEST(HnswErrors, AddRefusesWithTheDocumentedMessages) {
    kez::HnswConfig config;
    config.max_elements = 2;
    kez::HnswIndex index(config);
    const std::vector<float> short_vector(3, 1.0f);
    auto wrong = index.add(1, view(short_vector));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().code, kez::ErrorCode::DimensionMismatch);
    EXPECT_EQ(wrong.error().message, "Expected dimension 512, got 3");
    EXPECT_EQ(index.size(), 0u);

    // Three 512-dimensional points, to match the default dimension.
    const auto points = hnsw_test::clustered(3, 512, 1);
    ASSERT_TRUE(index.add(1, view(points[0])));
    // The id is rejected even with a different vector, because this config leaves allow_replace at
    // its default.
    auto duplicate = index.add(1, view(points[1]));
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().code, kez::ErrorCode::DuplicateId);
    EXPECT_EQ(duplicate.error().message, "Vector ID already exists");
    EXPECT_EQ(index.size(), 1u);

    ASSERT_TRUE(index.add(2, view(points[1])));
    auto full = index.add(3, view(points[2]));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().code, kez::ErrorCode::CapacityExceeded);
    EXPECT_EQ(full.error().message, "Index capacity reached");
    ASSERT_TRUE(index.remove(1));
    EXPECT_TRUE(index.add(3, view(points[2])));  // removed nodes do not count

    // A second remove of the same id reports NotFound.
    auto gone = index.remove(1);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, kez::ErrorCode::NotFound);
    EXPECT_EQ(gone.error().message, "Vector ID not found");
}

TEST(HnswErrors, BatchAndResize) {
    kez::HnswIndex index(small_config(4));
    // Three 4-dimensional vectors, with vectors[i] holding a single 1 at position i.
    std::vector<kez::Vector> vectors(3, kez::Vector(4));
    for (std::size_t i = 0; i < vectors.size(); ++i) vectors[i].data[i] = 1.0f;

    const std::vector<std::uint64_t> three = {1, 2, 3};
    // Three ids against two vectors fail before anything is inserted.
    auto mismatch = index.add_batch(three, std::span(vectors).first(2));
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().code, kez::ErrorCode::InvalidArgument);
    EXPECT_EQ(mismatch.error().message, "IDs and vectors count mismatch");
    EXPECT_EQ(index.size(), 0u);

    // The batch is not all-or-nothing: the first 5 goes in, the second 5 fails, and 6 is never
    // reached.
    const std::vector<std::uint64_t> with_duplicate = {5, 5, 6};
    auto duplicate = index.add_batch(with_duplicate, vectors);
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().code, kez::ErrorCode::DuplicateId);
    EXPECT_TRUE(index.contains(5));
    EXPECT_FALSE(index.contains(6));

    // One element (id 5) is stored, so a capacity of 1 is accepted and 0 is refused.
    EXPECT_TRUE(index.resize(1));
    auto too_small = index.resize(0);
    ASSERT_FALSE(too_small);
    EXPECT_EQ(too_small.error().code, kez::ErrorCode::InvalidArgument);
    EXPECT_EQ(too_small.error().message, "New capacity must be at least current element count");
    EXPECT_FALSE(index.add(9, vectors[2].view()));  // the lowered capacity holds
    EXPECT_TRUE(index.resize(10));
    EXPECT_TRUE(index.add(9, vectors[2].view()));
}

// Layer 0 lists may hold 2m ids and upper layers m; no list may repeat an id or name its own node.
TEST(HnswLinks, ListsRespectTheirCaps) {
    const std::uint64_t m = 4;
    hnsw_test::TempDir dir("caps");
    const auto index = build(hnsw_test::clustered(500, 8, 5), small_config(8, m));
    const auto file = hnsw_test::saved(index, dir);
    std::size_t full_layer0 = 0;
    for (const auto& record : file.records) {
        for (std::size_t layer = 0; layer < record.lists.size(); ++layer) {
            const auto& list = record.lists[layer];
            EXPECT_LE(list.size(), layer == 0 ? 2 * m : m);
            EXPECT_EQ(std::set<std::uint64_t>(list.begin(), list.end()).size(), list.size());
            EXPECT_EQ(std::count(list.begin(), list.end(), record.id), 0);
        }
        full_layer0 += record.lists[0].size() == 2 * m ? 1 : 0;
    }
    // At least one layer 0 list must reach 2m, so the cap is actually tested rather than met
    // trivially.
    EXPECT_GT(full_layer0, 0u);
    // index_size_bytes counts 8 bytes for each id held in any list.
    EXPECT_EQ(index.stats().index_size_bytes, [&] {
        std::uint64_t ids = 0;
        for (const auto& record : file.records)
            for (const auto& list : record.lists) ids += list.size();
        return 8 * ids;
    }());
}

// A two-dimensional L2 graph with m = 2 (layer 0 cap 4) written by hand: one
// layer, entry point 1, every node's (id, x, y, layer 0 links).
struct HandNode {
    std::uint64_t id;
    float x, y;
    // Layer 0 links, written exactly as given; they may name ids that have no node.
    std::vector<std::uint64_t> links;
};

// Writes the file field by field in host byte order, following the layout the loader reads, then
// loads it. The two leading 32-bit words are copied as they are.
kez::HnswIndex load_hand_graph(const hnsw_test::TempDir& dir, const std::vector<HandNode>& nodes) {
    std::string bytes;
    // Appends the raw bytes of each scalar; sizeof picks the field width, so every literal's type
    // sets how many bytes it takes.
    const auto put = [&bytes](const auto& value) {
        bytes.append(reinterpret_cast<const char*>(&value), sizeof(value));
    };
    put(std::uint32_t{0x004B455A});
    put(std::uint32_t{2});
    put(std::uint32_t{2});    // dimension
    put(std::uint64_t{2});    // m
    put(std::uint8_t{1});     // L2
    put(std::uint64_t{100});  // capacity
    put(std::uint64_t{10});   // ef_construction
    put(std::uint64_t{10});   // ef_search
    put(std::uint64_t{42});   // seed
    put(std::uint64_t{nodes.size()});
    put(std::int32_t{0});   // max_level
    put(std::uint64_t{1});  // entry point
    // The record count, followed by one record per node: id, level 0, x, y, link count and links.
    put(std::uint64_t{nodes.size()});
    for (const HandNode& node : nodes) {
        put(node.id);
        put(std::int32_t{0});
        put(node.x);
        put(node.y);
        put(static_cast<std::uint32_t>(node.links.size()));
        for (const auto link : node.links) put(link);
    }
    hnsw_test::write_file(dir / "hand.hnsw", bytes);
    auto loaded = kez::HnswIndex::load((dir / "hand.hnsw").string());
    // On failure, prints the loader's message and returns an empty index, so the test fails
    // instead of dereferencing an error.
    EXPECT_TRUE(loaded) << loaded.error().message;
    return loaded ? std::move(*loaded) : kez::HnswIndex{};
}

// Returns the layer 0 list of a saved record; an unknown id adds a failure and returns an empty
// list.
std::vector<std::uint64_t> layer0_of(const hnsw_test::ParsedFile& file, std::uint64_t id) {
    for (const auto& record : file.records)
        if (record.id == id) return record.lists[0];
    ADD_FAILURE() << "no record for " << id;
    return {};
}

TEST(HnswLinks, PruningDropsIdsNoLongerHeldAndOrdersTheRestByDistance) {
    // Node 1 at the origin lists 5, 9 (held by no node), 2 and 3, which fills
    // its cap. Node 6 beside it links 1 -> 6 and forces a prune; without 9 the
    // list fits again and comes out nearest first.
    hnsw_test::TempDir dir("prune");
    auto index = load_hand_graph(dir, {{1, 0.0f, 0.0f, {5, 9, 2, 3}},
                                       {2, 1.0f, 0.0f, {1}},
                                       {3, 3.0f, 0.0f, {1}},
                                       {5, 4.0f, 0.0f, {1}},
                                       {4, 0.0f, 9.0f, {}}});
    const std::vector<float> beside = {-2.0f, 0.0f};  // distance 2 from node 1
    ASSERT_TRUE(index.add(6, view(beside)));
    const auto file = hnsw_test::saved(index, dir);
    // Distances from node 1 are 2 → 1, 6 → 2, 3 → 3 and 5 → 4, so the four that remain come out in
    // that order.
    EXPECT_EQ(layer0_of(file, 1), (std::vector<std::uint64_t>{2, 6, 3, 5}));
    // Every other candidate of node 6 lies nearer to node 1 than to node 6.
    EXPECT_EQ(layer0_of(file, 6), (std::vector<std::uint64_t>{1}));
}

TEST(HnswLinks, PruningKeepsOneNeighbourPerDirection) {
    // Node 1 lists three nodes in a row on its right (2, 3, 4) and one far
    // below (5). Adding node 6 on its left overfills the list. Nearest-only
    // pruning would keep 2, 3, 4, 6 and lose the way down to 5; the diversity
    // rule drops 3 and 4 (nearer to 2 than to node 1) and keeps 2, 6 and 5.
    hnsw_test::TempDir dir("diverse");
    auto index = load_hand_graph(dir, {{1, 0.0f, 0.0f, {2, 3, 4, 5}},
                                       {2, 1.0f, 0.0f, {1}},
                                       {3, 1.2f, 0.0f, {1}},
                                       {4, 1.4f, 0.0f, {1}},
                                       {5, 0.0f, -3.0f, {1}}});
    const std::vector<float> left = {-2.0f, 0.0f};
    ASSERT_TRUE(index.add(6, view(left)));
    const auto file = hnsw_test::saved(index, dir);
    // 2 is at distance 1, 6 at 2 and 5 at 3. Node 3 is 0.2 from node 2 but 1.2 from node 1, and
    // node 4 is 0.4 from node 2 but 1.4 from node 1, so both are dropped.
    EXPECT_EQ(layer0_of(file, 1), (std::vector<std::uint64_t>{2, 6, 5}));
    EXPECT_EQ(layer0_of(file, 6), (std::vector<std::uint64_t>{1}));
    // 8 ids in all: three in node 1's list and one in each of nodes 2 to 6. Dropping 3 and 4 from
    // node 1 leaves their own links back to 1 in place.
    EXPECT_EQ(index.stats().index_size_bytes, 8u * (3 + 1 + 1 + 1 + 1 + 1));
}

// An empty index, k = 0, a wrong-sized query and an empty Predicate each give an empty list, not
// an error.
TEST(HnswSearch, EdgeCasesGiveEmptyLists) {
    kez::HnswIndex index(small_config(4));
    const std::vector<float> query = {1, 2, 3, 4};
    EXPECT_TRUE(index.search(view(query), 5).empty());  // empty index
    ASSERT_TRUE(index.add(1, view(query)));
    EXPECT_TRUE(index.search(view(query), 0).empty());
    const std::vector<float> wrong = {1, 2, 3};
    EXPECT_TRUE(index.search(view(wrong), 5).empty());
    EXPECT_TRUE(index.search_filtered(view(wrong), 5, [](std::uint64_t) { return true; }).empty());
    EXPECT_TRUE(index.search_filtered(view(query), 5, kez::HnswIndex::Predicate{}).empty());
}

// k = 100 is above ef_search = 50, yet all 100 hits must come back, ordered by distance with ties
// broken by ascending id.
TEST(HnswSearch, HitsAreOrderedAndKMayExceedTheBeam) {
    const auto points = hnsw_test::clustered(1000, 8, 11);
    auto config = small_config(8, 8);
    config.ef_search = 50;
    const auto index = build(points, config);
    const auto hits = index.search(view(points[0]), 100);
    ASSERT_EQ(hits.size(), 100u);
    for (std::size_t i = 1; i < hits.size(); ++i) {
        ASSERT_TRUE(hits[i - 1].distance < hits[i].distance ||
                    (hits[i - 1].distance == hits[i].distance && hits[i - 1].id < hits[i].id));
    }
    // The query is a stored point, so the nearest hit is at distance zero.
    EXPECT_EQ(hits[0].distance, 0.0f);
}

TEST(HnswSearch, HugeKReturnsEveryLiveHit) {
    // With m = 32 and 60 nodes no list is ever pruned: every node stays reachable.
    const auto points = hnsw_test::uniform(60, 8, 13);
    auto index = build(points, small_config(8, 32));
    // Removes ids 1, 8, 15, …, 57, which is nine ids, leaving 51 live.
    for (std::uint64_t id = 1; id <= 60; id += 7) ASSERT_TRUE(index.remove(id));
    const std::uint64_t live = index.size();
    // Values of k near the top of the 64-bit range must return every live hit, without overflowing
    // or failing.
    for (const std::uint64_t k : {std::uint64_t{1} << 63, std::numeric_limits<std::uint64_t>::max()}) {
        EXPECT_EQ(index.search(view(points[3]), k).size(), live);
        EXPECT_EQ(index.search_filtered(view(points[3]), k, [](std::uint64_t) { return true; }).size(), live);
    }
    // Even the largest ef_search still returns only the k = 10 hits asked for.
    index.set_ef_search(std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(index.search(view(points[3]), 10).size(), 10u);
}

TEST(HnswSearch, ReusedVisitedTagsSurviveTheirWrapAround) {
    const auto points = hnsw_test::uniform(120, 8, 53);
    const auto index = build(points, small_config());
    const auto first = index.search(view(points[7]), 10);
    // Tags are 16 bits: well past 65,536 layer searches on one scratch buffer.
    for (int i = 0; i < 70'000; ++i) ASSERT_EQ(index.search(view(points[i % 120]), 1).size(), 1u);
    // The same query must give the same ids after the tags have wrapped.
    const auto again = index.search(view(points[7]), 10);
    ASSERT_EQ(again.size(), first.size());
    for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(again[i].id, first[i].id);
}

// Filtered search fetches 3k unfiltered hits once and keeps the matches in order; it does not
// fetch a second time.
TEST(HnswSearch, FilteredSearchOverFetchesOnce) {
    const auto points = hnsw_test::clustered(400, 8, 17);
    const auto index = build(points, small_config());
    const auto query = view(points[42]);
    // 15 = 3 × 5 hits, the same set a filtered search with k = 5 fetches.
    const auto wide = index.search(query, 15);

    const auto all = index.search_filtered(query, 5, [](std::uint64_t) { return true; });
    ASSERT_EQ(all.size(), 5u);
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].id, wide[i].id);

    EXPECT_TRUE(index.search_filtered(query, 5, [](std::uint64_t) { return false; }).empty());

    // Only ids beyond the 3k fetched: nothing, although such ids exist.
    const auto fetched = ids_of(wide);
    // The predicate rejects all 15 fetched ids, so the result is empty.
    EXPECT_TRUE(
        index.search_filtered(query, 5, [&](std::uint64_t id) { return !fetched.count(id); }).empty());

    // Kept in order, predicate asked once per hit, never past the k-th match.
    std::vector<std::uint64_t> asked;
    const auto odd = index.search_filtered(query, 3, [&](std::uint64_t id) {
        asked.push_back(id);
        return id % 2 == 1;
    });
    std::vector<std::uint64_t> expected_kept;
    std::size_t expected_asked = 0;
    // Replays the 9 = 3 × 3 fetched hits. For example, ids 4, 7, 2, 9, 11 give 5 asks and keep 7,
    // 9 and 11.
    for (const auto& hit : index.search(query, 9)) {
        if (expected_kept.size() == 3) break;
        ++expected_asked;
        if (hit.id % 2 == 1) expected_kept.push_back(hit.id);
    }
    EXPECT_EQ(asked.size(), expected_asked);
    ASSERT_EQ(odd.size(), expected_kept.size());
    for (std::size_t i = 0; i < odd.size(); ++i) EXPECT_EQ(odd[i].id, expected_kept[i]);
}

TEST(HnswRemove, TombstonesTheIdEverywhere) {
    const auto points = hnsw_test::clustered(200, 8, 19);
    auto index = build(points, small_config());
    const auto before = index.stats();
    ASSERT_TRUE(index.remove(7));
    EXPECT_FALSE(index.contains(7));
    EXPECT_FALSE(index.get_vector(7).has_value());
    EXPECT_FALSE(index.vector_view(7).has_value());
    EXPECT_EQ(index.size(), 199u);
    EXPECT_EQ(index.stats().total_vectors, before.total_vectors - 1);
    EXPECT_EQ(index.stats().index_size_bytes, before.index_size_bytes);
    // Id 7 must be missing from the top 20 hits of every stored point.
    for (const auto& p : points) EXPECT_FALSE(ids_of(index.search(view(p), 20)).count(7));
    const auto live = index.live_ids();
    EXPECT_EQ(live.size(), 199u);
    EXPECT_EQ(std::count(live.begin(), live.end(), 7u), 0);
}

TEST(HnswRemove, EntryPointRemovalKeepsEveryNodeReachable) {
    const auto points = hnsw_test::uniform(60, 8, 23);
    auto index = build(points, small_config(8, 32));
    hnsw_test::TempDir dir("entry");
    // Remove the entry point again and again: a live top node takes over.
    for (int round = 0; round < 50; ++round) {
        const auto file = hnsw_test::saved(index, dir);
        std::int32_t highest = 0;
        for (const auto& record : file.records) highest = std::max(highest, record.level);
        // The saved max_level must equal the highest level among the saved records after each
        // removal.
        EXPECT_EQ(file.max_level, highest);
        ASSERT_TRUE(index.contains(file.entry_point));
        ASSERT_TRUE(index.remove(file.entry_point));
        // k = 1000 exceeds the node count, so the search returns every live node it can reach;
        // matching size() proves they are all reachable.
        EXPECT_EQ(index.search(view(points[round]), 1000).size(), index.size());
    }
}

TEST(HnswRemove, RemovingEveryIdThenAddingStartsAfresh) {
    const auto points = hnsw_test::clustered(50, 8, 29);
    auto index = build(points, small_config());
    for (std::uint64_t id = 1; id <= 50; ++id) ASSERT_TRUE(index.remove(id));
    EXPECT_EQ(index.size(), 0u);
    // With every id removed, search and live_ids return nothing.
    EXPECT_TRUE(index.search(view(points[0]), 5).empty());
    EXPECT_TRUE(index.live_ids().empty());
    ASSERT_TRUE(index.add(1000, view(points[1])));
    EXPECT_EQ(index.size(), 1u);
    const auto hits = index.search(view(points[0]), 5);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].id, 1000u);
    // An id removed earlier comes back as a new node reached through old links.
    ASSERT_TRUE(index.add(3, view(points[2])));
    EXPECT_EQ(index.search(view(points[2]), 1)[0].id, 3u);
}

// With allow_replace, adding an existing id replaces its vector. The size stays 60 and every node
// stays reachable.
TEST(HnswReplace, ReplacingTheEntryPointKeepsTheGraphConnected) {
    auto config = small_config(8, 32);
    config.allow_replace = true;
    const auto points = hnsw_test::uniform(60, 8, 31);
    auto index = build(points, config);
    hnsw_test::TempDir dir("replace");
    for (int round = 0; round < 20; ++round) {
        const std::uint64_t entry = hnsw_test::saved(index, dir).entry_point;
        // Gives the current entry point the vector points[(round * 37) % 60].
        ASSERT_TRUE(index.add(entry, view(points[(round * 37) % points.size()])));
        EXPECT_EQ(index.size(), 60u);
        EXPECT_EQ(index.search(view(points[round]), 1000).size(), 60u);
    }
    const auto file = hnsw_test::saved(index, dir);
    for (const auto& record : file.records) {
        // Replacing a node must never leave it linked to itself.
        for (const auto& list : record.lists) EXPECT_EQ(std::count(list.begin(), list.end(), record.id), 0);
    }
    const auto replaced = index.get_vector(file.entry_point);
    ASSERT_TRUE(replaced.has_value());
}

TEST(HnswStats, CountsIdsHeldInEveryList) {
    const auto points = hnsw_test::clustered(10, 4, 37);
    const auto index = build(points, small_config(4));
    hnsw_test::TempDir dir("stats");
    std::uint64_t ids = 0;
    for (const auto& record : hnsw_test::saved(index, dir).records)
        for (const auto& list : record.lists) ids += list.size();
    const auto stats = index.stats();
    EXPECT_EQ(stats.total_vectors, 10u);
    EXPECT_EQ(stats.dimension, 4u);
    EXPECT_EQ(stats.index_size_bytes, 8 * ids);
    // The memory figure is 10 vectors × 4 dimensions × 4-byte floats = 160 bytes, plus the 8-byte
    // link ids.
    EXPECT_EQ(stats.memory_usage_bytes, 10 * 4 * 4 + 8 * ids);
    EXPECT_EQ(stats.metric, kez::DistanceMetric::L2);
    EXPECT_EQ(stats.index_type, "HNSW");
}

TEST(HnswAccess, VectorsAndIdsComeBackAsStored) {
    const auto points = hnsw_test::clustered(20, 5, 41);
    // Ids start at 100, so id 103 holds points[3].
    const auto index = build(points, small_config(5), 100);
    const auto copy = index.get_vector(103);
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(copy->dim, 5u);
    EXPECT_EQ(copy->data, points[3]);
    // vector_view points into the stored data; get_vector returns a Vector carrying dim and data.
    const auto stored = index.vector_view(103);
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(std::equal(stored->data, stored->data + stored->size, points[3].begin()));
    EXPECT_EQ(index.live_ids().size(), 20u);
    // 100 is both the first and the lowest id.
    EXPECT_EQ(index.live_ids().front(), 100u);
    EXPECT_EQ(index.dimension(), 5u);
}

TEST(HnswMoves, MovedFromIndexIsEmptyAndUsable) {
    const auto points = hnsw_test::clustered(100, 8, 43);
    auto source = build(points, small_config());
    const auto expected = source.search(view(points[5]), 10);
    kez::HnswIndex target(std::move(source));
    const auto moved = target.search(view(points[5]), 10);
    ASSERT_EQ(moved.size(), expected.size());
    for (std::size_t i = 0; i < moved.size(); ++i) EXPECT_EQ(moved[i].id, expected[i].id);

    // A moved-from index must report zero elements, give empty searches and zero link bytes, and
    // still accept new adds.
    EXPECT_EQ(source.size(), 0u);  // NOLINT(bugprone-use-after-move): the state is specified
    EXPECT_TRUE(source.search(view(points[5]), 10).empty());
    EXPECT_EQ(source.stats().index_size_bytes, 0u);
    ASSERT_TRUE(source.add(1, view(points[0])));
    EXPECT_EQ(source.search(view(points[0]), 1).at(0).id, 1u);

    kez::HnswIndex assigned(small_config());
    assigned = std::move(target);
    EXPECT_EQ(assigned.size(), 100u);
    auto& self = assigned;
    // Self-move-assignment must leave the 100 elements in place.
    assigned = std::move(self);
    EXPECT_EQ(assigned.size(), 100u);
}

// Four threads search while a fifth sets ef_search between 10 and 59; every search must still
// return exactly 5 hits.
TEST(HnswConcurrency, SearchesRunWhileTheBeamWidthChanges) {
    const auto points = hnsw_test::clustered(500, 8, 47);
    auto index = build(points, small_config());
    const auto expected = index.search(view(points[1]), 5);
    std::vector<std::thread> threads;
    // Atomic, because all four search threads increment it.
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const auto hits = index.search(view(points[(t * 50 + i) % points.size()]), 5);
                if (hits.size() != 5) ++mismatches;
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) index.set_ef_search(10 + i % 50);
    });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
