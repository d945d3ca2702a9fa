#pragma once

// Registration functions of the pykez module, one per group of names. The
// module body calls them in the order in which the names must appear: every
// type is registered before a signature or default argument uses it.

#include <pybind11/pybind11.h>

namespace kez::python {

namespace py = pybind11;

void define_enums(py::module_& m);             // DistanceMetric, DocumentType
void define_records(py::module_& m);           // Metadata, QueryOptions, QueryResult
void define_database(py::module_& m);          // DatabaseConfig, IndexStats, VectorDatabase
void define_module_functions(py::module_& m);  // create_selvane_db, open_database, has_llm_support

}  // namespace kez::python
