// Handle concurrency benchmark: how many calls one database handle answers
// per second from 1, 4 and 8 threads, and how long a writer waits while
// training-data exports run beside it. It uses the public API only, so the
// same file builds against any revision of the library; compare_builds.sh
// builds it against two revisions and runs them in turns.
//
//   handle_concurrency_bench [--throughput] [--writer-wait] [--seconds S] [--threads 1,4,8]
//                            [--count N] [--adds N] [--pause-ms MS] [--warm-up-ms MS]
//                            [--cap-seconds S] [--dir PATH]
//
// With neither mode named both run. Besides the tables, every measurement is
// one line "RESULT <name> <threads> <value>" for scripts to gather.
//
// Set-up: --count vectors (5,000) of 64 Gaussian float32 values from a fixed
// seed, L2, each record a Journal with one of 250 consecutive dates, so that
// find_by_date answers about 20 records. The database is synchronised once
// and copied: every run that adds (and the writer phases) opens a fresh copy
// of it, so both builds add to the same 5,000 records whatever they did
// before.
//
// --throughput: per call and thread count, the threads start together,
// each repeats the call for --seconds (0.5) and counts; the table gives the
// total calls per second. The adds of one run grow its copy by however many
// the build manages, which costs a faster build a little, never helps it.
//
// --writer-wait: one export alone (median of 5), then --adds (40) adds with
// --pause-ms (20) between them, alone and then while 4 threads each export
// the records into a file of their own in a loop. A writer may be kept out
// for as long as the exports overlap: once one add has waited --cap-seconds
// (5) the exports are stopped so that it can finish, and the phase ends
// there; the table says how many adds were timed.

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "kez/vector_database.hpp"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t DIM = 64;
constexpr std::size_t DATES = 250;
constexpr std::size_t EXPORT_THREADS = 4;
constexpr std::size_t POOL = 4096;  // vectors each thread cycles through for adds and queries

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void fail(std::string_view what, const kez::Error& error) {
    std::fprintf(stderr, "%.*s failed: %s\n", static_cast<int>(what.size()), what.data(),
                 error.message.c_str());
    std::exit(1);
}

struct Options {
    bool throughput = false;
    bool writer_wait = false;
    double seconds = 0.5;
    std::vector<int> threads{1, 4, 8};
    std::size_t count = 5'000;
    int adds = 40;
    int pause_ms = 20;
    int warm_up_ms = 200;
    double cap_seconds = 5.0;
    std::string dir;
};

std::vector<int> parse_list(const std::string& text) {
    std::vector<int> values;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        if (comma > start) values.push_back(std::stoi(text.substr(start, comma - start)));
        start = comma + 1;
    }
    return values;
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--throughput")
            options.throughput = true;
        else if (arg == "--writer-wait")
            options.writer_wait = true;
        else if (arg == "--seconds")
            options.seconds = std::stod(next());
        else if (arg == "--threads")
            options.threads = parse_list(next());
        else if (arg == "--count")
            options.count = std::stoull(next());
        else if (arg == "--adds")
            options.adds = std::stoi(next());
        else if (arg == "--pause-ms")
            options.pause_ms = std::stoi(next());
        else if (arg == "--warm-up-ms")
            options.warm_up_ms = std::stoi(next());
        else if (arg == "--cap-seconds")
            options.cap_seconds = std::stod(next());
        else if (arg == "--dir")
            options.dir = next();
        else {
            std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
            std::exit(2);
        }
    }
    if (!options.throughput && !options.writer_wait) options.throughput = options.writer_wait = true;
    if (options.count == 0 || options.adds <= 0 || options.threads.empty()) {
        std::fprintf(stderr, "--count, --adds and --threads need at least one\n");
        std::exit(2);
    }
    return options;
}

void result(std::string_view name, int threads, double value) {
    std::printf("RESULT %.*s %d %.6g\n", static_cast<int>(name.size()), name.data(), threads, value);
}

// 250 consecutive days from 2024-01-01, as "YYYY-MM-DD".
std::vector<std::string> make_dates() {
    using namespace std::chrono;
    std::vector<std::string> dates;
    const sys_days first{year{2024} / January / 1};
    for (std::size_t i = 0; i < DATES; ++i) {
        const year_month_day day{first + days{static_cast<int>(i)}};
        char text[16];
        std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()),
                      static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
        dates.emplace_back(text);
    }
    return dates;
}

