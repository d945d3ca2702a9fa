// BM25 engine timings without the Python layer, on a synthetic Zipf corpus:
//  - indexing and single-query search, split into the query analysis and the
//    whole search;
//  - writes and searches taking turns on a larger corpus: each search right
//    after an add, an update or a removal, against a search alone and the
//    write alone, for a query of one rare term and one of a common term.
// bm25_vs_bm25s.py compares the engine with bm25s.
//
//     ./build/bench/bench/bm25_bench [documents] [queries] [interleaved documents]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kez/bm25_engine.hpp"
#include "kez/text_analysis.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Seconds elapsed since start on the steady clock, as a double.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Draws word ranks with Zipf-like frequencies: rank r, counted from 0, gets weight 1 / (r +
// 1)^exponent, so rank 0 is the most common word.
class ZipfWords {
public:
    // Builds the normalised running sum of the weights. The last entry is 1, and each entry is the
    // probability of drawing that rank or a lower one. For example, exponent 1 over three words
    // gives weights 1, 0.5 and 0.333, and the table becomes 0.545, 0.818 and 1.
    ZipfWords(std::size_t vocabulary, double exponent) : cumulative_(vocabulary) {
        double sum = 0.0;
        for (std::size_t r = 0; r < vocabulary; ++r)
            cumulative_[r] = sum += 1.0 / std::pow(r + 1.0, exponent);
        for (double& c : cumulative_) c /= sum;
    }
    // Inverse-CDF sampling: returns the first rank whose cumulative value is not below a uniform u
    // in [0, 1). With the table 0.545, 0.818, 1, u = 0.6 yields rank 1.
    std::size_t draw(std::mt19937_64& random) const {
        const double u = std::uniform_real_distribution<double>(0.0, 1.0)(random);
        return static_cast<std::size_t>(std::lower_bound(cumulative_.begin(), cumulative_.end(), u) -
                                        cumulative_.begin());
    }

private:
    std::vector<double> cumulative_;
};

// Returns length space-separated words of the form "w" plus a rank, with a trailing space.
std::string zipf_text(const ZipfWords& zipf, std::mt19937_64& random, std::size_t length) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i)
        text.append("w").append(std::to_string(zipf.draw(random))).append(" ");
    return text;
}

std::size_t checksum = 0;  // keeps the searches from being optimised away

// Times indexing once. Then, over five passes, it keeps the fastest total for analysing every
// query and the fastest for running every search, both on the same queries. Documents are 20 to
// 119 words long and queries 2 to 5.
void read_only(std::size_t documents, std::size_t query_count) {
    const ZipfWords zipf(30000, 1.07);
    std::mt19937_64 random(1);
    std::vector<std::string> texts(documents);
    for (std::string& text : texts) text = zipf_text(zipf, random, 20 + random() % 100);
    std::vector<std::string> queries(query_count);
    for (std::string& query : queries) query = zipf_text(zipf, random, 2 + random() % 4);

    kez::hybrid::BM25Config config;
    config.use_stemming = false;
    kez::hybrid::BM25Engine engine(config);
    auto start = Clock::now();
    // Document ids are the text positions, 0 to documents - 1.
    for (std::size_t id = 0; id < texts.size(); ++id) (void)engine.add_document(id, texts[id]);
    const double index_seconds = seconds_since(start);

    double analysis_seconds = 1e9, search_seconds = 1e9;
    for (int pass = 0; pass < 5; ++pass) {
        start = Clock::now();
        // Adding each token count and hit count to checksum keeps every call's result in use.
        for (const std::string& query : queries) checksum += kez::hybrid::analyze(query, config).size();
        analysis_seconds = std::min(analysis_seconds, seconds_since(start));
        start = Clock::now();
        for (const std::string& query : queries) checksum += engine.search(query, 10, 0.0f)->size();
        search_seconds = std::min(search_seconds, seconds_since(start));
    }
    std::printf("%zu documents, %llu terms: index %.2f s\n", documents,
                static_cast<unsigned long long>(engine.term_count()), index_seconds);
    std::printf("| step | us per query | QPS |\n|---|---:|---:|\n");
    // Per-query figures divide the best pass by query_count, and QPS is the inverse. For example,
    // 1000 queries in 0.05 s print 50.0 us and 20000.
    std::printf("| query analysis | %.1f | |\n", 1e6 * analysis_seconds / query_count);
    std::printf("| whole search, top 10 | %.1f | %.0f |\n", 1e6 * search_seconds / query_count,
                query_count / search_seconds);
}

