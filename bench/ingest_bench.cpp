// Text work of the ingestion: markdown analysis and chunking of 1, 10 and
// 100 MB documents of three shapes, and SHA-256 over 1 GB, side by side with
// Python's hashlib.sha256 in the same run. Throughput in MB/s (10^6 bytes),
// best of several rounds; flat figures as the input grows mean linear work.
//
// Usage: ingest_bench [python-interpreter]   (default "python3")
//
// glibc maps every block above 32 MB afresh and unmaps it on release, so each
// 100 MB copy would also pay for faulting in new pages. The benchmark keeps
// freed memory instead, so that the three sizes compare the text work itself.

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "ingest/sha256.hpp"
#include "kez/chunking.hpp"
#include "kez/content_hash.hpp"
#include "kez/document_analysis.hpp"

namespace {

constexpr double MB = 1e6;

template <class Fn>
double best_seconds(Fn&& fn, int rounds) {
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        fn();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        best = std::min(best, elapsed.count());
    }
    return best;
}

std::string repeat_to(std::string_view unit, std::size_t size) {
    std::string text;
    text.reserve(size + unit.size());
    while (text.size() < size) text += unit;
    text.resize(size);
    return text;
}

struct Shape {
    const char* name;
    std::string_view head;
    std::string_view unit;
};

// The head gives the analysis something to find: figures, a summary.
const Shape SHAPES[] = {
    {"one long line", "# Weekly outlook ",
     "Gold rallied to $2,400.50 while silver lagged. DXY 104.2 and VIX 15 held! ![c](charts/gold.png) "},
    {"many short lines", "# Journal\n## Summary\nGold: 2400, Bias: bullish\n",
     "## Session notes\nGold rallied to 2,400. Silver lagged.\n\n- DXY 104.2\n![c](charts/gold.png)\n\n"},
    {"no sentence ends", "# Notes\n",
     "gold silver ratio dxy vix yield bias neutral words without full stops\n"},
};

double mb_per_s(std::size_t bytes, double seconds) { return static_cast<double>(bytes) / MB / seconds; }

void text_table() {
    std::printf("%-18s %7s %12s %12s %12s %12s\n", "shape", "MB", "parse", "paragraphs", "fixed 1000",
                "fixed 64");
    for (const Shape& shape : SHAPES) {
        for (const std::size_t megabytes : {1, 10, 100}) {
            const std::string text = std::string(shape.head) + repeat_to(shape.unit, megabytes * 1'000'000);
            const int rounds = megabytes == 100 ? 2 : 5;
            const double parse = best_seconds(
                [&] { bench::keep(kez::parse_markdown(text, "2024-06-03_Journal.md")); }, rounds);
            const double paragraphs = best_seconds(
                [&] { bench::keep(kez::chunk_text(text, {kez::ChunkStrategy::ByParagraph, 0, 0})); }, rounds);
            const double windows = best_seconds(
                [&] { bench::keep(kez::chunk_text(text, {kez::ChunkStrategy::FixedSize, 1000, 100})); },
                rounds);
            const double small_windows = best_seconds(
                [&] { bench::keep(kez::chunk_text(text, {kez::ChunkStrategy::FixedSize, 64, 0})); }, rounds);
            std::printf("%-18s %7zu %12.0f %12.0f %12.0f %12.0f\n", shape.name, megabytes,
                        mb_per_s(text.size(), parse), mb_per_s(text.size(), paragraphs),
                        mb_per_s(text.size(), windows), mb_per_s(text.size(), small_windows));
            std::fflush(stdout);
        }
    }
}

// 1 GB streamed through one hash in blocks of 64 MB, as file_hash streams.
constexpr std::size_t HASH_BLOCK = 64u << 20;
constexpr int HASH_BLOCKS = 16;

double hash_gigabyte(kez::Sha256BlockFunction blocks, const std::string& data) {
    return best_seconds(
        [&] {
            kez::Sha256 hash(blocks);
            for (int i = 0; i < HASH_BLOCKS; ++i) hash.update(data.data(), data.size());
            bench::keep(hash.finish_hex());
        },
        3);
}

double python_hashlib_mb_per_s(const char* python) {
    const std::string command = std::string(python) +
                                " -c \"import hashlib,time\n"
                                "data=bytes(range(256))*(" +
                                std::to_string(HASH_BLOCK / 256) +
                                ")\n"
                                "best=1e9\n"
                                "for _ in range(3):\n"
                                "  h=hashlib.sha256(); t=time.perf_counter()\n"
                                "  for _ in range(" +
                                std::to_string(HASH_BLOCKS) +
                                "): h.update(data)\n"
                                "  h.hexdigest(); best=min(best,time.perf_counter()-t)\n"
                                "print(len(data)*" +
                                std::to_string(HASH_BLOCKS) + "/1e6/best)\"";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return 0.0;
    double rate = 0.0;
    if (std::fscanf(pipe, "%lf", &rate) != 1) rate = 0.0;
    ::pclose(pipe);
    return rate;
}

void hash_table(const char* python) {
    std::string data(HASH_BLOCK, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i);
    const double total = static_cast<double>(HASH_BLOCK) * HASH_BLOCKS;
    std::printf("\nSHA-256 over %.0f MB %s\n", total / MB, "(MB/s)");
    if (kez::sha256_hardware_available()) {
        std::printf("  %-28s %8.0f\n", "kez, SHA extensions",
                    total / MB / hash_gigabyte(kez::sha256_blocks_shani, data));
    }
    std::printf("  %-28s %8.0f\n", "kez, portable",
                total / MB / hash_gigabyte(kez::sha256_blocks_portable, data));
    const double peer = python_hashlib_mb_per_s(python);
    if (peer > 0) {
        std::printf("  %-28s %8.0f\n", "Python hashlib.sha256", peer);
    } else {
        std::printf("  %-28s %8s\n", "Python hashlib.sha256", "n/a");
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::mallopt(M_MMAP_THRESHOLD, 1 << 30);
    ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
    text_table();
    hash_table(argc > 1 ? argv[1] : "python3");
    return 0;
}
