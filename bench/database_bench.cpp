// Database benchmark: adds with metadata, sync, reopen, then queries without
// a filter and with a type or an asset filter. hnswlib runs the same vectors
// with the same graph settings beside it (its filtered rows over-fetch 3k and
// filter afterwards, as our index does).
//
//   database_bench [--count N] [--dim D] [--queries Q] [--dir PATH] [--no-peer]

#include <hnswlib/hnswlib.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kez/vector_database.hpp"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Seconds elapsed since start on the steady clock.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Defaults apply when a flag is absent. An empty dir means a fresh temporary directory is made.
struct Options {
    std::size_t count = 100'000;
    std::uint32_t dim = 512;
    std::size_t queries = 1'000;
    std::string dir;
    bool peer = true;
};

// Flags are read in order, and a value flag consumes the next argument, or an empty string when it
// is the last one. Any other argument exits with status 2.
Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--count")
            options.count = std::stoull(next());
        else if (arg == "--dim")
            options.dim = static_cast<std::uint32_t>(std::stoul(next()));
        else if (arg == "--queries")
            options.queries = std::stoull(next());
        else if (arg == "--dir")
            options.dir = next();
        else if (arg == "--no-peer")
            options.peer = false;
        else {
            std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
            std::exit(2);
        }
    }
    return options;
}

// Unit vectors of low intrinsic dimension, like real embeddings: a random
// 32-dimensional latent point mapped into `dim` dimensions, plus a little
// noise. The projection is the same for the data and the queries.
std::vector<float> make_vectors(std::size_t count, std::uint32_t dim, std::uint64_t seed) {
    // The latent dimension shared by every vector.
    constexpr std::uint32_t LATENT = 32;
    // Uses a fixed seed independent of seed, so the data and query sets, made by separate calls,
    // share one projection.
    std::mt19937_64 projection_rng(3);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> projection(std::size_t{LATENT} * dim);
    for (float& x : projection) x = normal(projection_rng);
    std::mt19937_64 rng(seed);
    std::vector<float> data(count * dim);
    std::vector<float> latent(LATENT);
    for (std::size_t i = 0; i < count; ++i) {
        for (float& x : latent) x = normal(rng);
        float* v = &data[i * dim];
        double norm = 0.0;
        for (std::uint32_t j = 0; j < dim; ++j) {
            // Each component is a small Gaussian noise term plus the latent point projected onto
            // column j.
            float sum = 0.05f * normal(rng);
            for (std::uint32_t l = 0; l < LATENT; ++l)
                sum += latent[l] * projection[std::size_t{l} * dim + j];
            v[j] = sum;
            norm += static_cast<double>(sum) * sum;
        }
        // Scales the vector to unit length, so inner product and cosine rank neighbours the same
        // way.
        const float scale = static_cast<float>(1.0 / std::sqrt(norm));
        for (std::uint32_t j = 0; j < dim; ++j) v[j] *= scale;
    }
    return data;
}

// Eight asset strings, cycled through by record_for.
const char* const ASSETS[] = {"XAUUSD", "XAGUSD", "DXY", "VIX", "US10Y", "GSR", "SPX", "WTI"};
constexpr kez::DocumentType TYPES[] = {kez::DocumentType::Journal, kez::DocumentType::Chart,
                                       kez::DocumentType::WeeklyRundown, kez::DocumentType::PreMarket};

// Builds deterministic metadata for record i. The type cycles with every record over four values
// and the asset changes every four records over eight. So i = 5 gets TYPES[1] and ASSETS[1], the
// type filter matches one record in four, and the asset filter one in eight.
kez::Metadata record_for(std::size_t i) {
    kez::Metadata record;
    record.type = TYPES[i % 4];
    record.asset = ASSETS[(i / 4) % 8];
    // day cycles over 1500 values. Month and day of month come from 28-day months, and the year
    // offset is day / 336, so day 5 gives month 1, day 6.
    const int day = static_cast<int>(i % 1500);
    char date[16];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", 2020 + day / 336, 1 + (day / 28) % 12, 1 + day % 28);
    record.date = date;
    record.source_file = "journals/" + record.date + "_Journal.md";
    // Bias rotates over three values with i % 3.
    record.bias = i % 3 == 0 ? "BULLISH" : (i % 3 == 1 ? "BEARISH" : "NEUTRAL");
    record.gold_price = 1800.0f + static_cast<float>(i % 900);
    // Timestamps are a fixed base plus i, so each record's is distinct and rises with i.
    record.created_at = 1'700'000'000'000 + static_cast<std::int64_t>(i);
    record.updated_at = record.created_at;
    return record;
}

