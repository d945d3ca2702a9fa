// Side-by-side benchmark of kez::HnswIndex and hnswlib in one process, at the
// same settings (M, ef_construction, ef, one thread) on the same clustered
// vectors: build seconds, queries per second and recall@10 against exact
// search, with the ratio of each to hnswlib.
//
//   hnsw_vs_hnswlib [--n 100000] [--queries 1000] [--dims 128,512]
//                   [--metric l2|cosine] [--m 16] [--efc 200] [--ef 50]
//
// l2 compares our squared Euclidean metric with hnswlib's L2 space (also
// squared); cosine compares our cosine metric with hnswlib's inner-product
// space on normalised vectors (the same order of hits).

#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kez/distance.hpp"
#include "kez/hnsw_index.hpp"

namespace {

struct Options {
    std::size_t n = 100'000;
    std::size_t queries = 1'000;
    std::vector<std::uint32_t> dims = {128, 512};
    bool cosine = false;
    std::size_t m = 16;
    std::size_t ef_construction = 200;
    std::size_t ef = 50;
};

constexpr std::size_t kK = 10;

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--n")
            options.n = std::stoul(value);
        else if (key == "--queries")
            options.queries = std::stoul(value);
        else if (key == "--m")
            options.m = std::stoul(value);
        else if (key == "--efc")
            options.ef_construction = std::stoul(value);
        else if (key == "--ef")
            options.ef = std::stoul(value);
        else if (key == "--metric")
            options.cosine = value == "cosine";
        else if (key == "--dims") {
            options.dims.clear();
            std::size_t start = 0;
            while (start < value.size()) {
                const std::size_t comma = value.find(',', start);
                options.dims.push_back(
                    static_cast<std::uint32_t>(std::stoul(value.substr(start, comma - start))));
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        }
    }
    return options;
}

// Points around 100 Gaussian centres; the queries come from the same mixture.
std::vector<float> clustered(std::size_t count, std::uint32_t dim, std::uint64_t seed, bool normalise) {
    std::mt19937_64 rng(seed);
    std::mt19937_64 centre_rng(12345);  // the same centres for data and queries
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    constexpr std::size_t kCentres = 100;
    std::vector<float> centres(kCentres * dim);
    for (auto& x : centres) x = gauss(centre_rng);
    std::vector<float> points(count * dim);
    for (std::size_t i = 0; i < count; ++i) {
        const float* centre = &centres[(rng() % kCentres) * dim];
        float* p = &points[i * dim];
        for (std::uint32_t d = 0; d < dim; ++d) p[d] = centre[d] + 0.35f * gauss(rng);
        if (normalise) {
            double norm = 0;
            for (std::uint32_t d = 0; d < dim; ++d) norm += double{p[d]} * p[d];
            const float scale = static_cast<float>(1.0 / std::sqrt(norm));
            for (std::uint32_t d = 0; d < dim; ++d) p[d] *= scale;
        }
    }
    return points;
}

// Exact top-k ids per query, computed on a few threads.
std::vector<std::vector<std::size_t>> exact(const std::vector<float>& data, const std::vector<float>& queries,
                                            std::uint32_t dim, bool cosine) {
    const std::size_t n = data.size() / dim;
    const std::size_t q = queries.size() / dim;
    std::vector<std::vector<std::size_t>> truth(q);
    const unsigned threads = 4;
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::vector<std::pair<float, std::size_t>> scored(n);
            for (std::size_t i = t; i < q; i += threads) {
                const kez::VectorView query{&queries[i * dim], dim};
                for (std::size_t j = 0; j < n; ++j) {
                    const kez::VectorView point{&data[j * dim], dim};
                    const float d =
                        cosine ? -kez::dot_product(query, point) : kez::l2_squared_distance(query, point);
                    scored[j] = {d, j};
                }
                std::partial_sort(scored.begin(), scored.begin() + kK, scored.end());
                for (std::size_t r = 0; r < kK; ++r) truth[i].push_back(scored[r].second);
            }
        });
    }
    for (auto& w : workers) w.join();
    return truth;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Measured {
    double build_seconds = 0;
    double qps = 0;  // best of the rounds
    double recall = 0;
};

// Query passes per index, alternating between the two; the best pass counts,
// which filters out the noise of other work on a shared machine.
constexpr int kRounds = 5;

double recall_of(const std::vector<std::vector<std::size_t>>& found,
                 const std::vector<std::vector<std::size_t>>& truth) {
    std::size_t hits = 0;
    for (std::size_t i = 0; i < truth.size(); ++i) {
        for (const std::size_t id : found[i]) hits += std::count(truth[i].begin(), truth[i].end(), id);
    }
    return static_cast<double>(hits) / static_cast<double>(truth.size() * kK);
}

