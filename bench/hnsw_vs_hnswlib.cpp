// Side-by-side benchmark of kez::HnswIndex and hnswlib in one process, at the
// same settings (M, ef_construction, one thread) on the same clustered
// vectors: build seconds, then for each query beam width of a sweep the
// queries per second and recall@10 against exact search of both, and at the
// end the QPS of each at recall 0.90 and 0.95, interpolated between the two
// sweep points around that recall.
//
//   hnsw_vs_hnswlib [--n 100000] [--queries 1000] [--dims 128,512]
//                   [--metric l2|cosine] [--m 16] [--efc 200]
//                   [--efs 10,20,...,800] [--clusters 1000] [--spread 1.5]
//
// Each point is a centre plus `spread` times Gaussian noise per coordinate,
// normalised for cosine; 1.5 makes recall at small beam widths fall well
// below 1, so that the sweep crosses 0.90 and 0.95 between its points.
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
    std::vector<std::size_t> efs = {10, 15, 20, 30, 40, 50, 70, 100, 150, 200, 300, 400, 600, 800};
    std::size_t clusters = 1'000;
    float spread = 1.5f;
};

constexpr std::size_t K = 10;

std::vector<std::size_t> numbers(const std::string& list) {
    std::vector<std::size_t> values;
    std::size_t start = 0;
    while (start < list.size()) {
        const std::size_t comma = list.find(',', start);
        values.push_back(std::stoul(list.substr(start, comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return values;
}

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
        else if (key == "--spread")
            options.spread = std::stof(value);
        else if (key == "--clusters")
            options.clusters = std::stoul(value);
        else if (key == "--metric")
            options.cosine = value == "cosine";
        else if (key == "--dims") {
            options.dims.clear();
            for (const std::size_t dim : numbers(value))
                options.dims.push_back(static_cast<std::uint32_t>(dim));
        } else if (key == "--efs")
            options.efs = numbers(value);
    }
    return options;
}

// Points around Gaussian centres; the queries come from the same mixture.
std::vector<float> clustered(std::size_t count, std::uint32_t dim, std::size_t centre_count, float spread,
                             std::uint64_t seed, bool normalise) {
    std::mt19937_64 rng(seed);
    std::mt19937_64 centre_rng(12345);  // the same centres for data and queries
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    std::vector<float> centres(centre_count * dim);
    for (auto& x : centres) x = gauss(centre_rng);
    std::vector<float> points(count * dim);
    for (std::size_t i = 0; i < count; ++i) {
        const float* centre = &centres[(rng() % centre_count) * dim];
        float* p = &points[i * dim];
        for (std::uint32_t d = 0; d < dim; ++d) p[d] = centre[d] + spread * gauss(rng);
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
                std::partial_sort(scored.begin(), scored.begin() + K, scored.end());
                for (std::size_t r = 0; r < K; ++r) truth[i].push_back(scored[r].second);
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
};

// Query passes per index and beam width, alternating between the two; the
// best pass counts, which filters out the noise of other work on a shared
// machine.
constexpr int ROUNDS = 3;

double recall_of(const std::vector<std::vector<std::size_t>>& found,
                 const std::vector<std::vector<std::size_t>>& truth) {
    std::size_t hits = 0;
    for (std::size_t i = 0; i < truth.size(); ++i) {
        for (const std::size_t id : found[i]) hits += std::count(truth[i].begin(), truth[i].end(), id);
    }
    return static_cast<double>(hits) / static_cast<double>(truth.size() * K);
}

std::unique_ptr<kez::HnswIndex> build_ours(const Options& o, std::uint32_t dim,
                                           const std::vector<float>& data, Measured& result) {
    kez::HnswConfig config;
    config.dimension = dim;
    config.max_elements = o.n;
    config.m = o.m;
    config.ef_construction = o.ef_construction;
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
        for (const auto& hit : index.search(kez::VectorView{&queries[i * dim], dim}, K))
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
    return peer;
}

std::vector<std::vector<std::size_t>> query_hnswlib(const Hnswlib& peer, std::uint32_t dim,
                                                    const std::vector<float>& queries, std::size_t count) {
    std::vector<std::vector<std::size_t>> found(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto heap = peer.index->searchKnn(&queries[i * dim], K);
        while (!heap.empty()) {
            found[i].push_back(heap.top().second);
            heap.pop();
        }
    }
    return found;
}

// One sweep point of one library: the best QPS of the rounds and the recall.
struct Point {
    std::size_t ef = 0;
    double qps = 0;
    double recall = 0;
};

template <class Query>
void time_queries(Point& point, const std::vector<std::vector<std::size_t>>& truth, Query query) {
    const auto start = std::chrono::steady_clock::now();
    const auto found = query();
    point.qps = std::max(point.qps, static_cast<double>(truth.size()) / seconds_since(start));
    point.recall = recall_of(found, truth);
}

// QPS at `recall`, interpolated linearly in recall between the first two
// consecutive sweep points that enclose it; 0 when the sweep never reaches it.
double qps_at_recall(const std::vector<Point>& sweep, double recall) {
    for (std::size_t i = 0; i < sweep.size(); ++i) {
        if (sweep[i].recall < recall) continue;
        if (i == 0) return sweep[0].qps;
        const Point& below = sweep[i - 1];
        const Point& above = sweep[i];
        const double t = (recall - below.recall) / (above.recall - below.recall);
        return below.qps + t * (above.qps - below.qps);
    }
    return 0;
}

void print_at_recall(std::uint32_t dim, double recall, const std::vector<Point>& theirs,
                     const std::vector<Point>& ours) {
    const double a = qps_at_recall(theirs, recall);
    const double b = qps_at_recall(ours, recall);
    std::printf("%-6u QPS at recall %.2f: hnswlib %8.0f  kez %8.0f  ratio %s\n", dim, recall, a, b,
                a > 0 && b > 0 ? std::to_string(b / a).substr(0, 4).c_str() : "-");
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    std::printf(
        "n=%zu queries=%zu clusters=%zu spread=%.2f M=%zu ef_construction=%zu k=%zu metric=%s, one thread, "
        "QPS best of %d\n",
        o.n, o.queries, o.clusters, o.spread, o.m, o.ef_construction, K, o.cosine ? "cosine" : "l2", ROUNDS);
    for (const std::uint32_t dim : o.dims) {
        const auto data = clustered(o.n, dim, o.clusters, o.spread, 1, o.cosine);
        const auto queries = clustered(o.queries, dim, o.clusters, o.spread, 2, o.cosine);
        const auto truth = exact(data, queries, dim, o.cosine);
        Measured theirs, ours;
        const auto peer = build_hnswlib(o, dim, data, theirs);
        const auto index = build_ours(o, dim, data, ours);
        std::printf("\n%-6u build seconds: hnswlib %.2f  kez %.2f  (their time over ours %.2f)\n", dim,
                    theirs.build_seconds, ours.build_seconds, theirs.build_seconds / ours.build_seconds);
        std::printf("%-6s %5s | %10s %9s | %10s %9s | %9s %11s\n", "dim", "ef", "hnswlib QPS", "recall",
                    "kez QPS", "recall", "QPS ratio", "recall diff");
        std::vector<Point> their_sweep, our_sweep;
        for (const std::size_t ef : o.efs) {
            peer->index->setEf(ef);
            index->set_ef_search(ef);
            Point their_point{ef}, our_point{ef};
            for (int round = 0; round < ROUNDS; ++round) {
                time_queries(their_point, truth,
                             [&] { return query_hnswlib(*peer, dim, queries, o.queries); });
                time_queries(our_point, truth, [&] { return query_ours(*index, dim, queries, o.queries); });
            }
            their_sweep.push_back(their_point);
            our_sweep.push_back(our_point);
            std::printf("%-6u %5zu | %10.0f %9.4f | %10.0f %9.4f | %9.2f %+11.4f\n", dim, ef, their_point.qps,
                        their_point.recall, our_point.qps, our_point.recall, our_point.qps / their_point.qps,
                        our_point.recall - their_point.recall);
            std::fflush(stdout);
        }
        print_at_recall(dim, 0.90, their_sweep, our_sweep);
        print_at_recall(dim, 0.95, their_sweep, our_sweep);
        std::fflush(stdout);
    }
    return 0;
}