// Sums the sizes of all regular files under dir, recursively.
std::uint64_t bytes_on_disk(const fs::path& dir) {
    std::uint64_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) total += entry.file_size();
    }
    return total;
}

// One line of the table. A negative peer value means there is no hnswlib figure, and the row
// prints "-".
struct Row {
    std::string what;
    double ours = 0.0;
    double peer = -1.0;
    const char* unit = "";
};

void print(const std::vector<Row>& rows) {
    std::printf("\n%-34s %16s %16s  %s\n", "measure", "kez", "hnswlib", "unit");
    for (const Row& row : rows) {
        char peer[32] = "-";
        // Formats the peer value only when it is present, at the same width as ours.
        if (row.peer >= 0.0) std::snprintf(peer, sizeof peer, "%16.3f", row.peer);
        std::printf("%-34s %16.3f %16s  %s\n", row.what.c_str(), row.ours, peer, row.unit);
    }
}

// Fraction of the exact 10 nearest (by cosine) that a result list holds.
double recall_at_10(const std::vector<float>& data, std::uint32_t dim, const float* query,
                    const std::vector<std::uint64_t>& found) {
    // Exact search by brute force. The dot products equal cosines because make_vectors returns
    // unit vectors, and negating them lets the ascending partial sort put the nearest first. It
    // needs at least 10 stored vectors.
    const std::size_t count = data.size() / dim;
    std::vector<std::pair<float, std::uint64_t>> all(count);
    for (std::size_t i = 0; i < count; ++i) {
        float dot = 0.0f;
        for (std::uint32_t j = 0; j < dim; ++j) dot += data[i * dim + j] * query[j];
        // Row i is labelled i + 1, the same labelling the hnswlib peer is given.
        all[i] = {-dot, i + 1};
    }
    std::partial_sort(all.begin(), all.begin() + 10, all.end());
    std::size_t hits = 0;
    for (std::size_t i = 0; i < 10; ++i) {
        // Only membership counts, so the order of found does not matter.
        if (std::find(found.begin(), found.end(), all[i].second) != found.end()) ++hits;
    }
    return static_cast<double>(hits) / 10.0;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    fs::path dir = options.dir;
    bool remove_dir = false;
    if (dir.empty()) {
        // mkdtemp creates the directory and replaces the trailing XXXXXX in place with a unique
        // name, writing straight into the string's buffer.
        std::string pattern = (fs::temp_directory_path() / "kez_database_bench_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return 1;
        dir = pattern;
        // Only a directory made here is removed at the end; a --dir directory is kept.
        remove_dir = true;
    }
    const fs::path db_dir = dir / "db";
    std::printf("database benchmark: %zu vectors of dimension %u, %zu queries, directory %s\n", options.count,
                options.dim, options.queries, db_dir.c_str());

    const std::vector<float> data = make_vectors(options.count, options.dim, 7);
    const std::vector<float> queries = make_vectors(options.queries, options.dim, 11);
    std::vector<kez::Metadata> records(options.count);
    for (std::size_t i = 0; i < options.count; ++i) records[i] = record_for(i);

    std::vector<Row> rows;
    kez::DatabaseConfig config;
    config.path = db_dir;
    config.dimension = options.dim;

    // Adds and sync.
    double add_seconds = 0.0, sync_seconds = 0.0, close_seconds = 0.0;
    {
        // The database lives in this block, so the write phase is over before the reopen from
        // disk.
        kez::VectorDatabase database(config);
        if (auto ready = database.init(); !ready) {
            std::fprintf(stderr, "init failed: %s\n", ready.error().message.c_str());
            return 1;
        }
        const auto start = Clock::now();
        for (std::size_t i = 0; i < options.count; ++i) {
            auto id = database.add_vector(kez::VectorView{&data[i * options.dim], options.dim}, records[i]);
            if (!id) {
                std::fprintf(stderr, "add %zu failed: %s\n", i, id.error().message.c_str());
                return 1;
            }
        }
        add_seconds = seconds_since(start);
        const auto sync_start = Clock::now();
        if (auto synced = database.sync(); !synced) {
            std::fprintf(stderr, "sync failed: %s\n", synced.error().message.c_str());
            return 1;
        }
        sync_seconds = seconds_since(sync_start);
        // A second sync with nothing changed since the first.
        const auto again = Clock::now();
        (void)database.sync();
        // Pushed first, this row ends up after the four rows inserted at the front later.
        rows.push_back({"sync, unchanged", seconds_since(again), -1.0, "s"});
        const auto close_start = Clock::now();
        // Assigning a database with a default config replaces the open one, and the time of this
        // assignment is reported as close.
        database = kez::VectorDatabase(kez::DatabaseConfig{});
        close_seconds = seconds_since(close_start);
    }

    // Reopen.
    const auto open_start = Clock::now();
    // Opens from the files alone, so the queries below run on what sync wrote.
    auto opened = kez::open_database(db_dir);
    const double open_seconds = seconds_since(open_start);
    if (!opened) {
        std::fprintf(stderr, "open failed: %s\n", opened.error().message.c_str());
        return 1;
    }
    kez::VectorDatabase& database = *opened;
    // Measured after the reopen, so it counts what the write phase left on disk.
    const std::uint64_t disk = bytes_on_disk(db_dir);

    // Runs every query with the given options and returns queries per second; any failure exits
    // the program. Ids are collected only when ids is non-null, and that collecting falls inside
    // the timed loop.
    auto run_queries = [&](const kez::QueryOptions& query_options,
                           std::vector<std::vector<std::uint64_t>>* ids) {
        const auto start = Clock::now();
        for (std::size_t q = 0; q < options.queries; ++q) {
            auto results =
                database.query_vector(kez::VectorView{&queries[q * options.dim], options.dim}, query_options);
            if (!results) {
                std::fprintf(stderr, "query failed: %s\n", results.error().message.c_str());
                std::exit(1);
            }
            if (ids) {
                std::vector<std::uint64_t> found;
                for (const auto& result : *results) found.push_back(result.id);
                ids->push_back(std::move(found));
            }
        }
        return static_cast<double>(options.queries) / seconds_since(start);
    };
    kez::QueryOptions plain;
    std::vector<std::vector<std::uint64_t>> plain_ids;
    // Only the unfiltered run keeps ids, since recall is measured for it alone.
    const double plain_qps = run_queries(plain, &plain_ids);
    kez::QueryOptions by_type;
    by_type.type_filter = kez::DocumentType::Chart;
    const double type_qps = run_queries(by_type, nullptr);
    kez::QueryOptions by_asset;
    by_asset.asset_filter = "XAUUSD";
    const double asset_qps = run_queries(by_asset, nullptr);
    kez::QueryOptions bare;
    // The same as plain but without metadata in the results.
    bare.include_metadata = false;
    const double bare_qps = run_queries(bare, nullptr);

    // Recall uses at most 100 queries because each one scans every stored vector.
    const std::size_t recall_queries = std::min<std::size_t>(options.queries, 100);
    double recall = 0.0;
    for (std::size_t q = 0; q < recall_queries; ++q) {
        recall += recall_at_10(data, options.dim, &queries[q * options.dim], plain_ids[q]);
    }
    recall /= static_cast<double>(recall_queries);

    // The peer, same vectors and graph settings (inner product on unit
    // vectors orders like cosine).
    double peer_add = -1, peer_save = -1, peer_load = -1, peer_qps = -1, peer_type_qps = -1,
           peer_asset_qps = -1, peer_disk = -1, peer_recall = -1;
    if (options.peer) {
        // Uses the inner-product space, which on unit vectors ranks like cosine.
        hnswlib::InnerProductSpace space(options.dim);
        const fs::path peer_file = dir / "hnswlib.bin";
        {
            // Arguments are the capacity options.count, then M 16, ef_construction 200 and random
            // seed 42, in the order hnswlib's constructor takes them.
            hnswlib::HierarchicalNSW<float> peer(&space, options.count, 16, 200, 42);
            const auto start = Clock::now();
            // Labels are i + 1 to match recall_at_10.
            for (std::size_t i = 0; i < options.count; ++i) peer.addPoint(&data[i * options.dim], i + 1);
            peer_add = static_cast<double>(options.count) / seconds_since(start);
            const auto save_start = Clock::now();
            peer.saveIndex(peer_file.string());
            peer_save = seconds_since(save_start);
        }
        peer_disk = static_cast<double>(fs::file_size(peer_file));
        const auto load_start = Clock::now();
        hnswlib::HierarchicalNSW<float> peer(&space, peer_file.string());
        peer_load = seconds_since(load_start);
        // Sets the search breadth used for every query below.
        peer.setEf(50);
        // A filter of -1 means none, 0 keeps Chart records and 1 keeps the "XAUUSD" asset.
        // Filtered queries fetch 60 and then drop non-matching hits, so they can return more or
        // fewer than 10.
        auto peer_queries = [&](int filter, std::vector<std::vector<std::uint64_t>>* ids) {
            const auto start = Clock::now();
            for (std::size_t q = 0; q < options.queries; ++q) {
                const std::size_t fetch = filter < 0 ? 10 : 60;  // 3 × 2k, as ours
                auto heap = peer.searchKnn(&queries[q * options.dim], fetch);
                std::vector<std::uint64_t> found;
                // Drains the whole heap; the resulting order does not matter to recall_at_10.
                while (!heap.empty()) {
                    // Labels were i + 1, so subtracting 1 indexes records.
                    const std::size_t index = heap.top().second - 1;
                    heap.pop();
                    if (filter == 0 && records[index].type != kez::DocumentType::Chart) continue;
                    if (filter == 1 && records[index].asset != "XAUUSD") continue;
                    found.push_back(index + 1);
                }
                if (ids) ids->push_back(std::move(found));
            }
            return static_cast<double>(options.queries) / seconds_since(start);
        };
        std::vector<std::vector<std::uint64_t>> peer_ids;
        peer_qps = peer_queries(-1, &peer_ids);
        peer_type_qps = peer_queries(0, nullptr);
        peer_asset_qps = peer_queries(1, nullptr);
        peer_recall = 0.0;
        for (std::size_t q = 0; q < recall_queries; ++q) {
            peer_recall += recall_at_10(data, options.dim, &queries[q * options.dim], peer_ids[q]);
        }
        peer_recall /= static_cast<double>(recall_queries);
    }

    const double count = static_cast<double>(options.count);
    // Inserted at the front, so the write and open timings lead the table, ahead of the
    // unchanged-sync row.
    rows.insert(rows.begin(), {
                                  {"adds per second (with metadata)", count / add_seconds, peer_add, "1/s"},
                                  {"sync after adds", sync_seconds, peer_save, "s"},
                                  {"close", close_seconds, -1.0, "s"},
                                  {"open", open_seconds, peer_load, "s"},
                              });
    rows.push_back({"queries per second, no filter", plain_qps, peer_qps, "1/s"});
    rows.push_back({"queries per second, no metadata", bare_qps, -1.0, "1/s"});
    rows.push_back({"queries per second, type filter", type_qps, peer_type_qps, "1/s"});
    rows.push_back({"queries per second, asset filter", asset_qps, peer_asset_qps, "1/s"});
    rows.push_back({"recall@10, no filter", recall, peer_recall, ""});
    rows.push_back({"bytes on disk", static_cast<double>(disk), peer_disk, "B"});
    print(rows);

    // Closes the reopened database before its directory may be removed.
    opened = kez::VectorDatabase(kez::DatabaseConfig{});
    if (remove_dir) fs::remove_all(dir);
    return 0;
}
