#include <pybind11/pybind11.h>

#include <string>

#include "bindings.hpp"
#include "kez/cpu_features.hpp"

namespace py = pybind11;

namespace {

constexpr int VERSION_MAJOR = 1;
constexpr int VERSION_MINOR = 0;
constexpr int VERSION_PATCH = 0;

}  // namespace

namespace kez::python {

// The module body: its docstring, its version and every public name, in
// registration order.
void define_pykez_module(py::module_& m) {
    // The distance kernels need AVX2 and FMA; refuse the import instead of
    // letting the first distance computation kill the host process.
    if (!kez::cpu_supports_kernels()) {
        throw py::import_error("pykez requires an x86-64 processor with AVX2 and FMA support");
    }
    m.doc() = "Kezmora - High-performance vector database for Selvane";
    m.attr("__version__") = std::to_string(VERSION_MAJOR) + "." + std::to_string(VERSION_MINOR) + "." +
                            std::to_string(VERSION_PATCH);

    // Registration order is the order of the module's public names. Nothing
    // here touches a file or imports NumPy: that waits for the first array.
    define_enums(m);
    define_records(m);
    define_database(m);
    // The ingestion classes follow the database class (their driver takes a
    // VectorDatabase) and come before the module functions.
    define_ingest(m);
    define_module_functions(m);
    // The BM25 and fusion classes come last: fusion takes QueryResult and
    // BM25Result lists.
    define_bm25(m);
    define_fusion(m);
    make_pickling_uniform(m);
}

}  // namespace kez::python

// PYBIND11_MODULE refuses an interpreter other than the one the module was
// compiled for (3.10) before anything below runs, with ImportError.
PYBIND11_MODULE(pykez, m) { kez::python::define_pykez_module(m); }
