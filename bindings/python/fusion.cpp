#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "bindings.hpp"
#include "conversions.hpp"
#include "kez/hybrid_search.hpp"

namespace kez::python {

using hybrid::BM25Result;
using hybrid::FusionMethod;
using hybrid::HybridResult;
using hybrid::HybridSearchConfig;
using hybrid::HybridSearchEngine;

namespace {

// The lists arrive as copies made by the binding library (any sequence but
// str and bytes, every item of the right class), so the caller's objects are
// never touched; the records of the result move into their Python objects.
std::vector<HybridResult> combine(const HybridSearchEngine& engine,
                                  const std::vector<QueryResult>& vector_results,
                                  const std::vector<BM25Result>& lexical_results, std::uint64_t k) {
    return unwrap(engine.combine(vector_results, lexical_results, k));
}

}  // namespace

void define_fusion(py::module_& m) {
    // Declared like the other enumerations; any signed 32-bit value
    // constructs, and combine scores a value no member names as 0.
    py::enum_<FusionMethod>(m, "FusionMethod")
        .value("WeightedSum", FusionMethod::WeightedSum, "Weighted combination of scores")
        .value("RRF", FusionMethod::RRF, "Reciprocal Rank Fusion")
        .value("CombSUM", FusionMethod::CombSUM, "Sum of normalized scores")
        .value("CombMNZ", FusionMethod::CombMNZ, "CombSUM * number of matching systems")
        .value("Borda", FusionMethod::Borda, "Borda count voting")
        .export_values();

    // `fusion` reads as a view of the field that keeps the configuration
    // alive (def_readwrite's reference_internal policy).
    py::class_<HybridSearchConfig>(m, "HybridSearchConfig")
        .def(py::init<>())
        .def_readwrite("vector_weight", &HybridSearchConfig::vector_weight,
                       "Weight for vector search (default: 0.7)")
        .def_readwrite("lexical_weight", &HybridSearchConfig::lexical_weight,
                       "Weight for lexical search (default: 0.3)")
        .def_readwrite("fusion", &HybridSearchConfig::fusion, "Fusion method (default: RRF)")
        .def_readwrite("rrf_k", &HybridSearchConfig::rrf_k, "RRF constant (default: 60)")
        .def_readwrite("rerank", &HybridSearchConfig::rerank, "Apply reranking (default: true)");

    // Read only: results are made by combine. The metadata copy stays inside.
    py::class_<HybridResult>(m, "HybridResult")
        .def(py::init<>())
        .def_readonly("id", &HybridResult::id, "Document ID")
        .def_readonly("combined_score", &HybridResult::combined_score, "Combined score")
        .def_readonly("vector_score", &HybridResult::vector_score, "Vector similarity score")
        .def_readonly("lexical_score", &HybridResult::lexical_score, "Lexical (BM25) score")
        .def_readonly("matched_keywords", &HybridResult::matched_keywords,
                      "Matched keywords from lexical search");

    py::class_<HybridSearchEngine>(m, "HybridSearchEngine")
        .def(py::init([] { return std::make_unique<HybridSearchEngine>(HybridSearchConfig{}); }),
             "Create hybrid search engine with default config")
        .def(py::init<const HybridSearchConfig&>(), py::arg("config"),
             "Create hybrid search engine with custom config")
        .def("combine", &combine, py::arg("vector_results"), py::arg("lexical_results"), py::arg("k") = 10,
             "Combine vector and lexical search results")
        .def_static("weighted_sum", &HybridSearchEngine::weighted_sum, py::arg("vec_score"),
                    py::arg("lex_score"), py::arg("vec_weight"), "Calculate weighted sum fusion")
        .def_static("reciprocal_rank_fusion", &HybridSearchEngine::reciprocal_rank_fusion,
                    py::arg("vec_rank"), py::arg("lex_rank"), py::arg("k"), "Calculate RRF fusion")
        .def_static("comb_sum", &HybridSearchEngine::comb_sum, py::arg("vec_score"), py::arg("lex_score"),
                    "Calculate CombSUM fusion")
        .def_static("comb_mnz", &HybridSearchEngine::comb_mnz, py::arg("vec_score"), py::arg("lex_score"),
                    py::arg("num_systems"), "Calculate CombMNZ fusion");
}

}  // namespace kez::python
