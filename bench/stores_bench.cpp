// Timings of the persistent stores next to the straightforward layouts they
// replace: compaction by one scan per free slot, look-ups by a scan over all
// records, and a rewrite on every dirty sync. Prints one table per topic.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "kez/metadata_store.hpp"
#include "kez/vector_store.hpp"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed time since start on the steady clock, as fractional milliseconds.
double milliseconds_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// mkdtemp rewrites the XXXXXX suffix in place and creates that directory, so each call gives a
// fresh empty directory; any failure aborts the whole benchmark.
fs::path scratch_dir() {
    std::string pattern = (fs::temp_directory_path() / "kez_stores_bench_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

// The slot map after adding `live + freed` ids and removing every
// (total / freed)-th one, as a store would hold it.
struct Layout {
    std::unordered_map<std::uint64_t, std::uint64_t> slots;
    std::vector<std::uint64_t> free;
};

// Requires freed > 0 because of the division. For example, total 2000 and freed 200 give step 10:
// ids 0, 10, …, 1990 go to the free list (200 of them), and the other 1800 map to the slot equal
// to their id.
Layout make_layout(std::uint64_t total, std::uint64_t freed) {
    Layout layout;
    const std::uint64_t step = total / freed;
    for (std::uint64_t id = 0; id < total; ++id) {
        if (id % step == 0 && layout.free.size() < freed) {
            layout.free.push_back(id);
        } else {
            layout.slots.emplace(id, id);
        }
    }
    return layout;
}

// One full scan of the map for every free slot.
void scan_compaction(Layout& layout, std::vector<float>& slots, std::uint32_t dimension) {
    // Free slots are taken highest first. For each one, a full scan of the map finds the highest
    // occupied slot, and that slot's `dimension` floats are copied down only when they lie above
    // the free slot. With 100,000 vectors and 10,000 freed, that is 10,000 scans of 90,000
    // entries.
    std::sort(layout.free.rbegin(), layout.free.rend());
    for (const std::uint64_t c : layout.free) {
        std::uint64_t best = 0;
        std::uint64_t* best_slot = nullptr;
        for (auto& [id, slot] : layout.slots) {
            if (slot > best) {
                best = slot;
                best_slot = &slot;
            }
        }
        if (best_slot != nullptr && c < best) {
            std::copy_n(slots.begin() + static_cast<std::ptrdiff_t>(best * dimension), dimension,
                        slots.begin() + static_cast<std::ptrdiff_t>(c * dimension));
            *best_slot = c;
        }
    }
    // Every free slot has now been filled or skipped, so none remain.
    layout.free.clear();
}

void compaction_table() {
    constexpr std::uint32_t DIM = 64;
    std::printf("\nCompaction (dimension %u)\n", DIM);
    std::printf("%10s %10s %16s %16s\n", "vectors", "freed", "scan (ms)", "store (ms)");
    for (const auto& [total, freed] : {std::pair<std::uint64_t, std::uint64_t>{2'000, 200},
                                       {20'000, 2'000},
                                       {20'000, 10'000},
                                       {100'000, 10'000}}) {
        Layout layout = make_layout(total, freed);
        // The float values are irrelevant; only the scans and copies are timed.
        std::vector<float> slots(total * DIM, 1.0f);
        const auto scan_start = Clock::now();
        scan_compaction(layout, slots, DIM);
        const double scan_ms = milliseconds_since(scan_start);

        const fs::path dir = scratch_dir();
        kez::VectorStore store(kez::VectorStoreConfig{dir, DIM, total, false});
        if (!store.init()) std::abort();
        std::vector<float> values(DIM, 1.0f);
        for (std::uint64_t id = 0; id < total; ++id) {
            if (!store.add(id, kez::VectorView{values.data(), DIM})) std::abort();
        }
        // The layout is rebuilt here because scan_compaction cleared its free list; the same
        // arguments give the same freed ids, so both methods compact the same holes.
        for (std::uint64_t id : make_layout(total, freed).free) (void)store.remove(id);
        const auto store_start = Clock::now();
        (void)store.compact();
        const double store_ms = milliseconds_since(store_start);
        std::printf("%10llu %10llu %16.2f %16.2f\n", static_cast<unsigned long long>(total),
                    static_cast<unsigned long long>(freed), scan_ms, store_ms);
        fs::remove_all(dir);
    }
}

// The generator state advances with each call, so a fixed seed gives the same record sequence on
// every run. Dates are not zero-padded, for example "2024-3-7".
kez::Metadata record(std::uint64_t id, std::mt19937& random) {
    kez::Metadata m;
    m.id = id;
    m.type = static_cast<kez::DocumentType>(random() % 12);
    m.date = "2024-" + std::to_string(1 + random() % 12) + "-" + std::to_string(1 + random() % 28);
    m.asset = "asset" + std::to_string(random() % 50);
    m.source_file = "/data/selvane/reports/report_" + std::to_string(id) + ".md";
    m.bias = "NEUTRAL";
    m.gold_price = 2650.5f;
    m.gsr = 84.8f;
    m.created_at = 1'700'000'000'000;
    return m;
}

void metadata_table() {
    constexpr std::uint64_t COUNT = 100'000;
    std::printf("\nMetadata store (%llu records)\n", static_cast<unsigned long long>(COUNT));
    const fs::path dir = scratch_dir();
    std::mt19937 random(3);
    {
        kez::MetadataStore store(dir / "metadata.jsonl");
        auto start = Clock::now();
        for (std::uint64_t id = 1; id <= COUNT; ++id) {
            if (!store.add(record(id, random))) std::abort();
        }
        std::printf("%-44s %10.2f ms\n", "add (one appended line each)", milliseconds_since(start));

        start = Clock::now();
        if (!store.sync()) std::abort();
        std::printf("%-44s %10.2f ms\n", "sync after adds (rewrite)", milliseconds_since(start));

        (void)store.remove(COUNT + 1);  // dirty, same content
        start = Clock::now();
        if (!store.sync()) std::abort();
        std::printf("%-44s %10.2f ms\n", "sync with unchanged content (skipped)", milliseconds_since(start));

        // Ids run from 1 to COUNT, so record 1 exists. Its date is the search key, and about one
        // record in 336 (12 × 28 date strings) shares it.
        const std::string date = store.get(1)->date;
        start = Clock::now();
        std::size_t scanned = 0;
        // 100 repetitions, so the per-call figure is the total divided by 100.
        for (int round = 0; round < 100; ++round) {
            for (const kez::Metadata& m : store.all()) scanned += m.date == date;
        }
        std::printf("%-44s %10.3f ms\n", "find by date, scan of all() (per call)",
                    milliseconds_since(start) / 100);
        start = Clock::now();
        std::size_t indexed = 0;
        for (int round = 0; round < 100; ++round) indexed += store.find_by_date(date).size();
        std::printf("%-44s %10.3f ms\n", "find_by_date, indexed (per call)", milliseconds_since(start) / 100);
        // The indexed look-up must return exactly as many records as the full scan counts;
        // otherwise the run aborts.
        if (scanned != indexed) std::abort();
    }
    auto start = Clock::now();
    kez::MetadataStore reloaded(dir / "metadata.jsonl");
    // A reload must see all COUNT records from the file written above.
    if (!reloaded.init() || reloaded.size() != COUNT) std::abort();
    std::printf("%-44s %10.2f ms\n", "load", milliseconds_since(start));
    fs::remove_all(dir);
}

void restore_table() {
    constexpr std::uint32_t DIM = 512;
    constexpr std::uint64_t COUNT = 20'000;
    std::printf("\nVector store (%llu vectors of dimension %u)\n", static_cast<unsigned long long>(COUNT),
                DIM);
    const fs::path dir = scratch_dir();
    std::vector<std::vector<float>> vectors(COUNT, std::vector<float>(DIM));
    std::mt19937 random(5);
    std::normal_distribution<float> gauss;
    for (auto& v : vectors) {
        for (float& x : v) x = gauss(random);
    }
    std::vector<std::uint64_t> ids(COUNT);
    std::vector<kez::VectorView> views(COUNT);
    for (std::uint64_t i = 0; i < COUNT; ++i) {
        // Ids start at 1, so slot i holds id i + 1.
        ids[i] = i + 1;
        views[i] = kez::VectorView{vectors[i].data(), DIM};
    }
    {
        // The configured 10,000 is half of COUNT; the printed label counts this setup as one
        // doubling during the adds.
        kez::VectorStore store(kez::VectorStoreConfig{dir, DIM, 10'000, false});
        if (!store.init()) std::abort();
        const auto start = Clock::now();
        for (std::uint64_t i = 0; i < COUNT; ++i) {
            if (!store.add(ids[i], views[i])) std::abort();
        }
        std::printf("%-44s %10.2f ms\n", "add (with one doubling)", milliseconds_since(start));
    }
    // The writing store went out of scope above, so this store reopens what was written to dir.
    kez::VectorStore store(kez::VectorStoreConfig{dir, DIM, 10'000, false});
    auto start = Clock::now();
    if (!store.init()) std::abort();
    std::printf("%-44s %10.2f ms\n", "reopen", milliseconds_since(start));
    start = Clock::now();
    // The same ids and views that were added are restored, so the bytes on disk already match what
    // is being restored.
    if (!store.restore_slots(ids, views)) std::abort();
    std::printf("%-44s %10.2f ms\n", "restore_slots, bytes already in place", milliseconds_since(start));
    fs::remove_all(dir);
}

}  // namespace

// Each table makes its own scratch directory and removes it afterwards.
int main() {
    compaction_table();
    metadata_table();
    restore_table();
    return 0;
}