kez::Metadata journal(const std::string& date, std::size_t n) {
    kez::Metadata record;
    record.type = kez::DocumentType::Journal;
    record.date = date;
    record.asset = n % 2 == 0 ? "XAUUSD" : "XAGUSD";
    record.source_file = "journal/" + date + ".md";
    return record;
}

kez::DatabaseConfig config_for(const fs::path& path) {
    kez::DatabaseConfig config;
    config.path = path;
    config.dimension = DIM;
    config.metric = kez::DistanceMetric::L2;
    config.max_elements = 1'000'000;  // far above what any run adds
    return config;
}

std::unique_ptr<kez::VectorDatabase> open_at(const fs::path& path) {
    auto db = std::make_unique<kez::VectorDatabase>(config_for(path));
    if (auto opened = db->init(); !opened) fail("init", opened.error());
    return db;
}

// The set-up database and what the calls cycle through.
struct Fixture {
    fs::path root;    // the temporary directory, removed at the end
    fs::path master;  // the synchronised set-up database
    int copies = 0;
    std::unique_ptr<kez::VectorDatabase> db;  // open on `master`, never written after set-up
    std::vector<std::uint64_t> ids;
    std::vector<std::string> dates;
    std::vector<kez::Metadata> records;  // one per date, for the adds of the runs
    std::vector<float> pool;             // POOL vectors, not in the database

    const float* pool_vector(std::size_t i) const { return &pool[(i % POOL) * DIM]; }

    // A fresh directory holding the set-up database's files, opened.
    std::unique_ptr<kez::VectorDatabase> fresh_copy() {
        const fs::path target = root / ("copy" + std::to_string(copies++));
        fs::create_directory(target);
        for (const fs::directory_entry& entry : fs::directory_iterator(master)) {
            if (entry.is_regular_file()) fs::copy_file(entry.path(), target / entry.path().filename());
        }
        return open_at(target);
    }
};

Fixture set_up(const Options& options) {
    Fixture f;
    fs::path base = options.dir.empty() ? fs::temp_directory_path() : fs::path(options.dir);
    std::string pattern = (base / "kez_handle_bench_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    f.root = pattern;
    f.master = f.root / "master";
    f.dates = make_dates();
    for (std::size_t d = 0; d < DATES; ++d) f.records.push_back(journal(f.dates[d], d));
    f.pool = bench::gaussian_floats(POOL * DIM, 2);

    const auto start = Clock::now();
    f.db = open_at(f.master);
    const std::vector<float> data = bench::gaussian_floats(options.count * DIM, 1);
    f.ids.reserve(options.count);
    for (std::size_t i = 0; i < options.count; ++i) {
        auto id = f.db->add_vector(kez::VectorView{&data[i * DIM], DIM}, journal(f.dates[i % DATES], i));
        if (!id) fail("add_vector", id.error());
        f.ids.push_back(*id);
    }
    if (auto synced = f.db->sync(); !synced) fail("sync", synced.error());
    std::printf("set-up: %zu vectors of %u dimensions, %zu dates, in %.2f s (%s)\n", options.count, DIM,
                DATES, seconds_since(start), f.root.c_str());
    return f;
}

// ---------------------------------------------------------------- throughput

// Total calls per second of `call(thread, n)` repeated by `threads` threads
// that start together and stop after `seconds`. The wall time runs from the
// start to the moment the last thread finished its last call.
template <class Call>
double calls_per_second(int threads, double seconds, const Call& call) {
    struct alignas(64) Tally {
        std::uint64_t calls = 0;
        Clock::time_point end;
    };
    std::vector<Tally> tallies(static_cast<std::size_t>(threads));
    std::atomic<bool> stop{false};
    std::latch start(threads + 1);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            start.arrive_and_wait();
            std::uint64_t n = 0;
            while (!stop.load(std::memory_order_relaxed)) call(static_cast<std::size_t>(t), n++);
            tallies[static_cast<std::size_t>(t)] = {n, Clock::now()};
        });
    }
    start.arrive_and_wait();
    const auto began = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop.store(true, std::memory_order_relaxed);
    for (std::thread& worker : workers) worker.join();
    std::uint64_t total = 0;
    Clock::time_point last = began;
    for (const Tally& tally : tallies) {
        total += tally.calls;
        last = std::max(last, tally.end);
    }
    return static_cast<double>(total) / std::chrono::duration<double>(last - began).count();
}