// Mean microseconds of `step(i)` for i < count, each call timed on its own.
double mean_us(std::size_t count, const std::function<void(std::size_t)>& step) {
    double total = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const auto start = Clock::now();
        step(i);
        total += seconds_since(start);
    }
    // Each sample includes the cost of the two clock reads around its call.
    return 1e6 * total / static_cast<double>(count);
}

// Builds the corpus, measures each write kind alone, then for two queries times a search alone and
// a search right after each write, over ROUNDS rounds.
void interleaved(std::size_t documents) {
    constexpr std::size_t ROUNDS = 1000;
    const ZipfWords zipf(30000, 1.07);
    std::mt19937_64 random(3);
    kez::hybrid::BM25Config config;
    config.use_stemming = false;
    kez::hybrid::BM25Engine engine(config);
    // Document 0 alone holds the rare term; the updates below leave it alone.
    (void)engine.add_document(0, "qrare " + zipf_text(zipf, random, 60));
    for (std::size_t id = 1; id < documents; ++id)
        (void)engine.add_document(id, zipf_text(zipf, random, 20 + random() % 100));
    std::vector<std::string> fresh(ROUNDS);
    for (std::string& text : fresh) text = zipf_text(zipf, random, 20 + random() % 100);
    std::vector<std::uint64_t> updated(ROUNDS);
    // Ids are drawn from 1 to documents - 1, so document 0 and its rare term are never replaced.
    // The modulo needs documents > 1, which main checks.
    for (std::uint64_t& id : updated) id = 1 + random() % (documents - 1);
    // New documents take ids from documents upward, past every id in the starting corpus.
    const std::uint64_t first_new = documents;

    const auto add = [&](std::size_t i) { (void)engine.add_document(first_new + i, fresh[i]); };
    const auto remove = [&](std::size_t i) { (void)engine.remove_document(first_new + i); };
    const auto update = [&](std::size_t i) { (void)engine.update_document(updated[i], fresh[i]); };
    // Each write alone, the corpus brought back to its size in between.
    const double add_us = mean_us(ROUNDS, add);
    // Runs only after all ROUNDS adds and removes exactly the ids they added, bringing the corpus
    // back to its starting size.
    const double remove_us = mean_us(ROUNDS, remove);
    // Updates replace existing documents, so the document count does not change.
    const double update_us = mean_us(ROUNDS, update);

    std::printf("\n%zu documents; writes and searches taking turns, top 10, us per call\n", documents);
    std::printf(
        "| query | write | search alone | write alone | search right after the write | "
        "2 x search + write |\n|---|---|---:|---:|---:|---:|\n");
    // "qrare" matches one document. "w0" is Zipf rank 0, the most frequent word, so it reaches
    // many documents.
    for (const char* query : {"qrare", "w0"}) {
        const std::string text = query;
        const auto search = [&](std::size_t) { checksum += engine.search(text, 10, 0.0f)->size(); };
        // Takes the lower of two full runs of ROUNDS searches.
        const double alone = std::min(mean_us(ROUNDS, search), mean_us(ROUNDS, search));
        struct Write {
            const char* name;
            std::function<void(std::size_t)> step;
            double alone_us;
        };
        for (const Write& write : {Write{"add", add, add_us}, Write{"remove", remove, remove_us},
                                   Write{"update", update, update_us}}) {
            double after = 0.0;
            // Each round does one write and then one timed search. The add and remove tables reuse
            // ids first_new + i, so for each query the adds put the new documents back and the
            // removes take them out again before the updates.
            for (std::size_t i = 0; i < ROUNDS; ++i) {
                write.step(i);
                after += mean_us(1, search);
            }
            after /= ROUNDS;
            std::printf("| %s | %s | %.2f | %.2f | %.2f | %.2f |\n", query, write.name, alone, write.alone_us,
                        after, 2.0 * alone + write.alone_us);
        }
    }
}

}  // namespace

// Arguments are the read-only corpus size, the query count and the interleaved corpus size;
// strtoul turns non-numeric text into 0.
int main(int argc, char** argv) {
    const std::size_t documents = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50000;
    const std::size_t query_count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1000;
    const std::size_t interleaved_documents = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 200000;
    read_only(documents, query_count);
    // interleaved needs at least two documents because updated ids are drawn modulo documents - 1.
    if (interleaved_documents > 1) interleaved(interleaved_documents);
    // The exit status is 1 when every search and analysis summed to zero.
    return checksum == 0;
}
