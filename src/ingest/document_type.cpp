#include <array>
#include <cctype>
#include <string>

#include "ingest/pattern_scanners.hpp"
#include "kez/document_analysis.hpp"

namespace kez {
namespace {

// Byte-wise lower-casing with the host's character-type locale, as every
// keyword test of the classification expects.
std::string lower_copy(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

struct NameRule {
    std::string_view first;
    std::string_view second;  // empty when the rule has one keyword
    DocumentType type;
};

// Tested in order; the first keyword found anywhere in the name decides.
constexpr std::array<NameRule, 9> NAME_RULES{{
    {"journal", {}, DocumentType::Journal},
    {"catalyst", {}, DocumentType::CatalystWatchlist},
    {"inst_matrix", "institutional", DocumentType::InstitutionalMatrix},
    {"economic_calendar", "calendar", DocumentType::EconomicCalendar},
    {"weekly", {}, DocumentType::WeeklyRundown},
    {"3m", "three_month", DocumentType::ThreeMonthReport},
    {"1y", "one_year", DocumentType::OneYearReport},
    {"monthly_yearly", {}, DocumentType::MonthlyReport},
    {"premarket", "pre_market", DocumentType::PreMarket},
}};

struct ContentRule {
    std::string_view phrase;
    DocumentType type;
};

constexpr std::array<ContentRule, 3> CONTENT_RULES{{
    {"catalyst watchlist", DocumentType::CatalystWatchlist},
    {"institutional scenario", DocumentType::InstitutionalMatrix},
    {"economic calendar", DocumentType::EconomicCalendar},
}};

constexpr std::size_t CONTENT_WINDOW = 500;

bool contains(std::string_view text, std::string_view keyword) {
    return !keyword.empty() && text.find(keyword) != std::string_view::npos;
}

}  // namespace

DocumentType detect_document_type(std::string_view filename, std::string_view content) {
    const std::string name = lower_copy(filename);
    for (const NameRule& rule : NAME_RULES) {
        if (contains(name, rule.first) || contains(name, rule.second)) return rule.type;
    }
    if (name.ends_with(".png") || name.ends_with(".jpg")) return DocumentType::Chart;
    if (content.empty()) return DocumentType::Unknown;
    const std::string head = lower_copy(content.substr(0, CONTENT_WINDOW));
    for (const ContentRule& rule : CONTENT_RULES) {
        if (contains(head, rule.phrase)) return rule.type;
    }
    return DocumentType::Unknown;
}

std::optional<std::string> extract_date_from_filename(std::string_view text) {
    const auto date = scan::first_date(text);
    if (!date) return std::nullopt;
    return std::string(*date);
}

}  // namespace kez
