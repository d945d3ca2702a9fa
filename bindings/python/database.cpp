#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "bindings.hpp"
#include "conversions.hpp"
#include "exit_hooks.hpp"
#include "gil.hpp"
#include "kez/types/database_config.hpp"
#include "kez/types/index_stats.hpp"
#include "kez/vector_database.hpp"

namespace kez::python {

namespace {

// What the facade answers for a vector of the wrong length; an array too long
// for a 32-bit length can never have the right one.
constexpr const char* ADD_DIMENSION_ERROR = "Dimension mismatch";
constexpr const char* QUERY_DIMENSION_ERROR = "Query dimension mismatch";

using Db = VectorDatabase;

// A handle that was open and has been closed since (opened again by another
// handle, closed at exit, or a forked child's copy) raises with the reason
// instead of answering as an empty database: silent empty answers from a
// stale handle would read as lost data. A database that was never opened
// keeps the empty answers. The fallible operations of the database check
// the handle themselves and fail with that reason, which unwrap raises.
void refuse_if_closed(const Db& db) {
    if (const std::optional<Error> reason = db.closed_reason()) throw std::runtime_error(reason->message);
}

// A look-up (or remove_by_date, which answers as plainly), refused when the
// state it ran on was closed, before or meanwhile: its answer is then an
// empty one, even when another thread has opened the handle again by the
// time it returns. `look` passes the place for the reason on to the
// database's call.
template <class Look>
auto look_up(Look&& look) {
    std::optional<Error> closed;
    auto answer = look(&closed);
    if (closed) throw std::runtime_error(closed->message);
    return answer;
}

// Where the quick look-ups (len, size, get_vector, get_metadata, stats) wait
// when the database's lock is busy: without the interpreter lock, so that
// other threads run meanwhile. A free lock they take at once, keeping the
// interpreter lock, as cheaply as before. They let go of the database's lock
// before they take the interpreter lock back, and make their Python answer
// only once they have it.
void run_without_gil(void* /*context*/, void (*wait)(void* waiting), void* waiting) {
    without_gil([&] { wait(waiting); });
}

constexpr Db::LockWaitPlace WITHOUT_GIL{run_without_gil, nullptr};

// Python owns each VectorDatabase through this holder, so that dropping its
// last reference synchronises an open database without the interpreter
// lock, as sync() does: the sync, and any wait for an operation another
// thread runs on it, hold up no other thread. No Python object refers to the
// database any more by then. Once the interpreter finalises, the exit hooks
// (exit_hooks.hpp) decide which threads may still take the lock back, and
// the destructor runs holding it, as every call of the exiting thread does.
struct DestroyWithoutGil {
    void operator()(Db* database) const noexcept {
        // A database that is not open writes nothing and waits for nothing,
        // and one that is not open never opens again once nobody refers to it.
        if (!database->is_ready() || PyGILState_Check() == 0 || _Py_IsFinalizing() != 0) {
            delete database;
            return;
        }
        without_gil([database] { delete database; });
    }
};

using DatabaseHolder = std::unique_ptr<Db, DestroyWithoutGil>;

// An encoding operation, which this build refuses before it looks at the
// database: a closed handle says so first.
template <class Work>
auto encode(const Db& db, Work&& work) {
    refuse_if_closed(db);
    return unwrap(work());
}

std::string index_stats_repr(const IndexStats& stats) {
    return "<IndexStats vectors=" + std::to_string(stats.total_vectors) +
           " dim=" + std::to_string(stats.dimension) +
           " memory=" + std::to_string(stats.memory_usage_bytes >> 20) + "MB>";
}

void define_database_config(py::module_& m) {
    py::class_<DatabaseConfig>(m, "DatabaseConfig")
        .def(py::init<>())
        .def_readwrite("path", &DatabaseConfig::path)
        .def_readwrite("dimension", &DatabaseConfig::dimension)
        .def_readwrite("metric", &DatabaseConfig::metric)
        .def_readwrite("hnsw_m", &DatabaseConfig::hnsw_m)
        .def_readwrite("hnsw_ef_construction", &DatabaseConfig::hnsw_ef_construction)
        .def_readwrite("hnsw_ef_search", &DatabaseConfig::hnsw_ef_search)
        .def_readwrite("max_elements", &DatabaseConfig::max_elements)
        .def_readwrite("text_model_path", &DatabaseConfig::text_model_path)
        .def_readwrite("image_model_path", &DatabaseConfig::image_model_path)
        .def_readwrite("vocab_path", &DatabaseConfig::vocab_path)
        .def_readwrite("num_threads", &DatabaseConfig::num_threads)
        .def_readwrite("memory_only", &DatabaseConfig::memory_only)
        .def_readwrite("auto_sync", &DatabaseConfig::auto_sync);
}

void define_index_stats(py::module_& m) {
    py::class_<IndexStats>(m, "IndexStats")
        .def_readonly("total_vectors", &IndexStats::total_vectors)
        .def_readonly("dimension", &IndexStats::dimension)
        .def_readonly("memory_usage_bytes", &IndexStats::memory_usage_bytes)
        .def_readonly("index_size_bytes", &IndexStats::index_size_bytes)
        .def_readonly("index_type", &IndexStats::index_type)
        .def("__repr__", &index_stats_repr);
}

void define_vector_database(py::module_& m) {
    // One default options object, made once, shared by every query method
    // that is called without options; the methods only read it.
    const py::object default_options = py::cast(QueryOptions{});

    py::class_<Db, DatabaseHolder>(m, "VectorDatabase")
        .def(py::init<const DatabaseConfig&>())
        // The opening may wait for another handle's operation and opening and
        // reads the files: it runs without the interpreter lock, on a copy of
        // the configuration record, which Python may change through config()
        // at any time meanwhile. The opening changes nothing in the record,
        // so there is nothing to write back to it afterwards.
        .def("init",
             [](Db& db) {
                 const DatabaseConfig settings = db.config();
                 unwrap(without_gil([&] { return db.init(settings); }));
                 close_databases_when_worker_ends();
             })
        .def("is_ready", &Db::is_ready)
        // A view of the database's own record, not a copy; it keeps the
        // database alive while it exists.
        .def(
            "config", [](const Db& db) -> const DatabaseConfig& { return db.config(); },
            py::return_value_policy::reference_internal)
        .def(
            "add_text",
            [](Db& db, const std::string& text, const Metadata& metadata) {
                return encode(db, [&] { return db.add_text(text, metadata, IngestOptions{}); });
            },
            py::arg("text"), py::arg("metadata"))
        .def(
            "add_text",
            [](Db& db, const std::string& text, DocumentType type, const std::string& date) {
                return encode(db, [&] { return db.add_text(text, type, date, IngestOptions{}); });
            },
            py::arg("text"), py::arg("type"), py::arg("date"))
        .def(
            "query_text",
            [](Db& db, const std::string& query, const QueryOptions& options) {
                return encode(db, [&] { return db.query_text(query, options); });
            },
            py::arg("query"), py::arg("options") = default_options)
        .def(
            "search",
            [](Db& db, const std::string& query, std::uint64_t k) {
                QueryOptions options;
                options.k = k;
                return encode(db, [&] { return db.query_text(query, options); });
            },
            py::arg("query"), py::arg("k") = 10)
        .def(
            "add_image",
            [](Db& db, const std::string& path, const Metadata& metadata) {
                return encode(
                    db, [&] { return db.add_image(std::filesystem::path(path), metadata, IngestOptions{}); });
            },
            py::arg("path"), py::arg("metadata"))
        .def(
            "add_image",
            [](Db& db, const std::string& path) {
                return encode(db, [&] { return db.add_image(std::filesystem::path(path), IngestOptions{}); });
            },
            py::arg("path"))
        .def(
            "query_image",
            [](Db& db, const std::string& path, const QueryOptions& options) {
                return encode(db, [&] { return db.query_image(std::filesystem::path(path), options); });
            },
            py::arg("path"), py::arg("options") = default_options)
        .def(
            "add_vector",
            [](Db& db, const FloatArray& vector, const Metadata& metadata) {
                // The array stays alive (and its buffer in place) as the held argument.
                const VectorView view = numpy_to_view(vector, ADD_DIMENSION_ERROR);
                const Metadata record = metadata;
                return unwrap(without_gil([&] { return db.add_vector(view, record); }));
            },
            py::arg("vector"), py::arg("metadata"))
        .def(
            "query_vector",
            [](Db& db, const FloatArray& vector, const QueryOptions& options) {
                const VectorView view = numpy_to_view(vector, QUERY_DIMENSION_ERROR);
                const QueryOptions settings = options;
                return unwrap(without_gil([&] { return db.query_vector(view, settings); }));
            },
            py::arg("vector"), py::arg("options") = default_options)
        .def(
            "get_vector",
            [](const Db& db, std::uint64_t id) -> py::object {
                auto vector = look_up([&](auto closed) { return db.get_vector(id, closed, WITHOUT_GIL); });
                if (!vector) return py::none();
                return vector_to_numpy(*vector);
            },
            py::arg("id"))
        .def(
            "get_metadata",
            [](const Db& db, std::uint64_t id) {
                return look_up([&](auto closed) { return db.get_metadata(id, closed, WITHOUT_GIL); });
            },
            py::arg("id"))
        .def(
            "find_by_date",
            [](const Db& db, const std::string& date) {
                return look_up(
                    [&](auto closed) { return without_gil([&] { return db.find_by_date(date, closed); }); });
            },
            py::arg("date"))
        .def(
            "find_by_type",
            [](const Db& db, DocumentType type) {
                return look_up(
                    [&](auto closed) { return without_gil([&] { return db.find_by_type(type, closed); }); });
            },
            py::arg("type"))
        .def(
            "find_by_asset",
            [](const Db& db, const std::string& asset) {
                return look_up([&](auto closed) {
                    return without_gil([&] { return db.find_by_asset(asset, closed); });
                });
            },
            py::arg("asset"))
        .def(
            "remove", [](Db& db, std::uint64_t id) { unwrap(without_gil([&] { return db.remove(id); })); },
            py::arg("id"))
        .def(
            "remove_by_date",
            [](Db& db, const std::string& date) {
                return look_up([&](auto closed) {
                    return without_gil([&] { return db.remove_by_date(date, closed); });
                });
            },
            py::arg("date"))
        .def("__len__",
             [](const Db& db) { return look_up([&](auto closed) { return db.size(closed, WITHOUT_GIL); }); })
        .def("size",
             [](const Db& db) { return look_up([&](auto closed) { return db.size(closed, WITHOUT_GIL); }); })
        .def(
            "count_by_type",
            [](const Db& db, DocumentType type) {
                return look_up(
                    [&](auto closed) { return without_gil([&] { return db.count_by_type(type, closed); }); });
            },
            py::arg("type"))
        .def("all_dates",
             [](const Db& db) {
                 return look_up(
                     [&](auto closed) { return without_gil([&] { return db.all_dates(closed); }); });
             })
        .def("stats",
             [](const Db& db) { return look_up([&](auto closed) { return db.stats(closed, WITHOUT_GIL); }); })
        .def("optimize",
             [](Db& db) {
                 refuse_if_closed(db);
                 without_gil([&] { db.optimize(); });  // it waits for the lock, exclusively
             })
        .def("sync", [](Db& db) { unwrap(without_gil([&] { return db.sync(); })); })
        .def("compact", [](Db& db) { unwrap(without_gil([&] { return db.compact(); })); })
        .def(
            "export_training_data",
            [](const Db& db, const std::string& output_path) {
                const std::filesystem::path output(output_path);
                unwrap(without_gil([&] { return db.export_training_data(output); }));
            },
            py::arg("output_path"));
}

}  // namespace

void define_database(py::module_& m) {
    define_database_config(m);
    define_index_stats(m);
    define_vector_database(m);
    install_exit_hooks();
}

}  // namespace kez::python
