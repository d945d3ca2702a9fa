// BM25 engine timings without the Python layer: indexing a synthetic Zipf
// corpus and single-query search, split into the query analysis and the
// whole search. bm25_vs_bm25s.py compares the engine with bm25s.
//
//     ./build/bench/bench/bm25_bench [documents] [queries]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "kez/bm25_engine.hpp"
#include "kez/text_analysis.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class ZipfWords {
public:
    ZipfWords(std::size_t vocabulary, double exponent) : cumulative_(vocabulary) {
        double sum = 0.0;
        for (std::size_t r = 0; r < vocabulary; ++r)
            cumulative_[r] = sum += 1.0 / std::pow(r + 1.0, exponent);
        for (double& c : cumulative_) c /= sum;
    }
    std::size_t draw(std::mt19937_64& random) const {
        const double u = std::uniform_real_distribution<double>(0.0, 1.0)(random);
        return static_cast<std::size_t>(std::lower_bound(cumulative_.begin(), cumulative_.end(), u) -
                                        cumulative_.begin());
    }

private:
    std::vector<double> cumulative_;
};

}  // namespace

int main(int argc, char** argv) {
    const std::size_t documents = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50000;
    const std::size_t query_count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1000;
    const ZipfWords zipf(30000, 1.07);
    std::mt19937_64 random(1);

    std::vector<std::string> texts(documents);
    for (std::string& text : texts) {
        const std::size_t length = 20 + random() % 100;
        for (std::size_t i = 0; i < length; ++i)
            text.append("w").append(std::to_string(zipf.draw(random))).append(" ");
    }
    std::vector<std::string> queries(query_count);
    for (std::string& query : queries) {
        const std::size_t terms = 2 + random() % 4;
        for (std::size_t i = 0; i < terms; ++i)
            query.append("w").append(std::to_string(zipf.draw(random))).append(" ");
    }

    kez::hybrid::BM25Config config;
    config.use_stemming = false;
    kez::hybrid::BM25Engine engine(config);
    auto start = Clock::now();
    for (std::size_t id = 0; id < texts.size(); ++id) (void)engine.add_document(id, texts[id]);
    const double index_seconds = seconds_since(start);

    double analysis_seconds = 1e9, search_seconds = 1e9;
    std::size_t checksum = 0;
    for (int pass = 0; pass < 5; ++pass) {
        start = Clock::now();
        for (const std::string& query : queries) checksum += kez::hybrid::analyze(query, config).size();
        analysis_seconds = std::min(analysis_seconds, seconds_since(start));
        start = Clock::now();
        for (const std::string& query : queries) checksum += engine.search(query, 10, 0.0f)->size();
        search_seconds = std::min(search_seconds, seconds_since(start));
    }
    std::printf("%zu documents, %llu terms: index %.2f s\n", documents,
                static_cast<unsigned long long>(engine.term_count()), index_seconds);
    std::printf("| step | us per query | QPS |\n|---|---:|---:|\n");
    std::printf("| query analysis | %.1f | |\n", 1e6 * analysis_seconds / query_count);
    std::printf("| whole search, top 10 | %.1f | %.0f |\n", 1e6 * search_seconds / query_count,
                query_count / search_seconds);
    return checksum == 0;
}
