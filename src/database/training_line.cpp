/*
 * Turns one record into a line of the training export: the fixed fields plus whatever
 * put_json_figures adds, dumped as compact JSON and ended with a newline.
 */
#include "database/training_line.hpp"

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

#include "storage/metadata_json.hpp"

namespace kez {

using nlohmann::json;

std::string training_line(const Metadata& record) {
    json line;  // a sorted map: keys come out in byte order
    line["id"] = record.id;
    line["type"] = std::string(document_type_name(record.type));
    line["date"] = record.date;
    line["source"] = record.source_file;
    line["asset"] = record.asset;
    line["bias"] = record.bias;
    put_json_figures(line, record);
    // Strict error handling throws on invalid UTF-8 instead of replacing the bytes.
    std::string text = line.dump(-1, ' ', false, json::error_handler_t::strict);
    text.push_back('\n');
    return text;
}

}  // namespace kez
