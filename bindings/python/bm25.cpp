/*
 * Registers BM25Config, BM25Result and BM25Engine with pybind11, in the order that define_bm25
 * calls them. The engine's bound methods hand each engine return value to unwrap from
 * conversions.hpp. pybind11/stl.h lets standard containers such as matched_terms cross to Python
 * as lists.
 */
#include <pybind11/stl.h>

#include <memory>
#include <string>

#include "bindings.hpp"
#include "conversions.hpp"
#include "kez/bm25_engine.hpp"

namespace kez::python {

namespace {

using hybrid::BM25Config;
using hybrid::BM25Engine;
using hybrid::BM25Result;

// Every field can be read and assigned from Python; the defaults named in the docstrings come from
// the C++ struct.
void define_bm25_config(py::module_& m) {
    py::class_<BM25Config>(m, "BM25Config")
        .def(py::init<>())
        .def_readwrite("k1", &BM25Config::k1, "Term frequency saturation parameter (default: 1.2)")
        .def_readwrite("b", &BM25Config::b, "Length normalization parameter (default: 0.75)")
        .def_readwrite("min_term_length", &BM25Config::min_term_length, "Minimum term length (default: 2)")
        .def_readwrite("use_stemming", &BM25Config::use_stemming, "Enable Porter stemming (default: true)")
        .def_readwrite("case_sensitive", &BM25Config::case_sensitive,
                       "Case sensitive search (default: false)");
}

void define_bm25_result(py::module_& m) {
    // The fields are read-only in Python, so a result built there keeps its default values.
    py::class_<BM25Result>(m, "BM25Result")
        .def(py::init<>())
        .def_readonly("id", &BM25Result::id, "Document ID")
        .def_readonly("score", &BM25Result::score, "BM25 score")
        .def_readonly("matched_terms", &BM25Result::matched_terms, "List of matched terms");
}

// Both constructors return a shared_ptr to match the holder type. The no-argument form uses a
// value-initialised BM25Config.
void define_bm25_engine(py::module_& m) {
    // Shared holder: the engine and its control block come from one
    // make_shared allocation.
    py::class_<BM25Engine, std::shared_ptr<BM25Engine>>(m, "BM25Engine")
        .def(py::init([] { return std::make_shared<BM25Engine>(BM25Config{}); }),
             "Create BM25 engine with default config")
        .def(py::init([](const BM25Config& config) { return std::make_shared<BM25Engine>(config); }),
             py::arg("config"), "Create BM25 engine with custom config")
        .def(
            "add_document",
            [](BM25Engine& engine, std::uint64_t id, const std::string& content) {
                // The value that unwrap returns is dropped, so the Python method returns None.
                unwrap(engine.add_document(id, content));
            },
            py::arg("id"), py::arg("content"), "Add document to index")
        .def(
            "remove_document",
            [](BM25Engine& engine, std::uint64_t id) { unwrap(engine.remove_document(id)); }, py::arg("id"),
            "Remove document from index")
        .def(
            "update_document",
            [](BM25Engine& engine, std::uint64_t id, const std::string& content) {
                unwrap(engine.update_document(id, content));
            },
            py::arg("id"), py::arg("content"), "Update document in index")
        .def(
            "search",
            [](const BM25Engine& engine, const std::string& query, std::uint64_t k, float min_score) {
                // search is bound on a const engine; k defaults to 10 and min_score to 0.0.
                return unwrap(engine.search(query, k, min_score));
            },
            py::arg("query"), py::arg("k") = 10, py::arg("min_score") = 0.0f, "Search documents")
        .def("document_count", &BM25Engine::document_count, "Get number of indexed documents")
        .def("term_count", &BM25Engine::term_count, "Get number of unique terms")
        .def("average_document_length", &BM25Engine::average_document_length, "Get average document length")
        .def(
            "save", [](const BM25Engine& engine, const std::string& path) { unwrap(engine.save(path)); },
            py::arg("path"), "Save index to file");
}

}  // namespace

// The config type must be registered before the engine constructor that takes it.
void define_bm25(py::module_& m) {
    define_bm25_config(m);
    define_bm25_result(m);
    define_bm25_engine(m);
}

}  // namespace kez::python