void run_throughput(Fixture& f, const Options& options) {
    const kez::VectorDatabase& db = *f.db;
    const std::size_t n_ids = f.ids.size();
    kez::QueryOptions query_options;  // k = 10, the rest as it comes

    struct Row {
        const char* name;
        std::vector<double> rates;
    };
    std::vector<Row> rows;
    auto measure = [&](const char* name, auto&& call) {
        Row row{name, {}};
        for (int threads : options.threads) {
            const double rate = call(threads);
            row.rates.push_back(rate);
            result(std::string(name) + "_calls_per_s", threads, rate);
        }
        rows.push_back(std::move(row));
    };
    // Each thread starts its cycle at another place, so the threads ask for
    // different records at the same moment.
    auto spread = [](std::size_t t, std::uint64_t n, std::size_t size) {
        return static_cast<std::size_t>((t * 7919 + n * 131) % size);
    };

    measure("size", [&](int threads) {
        return calls_per_second(threads, options.seconds,
                                [&](std::size_t, std::uint64_t) { bench::keep(db.size()); });
    });
    measure("get_metadata", [&](int threads) {
        return calls_per_second(threads, options.seconds, [&](std::size_t t, std::uint64_t n) {
            const auto record = db.get_metadata(f.ids[spread(t, n, n_ids)]);
            if (!record) std::abort();
            bench::keep(record);
        });
    });
    measure("find_by_date", [&](int threads) {
        return calls_per_second(threads, options.seconds, [&](std::size_t t, std::uint64_t n) {
            const auto records = db.find_by_date(f.dates[spread(t, n, DATES)]);
            if (records.empty()) std::abort();
            bench::keep(records);
        });
    });
    measure("query_vector", [&](int threads) {
        return calls_per_second(threads, options.seconds, [&](std::size_t t, std::uint64_t n) {
            auto hits =
                f.db->query_vector(kez::VectorView{f.pool_vector(spread(t, n, POOL)), DIM}, query_options);
            if (!hits) fail("query_vector", hits.error());
            bench::keep(hits);
        });
    });
    measure("add_vector", [&](int threads) {
        const std::unique_ptr<kez::VectorDatabase> copy = f.fresh_copy();
        return calls_per_second(threads, options.seconds, [&](std::size_t t, std::uint64_t n) {
            const std::size_t i = spread(t, n, POOL);
            auto id = copy->add_vector(kez::VectorView{f.pool_vector(i), DIM}, f.records[i % DATES]);
            if (!id) fail("add_vector", id.error());
        });
    });

    std::printf("\nCalls per second of one handle, %zu records, %.2f s per cell\n", n_ids, options.seconds);
    std::printf("%-14s", "call");
    for (int threads : options.threads) std::printf(" %10d thr", threads);
    std::printf("\n");
    for (const Row& row : rows) {
        std::printf("%-14s", row.name);
        for (double rate : row.rates) std::printf(" %14.0f", rate);
        std::printf("\n");
    }
    std::printf("\n");
}

// ---------------------------------------------------------------- writer wait

struct Latencies {
    std::vector<double> ms;  // in the order taken
    bool capped = false;
    std::uint64_t exports = 0;  // finished by the export loops meanwhile
    double seconds = 0;         // length of the phase, warm-up included

    double at(double fraction) const {
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        const double rank = std::ceil(fraction * static_cast<double>(sorted.size()));
        const std::size_t i = static_cast<std::size_t>(std::max(rank, 1.0)) - 1;
        return sorted[std::min(i, sorted.size() - 1)];
    }
    double median() const { return at(0.5); }
    double max() const { return *std::max_element(ms.begin(), ms.end()); }
};

