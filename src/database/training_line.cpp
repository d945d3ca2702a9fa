#include "database/training_line.hpp"

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

namespace kez {
namespace {

using nlohmann::json;

void put_figure(json& line, const char* key, const std::optional<float>& figure) {
    if (!figure) return;
    const double value = static_cast<double>(*figure);
    line[key] = std::isfinite(value) ? json(value) : json(nullptr);
}

}  // namespace

std::string training_line(const Metadata& record) {
    json line;  // a sorted map: keys come out in byte order
    line["id"] = record.id;
    line["type"] = std::string(document_type_name(record.type));
    line["date"] = record.date;
    line["source"] = record.source_file;
    line["asset"] = record.asset;
    line["bias"] = record.bias;
    put_figure(line, "gold_price", record.gold_price);
    put_figure(line, "silver_price", record.silver_price);
    put_figure(line, "gsr", record.gsr);
    put_figure(line, "dxy", record.dxy);
    put_figure(line, "vix", record.vix);
    put_figure(line, "yield_10y", record.yield_10y);
    std::string text = line.dump(-1, ' ', false, json::error_handler_t::strict);
    text.push_back('\n');
    return text;
}

}  // namespace kez
