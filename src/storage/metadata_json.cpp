/*
 * Converts a Metadata record to and from one compact JSON line. Writing sets fixed keys plus the
 * six figures from MARKET_FIGURE_KEYS through put_json_figures, which the export shares. Reading
 * parses without exceptions and passes each known key to a typed reader, stopping at the first one
 * that refuses. A key absent from the object passes, so its field keeps the value set before
 * reading.
 */
#include "storage/metadata_json.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "io/json_integer.hpp"

namespace kez {
namespace {

using nlohmann::json;

// Each reader leaves `out` alone and returns false when the value has a type
// the key does not accept or a number the field cannot hold.

template <class T>
bool read_integer(const json& value, T& out) {
    const auto number = json_integer<T>(value);
    if (!number) return false;
    out = *number;
    return true;
}

// A boolean counts as 0 or 1, and an integer must fit int32. Only the low byte becomes the type,
// so 257 reads as 1 and -1 reads as 255.
bool read_type(const json& value, DocumentType& out) {
    std::int32_t number = 0;
    if (value.is_boolean()) {
        number = value.get<bool>() ? 1 : 0;
    } else if (!read_integer(value, number)) {
        return false;
    }
    // The type is the low byte of the number.
    out = static_cast<DocumentType>(static_cast<std::uint32_t>(number) & 0xFFu);
    return true;
}

// Null clears the figure and booleans give 0 or 1. A float must be finite and no larger than
// float's maximum, so 1e39 rejects the whole line.
bool read_figure(const json& value, std::optional<float>& out) {
    if (value.is_null()) {
        out.reset();
        return true;
    }
    if (value.is_boolean()) {
        out = value.get<bool>() ? 1.0f : 0.0f;
        return true;
    }
    if (value.is_number_unsigned()) {
        out = static_cast<float>(value.get<std::uint64_t>());
        return true;
    }
    if (value.is_number_integer()) {
        out = static_cast<float>(value.get<std::int64_t>());
        return true;
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (!std::isfinite(number) || std::fabs(number) > std::numeric_limits<float>::max()) return false;
        out = static_cast<float>(number);
        return true;
    }
    return false;
}

bool read_string(const json& value, std::string& out) {
    if (!value.is_string()) return false;
    out = value.get_ref<const std::string&>();
    return true;
}

template <class Reader, class Field>
bool read_key(const json& object, const char* key, Reader reader, Field& field) {
    // A missing key returns true without calling the reader, which leaves the field untouched.
    const auto found = object.find(key);
    return found == object.end() || reader(*found, field);
}

// A non-finite figure is written as null, and read_figure turns null back into an absent figure,
// so such a value does not survive a round trip.
void put_json_figure(json& object, const char* key, const std::optional<float>& figure) {
    if (!figure) return;
    if (std::isfinite(*figure)) {
        object[key] = static_cast<double>(*figure);
    } else {
        object[key] = nullptr;
    }
}

}  // namespace

void put_json_figures(json& object, const Metadata& record) {
    for (const auto& figure : MARKET_FIGURE_KEYS) put_json_figure(object, figure.key, record.*figure.member);
}

std::string metadata_to_json_line(const Metadata& metadata) {
    json object = json::object();
    object["asset"] = metadata.asset;
    object["bias"] = metadata.bias;
    object["content_hash"] = metadata.content_hash;
    object["created_at"] = metadata.created_at;
    object["date"] = metadata.date;
    put_json_figures(object, metadata);  // a sorted map: the keys land in byte order all the same
    object["id"] = metadata.id;
    object["source_file"] = metadata.source_file;
    object["type"] = static_cast<unsigned>(metadata.type);
    object["updated_at"] = metadata.updated_at;
    return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<Metadata> metadata_from_json_line(std::string_view line) {
    // With exceptions off, malformed text yields a discarded value instead of throwing. Valid JSON
    // that is not an object, such as an array, is rejected next.
    const json object = json::parse(line, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
    if (object.is_discarded() || !object.is_object()) return std::nullopt;

    Metadata metadata;
    metadata.type = DocumentType::Journal;  // what a line without "type" has always meant
    // The chain short-circuits at the first refusal, so fields after a bad key are left unread.
    // The partly filled record is then dropped.
    const bool complete = read_key(object, "id", read_integer<std::uint64_t>, metadata.id) &&
                          read_key(object, "type", read_type, metadata.type) &&
                          read_key(object, "date", read_string, metadata.date) &&
                          read_key(object, "source_file", read_string, metadata.source_file) &&
                          read_key(object, "asset", read_string, metadata.asset) &&
                          read_key(object, "bias", read_string, metadata.bias) &&
                          read_key(object, "content_hash", read_string, metadata.content_hash) &&
                          read_key(object, "created_at", read_integer<std::int64_t>, metadata.created_at) &&
                          read_key(object, "updated_at", read_integer<std::int64_t>, metadata.updated_at);
    if (!complete) return std::nullopt;
    // Figures are read only after every fixed key succeeded. One figure of the wrong type, such as
    // a string, discards the line.
    for (const auto& figure : MARKET_FIGURE_KEYS) {
        if (!read_key(object, figure.key, read_figure, metadata.*figure.member)) return std::nullopt;
    }
    return metadata;
}

}  // namespace kez
