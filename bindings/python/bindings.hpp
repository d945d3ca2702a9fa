#pragma once

// Registration functions of the pykez module, one per group of names. The
// module body calls them in the order in which the names must appear: every
// type is registered before a signature or default argument uses it.

#include <pybind11/pybind11.h>

namespace kez::python {

namespace py = pybind11;

// The whole module body; the entry point only checks the interpreter first.
void define_pykez_module(py::module_& m);

void define_enums(py::module_& m);             // DistanceMetric, DocumentType
void define_records(py::module_& m);           // Metadata, QueryOptions, QueryResult
void define_database(py::module_& m);          // DatabaseConfig, IndexStats, VectorDatabase
void define_ingest(py::module_& m);            // IngestStats, IngestConfig, SelvaneIngest
void define_module_functions(py::module_& m);  // create_selvane_db, open_database, has_llm_support
void define_bm25(py::module_& m);              // BM25Config, BM25Result, BM25Engine
void define_fusion(py::module_& m);            // FusionMethod, HybridSearchConfig, HybridResult, HybridSearchEngine

// Runs last: gives every type registered above the same pickling behaviour
// under every protocol.
void make_pickling_uniform(py::module_& m);

}  // namespace kez::python