std::unique_ptr<kez::HnswIndex> build_ours(const Options& o, std::uint32_t dim,
                                           const std::vector<float>& data, Measured& result) {
    kez::HnswConfig config;
    config.dimension = dim;
    config.max_elements = o.n;
    config.m = o.m;
    config.ef_construction = o.ef_construction;
    config.ef_search = o.ef;
    config.metric = o.cosine ? kez::DistanceMetric::Cosine : kez::DistanceMetric::L2Squared;
    auto index = std::make_unique<kez::HnswIndex>(config);
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < o.n; ++i) {
        if (!index->add(i, kez::VectorView{&data[i * dim], dim})) std::abort();
    }
    result.build_seconds = seconds_since(start);
    return index;
}

std::vector<std::vector<std::size_t>> query_ours(const kez::HnswIndex& index, std::uint32_t dim,
                                                 const std::vector<float>& queries, std::size_t count) {
    std::vector<std::vector<std::size_t>> found(count);
    for (std::size_t i = 0; i < count; ++i) {
        for (const auto& hit : index.search(kez::VectorView{&queries[i * dim], dim}, kK))
            found[i].push_back(hit.id);
    }
    return found;
}

struct Hnswlib {
    hnswlib::L2Space l2;
    hnswlib::InnerProductSpace ip;
    std::unique_ptr<hnswlib::HierarchicalNSW<float>> index;
    Hnswlib(const Options& o, std::uint32_t dim) : l2(dim), ip(dim) {
        hnswlib::SpaceInterface<float>* space =
            o.cosine ? static_cast<hnswlib::SpaceInterface<float>*>(&ip) : &l2;
        index = std::make_unique<hnswlib::HierarchicalNSW<float>>(space, o.n, o.m, o.ef_construction);
    }
};

std::unique_ptr<Hnswlib> build_hnswlib(const Options& o, std::uint32_t dim, const std::vector<float>& data,
                                       Measured& result) {
    auto peer = std::make_unique<Hnswlib>(o, dim);
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < o.n; ++i) peer->index->addPoint(&data[i * dim], i);
    result.build_seconds = seconds_since(start);
    peer->index->setEf(o.ef);
    return peer;
}

std::vector<std::vector<std::size_t>> query_hnswlib(const Hnswlib& peer, std::uint32_t dim,
                                                    const std::vector<float>& queries, std::size_t count) {
    std::vector<std::vector<std::size_t>> found(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto heap = peer.index->searchKnn(&queries[i * dim], kK);
        while (!heap.empty()) {
            found[i].push_back(heap.top().second);
            heap.pop();
        }
    }
    return found;
}

template <class Query>
void time_queries(Measured& result, const std::vector<std::vector<std::size_t>>& truth, Query query) {
    const auto start = std::chrono::steady_clock::now();
    const auto found = query();
    result.qps = std::max(result.qps, static_cast<double>(truth.size()) / seconds_since(start));
    result.recall = recall_of(found, truth);
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    std::printf(
        "n=%zu queries=%zu M=%zu ef_construction=%zu ef=%zu k=%zu metric=%s, one thread, QPS best of %d\n",
        o.n, o.queries, o.m, o.ef_construction, o.ef, kK, o.cosine ? "cosine" : "l2", kRounds);
    std::printf("%-6s %-8s %10s %10s %9s | %11s %9s %14s\n", "dim", "index", "build s", "QPS", "recall@10",
                "build ratio", "QPS ratio", "recall diff");
    for (const std::uint32_t dim : o.dims) {
        const auto data = clustered(o.n, dim, 1, o.cosine);
        const auto queries = clustered(o.queries, dim, 2, o.cosine);
        const auto truth = exact(data, queries, dim, o.cosine);
        Measured theirs, ours;
        const auto peer = build_hnswlib(o, dim, data, theirs);
        const auto index = build_ours(o, dim, data, ours);
        for (int round = 0; round < kRounds; ++round) {
            time_queries(theirs, truth, [&] { return query_hnswlib(*peer, dim, queries, o.queries); });
            time_queries(ours, truth, [&] { return query_ours(*index, dim, queries, o.queries); });
        }
        std::printf("%-6u %-8s %10.2f %10.0f %9.4f |\n", dim, "hnswlib", theirs.build_seconds, theirs.qps,
                    theirs.recall);
        // Ratios are in our favour above 1: their build time over ours, our QPS over theirs.
        std::printf("%-6u %-8s %10.2f %10.0f %9.4f | %11.2f %9.2f %+14.4f\n", dim, "kez", ours.build_seconds,
                    ours.qps, ours.recall, theirs.build_seconds / ours.build_seconds, ours.qps / theirs.qps,
                    ours.recall - theirs.recall);
        std::fflush(stdout);
    }
    return 0;
}
