/*
 * Defines the kinds of document and the record the database keeps beside each vector and copies
 * out of its look-ups. A record's text fields must be valid UTF-8, or add_vector and
 * update_metadata refuse it and name the field. Each kind also has a fixed lower-case label for
 * display.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kez {

// Held in one byte, so a value cast from a byte outside 0–11 is still of this type and is named
// "unknown".
enum class DocumentType : std::uint8_t {
    Journal = 0,
    Chart = 1,
    CatalystWatchlist = 2,
    InstitutionalMatrix = 3,
    EconomicCalendar = 4,
    WeeklyRundown = 5,
    ThreeMonthReport = 6,
    OneYearReport = 7,
    MonthlyReport = 8,
    YearlyReport = 9,
    PreMarket = 10,
    Unknown = 11,
};

// Lower-case name of a document type; "unknown" for every value above 10.
constexpr std::string_view document_type_name(DocumentType type) noexcept {
    switch (type) {
        case DocumentType::Journal: return "journal";
        case DocumentType::Chart: return "chart";
        case DocumentType::CatalystWatchlist: return "catalyst_watchlist";
        case DocumentType::InstitutionalMatrix: return "institutional_matrix";
        case DocumentType::EconomicCalendar: return "economic_calendar";
        case DocumentType::WeeklyRundown: return "weekly_rundown";
        case DocumentType::ThreeMonthReport: return "3m_report";
        case DocumentType::OneYearReport: return "1y_report";
        case DocumentType::MonthlyReport: return "monthly_report";
        case DocumentType::YearlyReport: return "yearly_report";
        case DocumentType::PreMarket: return "premarket";
        default: return "unknown";
    }
}

// The record kept per vector. Fields in their declared order.
struct Metadata {
    std::uint64_t id = 0;
    DocumentType type = DocumentType::Unknown;
    // Matched as a whole string by find_by_date and remove_by_date; all_dates lists it only when
    // it is not empty.
    std::string date;
    std::string source_file;
    std::string asset;
    std::string bias;
    // Optional, so an absent figure stays distinct from a price of zero.
    std::optional<float> gold_price;
    std::optional<float> silver_price;
    std::optional<float> gsr;
    std::optional<float> dxy;
    std::optional<float> vix;
    std::optional<float> yield_10y;
    std::string content_hash;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    // Carried along with the record; never stored, shown or read.
    std::string transient_text;
};

}  // namespace kez
