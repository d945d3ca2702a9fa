#include "kez/types/ingest.hpp"

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>
#include <pybind11/typing.h>

#include <filesystem>
#include <string>

#include "bindings.hpp"
#include "conversions.hpp"
#include "kez/selvane_ingest.hpp"
#include "kez/vector_database.hpp"

namespace kez::python {

namespace {

std::string ingest_stats_repr(const IngestStats& stats) {
    return "<IngestStats journals=" + std::to_string(stats.journals_added) +
           " charts=" + std::to_string(stats.charts_added) +
           " reports=" + std::to_string(stats.reports_added) + " errors=" + std::to_string(stats.errors) +
           ">";
}

// An error line begins with a file's path, and a file name is bytes that
// need not be UTF-8. The lines are decoded as Python decodes file names
// (os.fsdecode: the file-system encoding with its "surrogateescape"
// handler), so every line reads and its path round-trips through
// os.fsencode, instead of one odd name making the whole list unreadable.
py::typing::List<py::str> error_lines(const IngestStats& stats) {
    py::typing::List<py::str> lines;
    for (const std::string& line : stats.error_messages) {
        PyObject* text = PyUnicode_DecodeFSDefaultAndSize(line.data(), static_cast<Py_ssize_t>(line.size()));
        if (text == nullptr) throw py::error_already_set();
        lines.append(py::reinterpret_steal<py::str>(text));
    }
    return lines;
}

// Made only by the driver: Python code reads them and cannot build one.
void define_ingest_stats(py::module_& m) {
    py::class_<IngestStats> stats(m, "IngestStats");
    stats.def_readonly("journals_added", &IngestStats::journals_added)
        .def_readonly("charts_added", &IngestStats::charts_added)
        .def_readonly("reports_added", &IngestStats::reports_added)
        .def_readonly("skipped", &IngestStats::skipped)
        .def_readonly("errors", &IngestStats::errors)
        // A method of the class, as the members above are: its signature names `self`.
        .def_property_readonly("error_messages", py::cpp_function(&error_lines, py::is_method(stats)))
        .def("__repr__", &ingest_stats_repr);
}

void define_ingest_config(py::module_& m) {
    py::class_<IngestConfig>(m, "IngestConfig")
        .def(py::init<>())
        .def_readwrite("selvane_output", &IngestConfig::selvane_output)
        .def_readwrite("include_journals", &IngestConfig::include_journals)
        .def_readwrite("include_charts", &IngestConfig::include_charts)
        .def_readwrite("include_reports", &IngestConfig::include_reports)
        .def_readwrite("overwrite_existing", &IngestConfig::overwrite_existing)
        .def_readwrite("incremental", &IngestConfig::incremental)
        .def_readwrite("since_date", &IngestConfig::since_date);
}

void define_selvane_ingest(py::module_& m) {
    using Driver = SelvaneIngest;
    // The driver writes into the VectorDatabase it was made from, so that
    // object stays alive as long as the driver does.
    py::class_<Driver>(m, "SelvaneIngest")
        .def(py::init<VectorDatabase&>(), py::keep_alive<1, 2>())
        .def(
            "ingest",
            [](Driver& driver, const IngestConfig& config) { return unwrap(driver.ingest(config)); },
            py::arg("config"))
        .def(
            "ingest_journal",
            [](Driver& driver, const std::string& path) { return unwrap(driver.ingest_journal(path)); },
            py::arg("path"))
        .def(
            "ingest_chart",
            [](Driver& driver, const std::string& path) { return unwrap(driver.ingest_chart(path)); },
            py::arg("path"))
        .def(
            "ingest_report",
            [](Driver& driver, const std::string& path) { return unwrap(driver.ingest_report(path)); },
            py::arg("path"))
        // A snapshot: later passes do not change what it holds.
        .def("last_stats", [](const Driver& driver) { return IngestStats(driver.last_stats()); });
}

}  // namespace

void define_ingest(py::module_& m) {
    define_ingest_stats(m);
    define_ingest_config(m);
    define_selvane_ingest(m);
}

}  // namespace kez::python
