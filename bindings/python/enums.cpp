#include "bindings.hpp"
#include "kez/types/metadata.hpp"
#include "kez/types/vector.hpp"

namespace kez::python {

// Scoped enumerations without arithmetic: members compare equal only to
// members of the same enumeration, never to plain integers, and have no
// ordering. L2Squared and YearlyReport exist in the library but are not
// offered; their values are still constructible from an integer.
void define_enums(py::module_& m) {
    py::enum_<DistanceMetric>(m, "DistanceMetric")
        .value("Cosine", DistanceMetric::Cosine)
        .value("L2", DistanceMetric::L2)
        .value("DotProduct", DistanceMetric::DotProduct)
        .export_values();

    py::enum_<DocumentType>(m, "DocumentType")
        .value("Journal", DocumentType::Journal)
        .value("Chart", DocumentType::Chart)
        .value("CatalystWatchlist", DocumentType::CatalystWatchlist)
        .value("InstitutionalMatrix", DocumentType::InstitutionalMatrix)
        .value("EconomicCalendar", DocumentType::EconomicCalendar)
        .value("WeeklyRundown", DocumentType::WeeklyRundown)
        .value("ThreeMonthReport", DocumentType::ThreeMonthReport)
        .value("OneYearReport", DocumentType::OneYearReport)
        .value("MonthlyReport", DocumentType::MonthlyReport)
        .value("PreMarket", DocumentType::PreMarket)
        .value("Unknown", DocumentType::Unknown)
        .export_values();
}

}  // namespace kez::python