double export_alone_ms(const kez::VectorDatabase& db, const fs::path& file) {
    std::vector<double> samples;
    for (int r = 0; r < 5; ++r) {
        const auto start = Clock::now();
        if (auto done = db.export_training_data(file); !done) fail("export_training_data", done.error());
        samples.push_back(seconds_since(start) * 1e3);
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// `options.adds` adds with a pause between them, timed one by one, while
// `exporters` threads export in a loop (from before the first add until
// after the last, or until one add has waited the cap).
Latencies timed_adds(Fixture& f, const Options& options, std::size_t exporters) {
    const std::unique_ptr<kez::VectorDatabase> db = f.fresh_copy();
    Latencies out;
    std::atomic<bool> stop_exports{false};
    std::atomic<std::uint64_t> exports{0};
    std::vector<std::thread> export_loops;
    for (std::size_t e = 0; e < exporters; ++e) {
        export_loops.emplace_back([&, e] {
            const fs::path file = f.root / ("export" + std::to_string(e) + ".jsonl");
            while (!stop_exports.load(std::memory_order_relaxed)) {
                if (auto done = db->export_training_data(file); !done)
                    fail("export_training_data", done.error());
                exports.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }

    // The writer publishes when its add in flight began (0: none in flight),
    // which the watchdog below compares with the cap.
    std::atomic<std::int64_t> in_flight_since{0};
    std::atomic<bool> capped{false};
    std::atomic<bool> writer_done{false};
    const auto began = Clock::now();
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(exporters > 0 ? options.warm_up_ms : 0));
        for (int i = 0; i < options.adds && !capped.load(); ++i) {
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options.pause_ms));
            const std::size_t n = static_cast<std::size_t>(i) * 37;
            const auto start = Clock::now();
            in_flight_since.store(start.time_since_epoch().count());
            auto id = db->add_vector(kez::VectorView{f.pool_vector(n), DIM}, f.records[n % DATES]);
            const auto end = Clock::now();
            in_flight_since.store(0);
            if (!id) fail("add_vector", id.error());
            out.ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        }
        writer_done.store(true);
    });
    const auto cap =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.cap_seconds));
    while (!writer_done.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const std::int64_t since = in_flight_since.load();
        if (since != 0 && !capped.load() && Clock::now() - Clock::time_point(Clock::duration(since)) > cap) {
            capped.store(true);
            stop_exports.store(true);
        }
    }
    writer.join();
    stop_exports.store(true);
    for (std::thread& loop : export_loops) loop.join();
    out.seconds = seconds_since(began);
    out.capped = capped.load();
    out.exports = exports.load();
    return out;
}

void run_writer_wait(Fixture& f, const Options& options) {
    const double one_export = export_alone_ms(*f.db, f.root / "export_alone.jsonl");
    result("export_alone_ms", 1, one_export);

    const Latencies alone = timed_adds(f, options, 0);
    result("add_alone_median_ms", 1, alone.median());
    result("add_alone_p90_ms", 1, alone.at(0.9));
    result("add_alone_max_ms", 1, alone.max());

    const Latencies loaded = timed_adds(f, options, EXPORT_THREADS);
    const int e = static_cast<int>(EXPORT_THREADS);
    result("add_under_exports_median_ms", e, loaded.median());
    result("add_under_exports_p90_ms", e, loaded.at(0.9));
    result("add_under_exports_max_ms", e, loaded.max());
    result("add_under_exports_max_in_exports", e, loaded.max() / one_export);
    result("add_under_exports_timed", e, static_cast<double>(loaded.ms.size()));
    result("add_under_exports_capped", e, loaded.capped ? 1.0 : 0.0);
    result("exports_per_s_beside_adds", e, static_cast<double>(loaded.exports) / loaded.seconds);

    std::printf("\nWriter wait: %d adds, %d ms apart, %zu records\n", options.adds, options.pause_ms,
                f.ids.size());
    std::printf("one export alone: %.2f ms (median of 5)\n", one_export);
    std::printf("%-26s %6s %10s %10s %10s %12s\n", "add_vector latency", "timed", "median ms", "p90 ms",
                "max ms", "max/export");
    std::printf("%-26s %6zu %10.3f %10.3f %10.3f %12.1f\n", "alone", alone.ms.size(), alone.median(),
                alone.at(0.9), alone.max(), alone.max() / one_export);
    std::printf("%-26s %6zu %10.3f %10.3f %10.3f %12.1f\n", "beside 4 export loops", loaded.ms.size(),
                loaded.median(), loaded.at(0.9), loaded.max(), loaded.max() / one_export);
    std::printf("export loops finished %llu exports in %.2f s (%.0f per second)\n",
                static_cast<unsigned long long>(loaded.exports), loaded.seconds,
                static_cast<double>(loaded.exports) / loaded.seconds);
    if (loaded.capped) {
        std::printf(
            "add %zu waited past the cap of %.1f s: the exports were stopped to let it in and the phase\n"
            "ended there, so its latency (the max) is a lower bound\n",
            loaded.ms.size(), options.cap_seconds);
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    Fixture fixture = set_up(options);
    if (options.throughput) run_throughput(fixture, options);
    if (options.writer_wait) run_writer_wait(fixture, options);
    fixture.db.reset();  // synchronised and closed before its directory goes
    std::error_code ignored;
    fs::remove_all(fixture.root, ignored);
    return 0;
}
