#include <pybind11/pybind11.h>

#include "kez/cpu_features.hpp"

namespace py = pybind11;

PYBIND11_MODULE(pykez, m) {
    // The distance kernels need AVX2 and FMA; refuse the import instead of
    // letting the first distance computation kill the host process.
    if (!kez::cpu_supports_kernels()) {
        throw py::import_error("pykez requires an x86-64 processor with AVX2 and FMA support");
    }
    m.doc() = "Kezmora - High-performance vector database for Selvane";
    m.attr("__version__") = "1.0.0";
}
