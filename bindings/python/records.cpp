#include <pybind11/stl.h>

#include <cstdio>
#include <string>

#include "bindings.hpp"
#include "kez/types/metadata.hpp"
#include "kez/types/query.hpp"

namespace kez::python {

namespace {

// A text form must never fail, so bytes that are not UTF-8 (a date assigned
// from Python bytes) are shown replaced instead of raising.
py::str decode_for_display(const std::string& text) {
    PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (decoded == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(decoded);
}

py::str metadata_repr(const Metadata& metadata) {
    std::string text = "<Metadata id=" + std::to_string(metadata.id) + " type=";
    text += document_type_name(metadata.type);
    text += " date='" + metadata.date + "'>";
    return decode_for_display(text);
}

std::string query_result_repr(const QueryResult& result) {
    char score[64];
    std::snprintf(score, sizeof score, "%f", static_cast<double>(result.score));
    return "<QueryResult id=" + std::to_string(result.id) + " score=" + score + ">";
}

}  // namespace

// Properties whose member is a record or an enumeration return a view into
// the owner that keeps it alive (def_readwrite's reference_internal policy);
// strings, numbers and flags come back as new Python values.
void define_records(py::module_& m) {
    py::class_<Metadata>(m, "Metadata")
        .def(py::init<>())
        .def_readwrite("id", &Metadata::id)
        .def_readwrite("type", &Metadata::type)
        .def_readwrite("date", &Metadata::date)
        .def_readwrite("source_file", &Metadata::source_file)
        .def_readwrite("asset", &Metadata::asset)
        .def_readwrite("bias", &Metadata::bias)
        .def_readwrite("gold_price", &Metadata::gold_price)
        .def_readwrite("silver_price", &Metadata::silver_price)
        .def_readwrite("gsr", &Metadata::gsr)
        .def_readwrite("dxy", &Metadata::dxy)
        .def_readwrite("vix", &Metadata::vix)
        .def_readwrite("yield_10y", &Metadata::yield_10y)
        .def("__repr__", &metadata_repr);

    py::class_<QueryOptions>(m, "QueryOptions")
        .def(py::init<>())
        .def_readwrite("k", &QueryOptions::k)
        .def_readwrite("ef_search", &QueryOptions::ef_search)
        .def_readwrite("type_filter", &QueryOptions::type_filter)
        .def_readwrite("date_filter", &QueryOptions::date_filter)
        .def_readwrite("date_from", &QueryOptions::date_from)
        .def_readwrite("date_to", &QueryOptions::date_to)
        .def_readwrite("asset_filter", &QueryOptions::asset_filter)
        .def_readwrite("bias_filter", &QueryOptions::bias_filter)
        .def_readwrite("include_metadata", &QueryOptions::include_metadata)
        .def_readwrite("deduplicate_by_date", &QueryOptions::deduplicate_by_date);

    py::class_<QueryResult>(m, "QueryResult")
        .def_readonly("id", &QueryResult::id)
        .def_readonly("distance", &QueryResult::distance)
        .def_readonly("score", &QueryResult::score)
        .def_readonly("metadata", &QueryResult::metadata)
        .def("__repr__", &query_result_repr);
}

}  // namespace kez::python
