#include "storage/metadata_json.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

namespace kez {
namespace {

using nlohmann::json;

// Exact powers of two as doubles: the bounds of truncating conversions.
constexpr double TWO_POW_31 = 2147483648.0;
constexpr double TWO_POW_63 = 9223372036854775808.0;
constexpr double TWO_POW_64 = 18446744073709551616.0;

// Each reader leaves `out` alone and returns false when the value has a type
// the key does not accept or a number the field cannot hold.

bool read_u64(const json& value, std::uint64_t& out) {
    if (value.is_number_unsigned()) {
        out = value.get<std::uint64_t>();
        return true;
    }
    if (value.is_number_integer()) {  // signed, so negative here
        const auto number = value.get<std::int64_t>();
        if (number < 0) return false;
        out = static_cast<std::uint64_t>(number);
        return true;
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (!(number > -1.0 && number < TWO_POW_64)) return false;  // also refuses NaN
        out = static_cast<std::uint64_t>(number);
        return true;
    }
    return false;
}

bool read_i64(const json& value, std::int64_t& out) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        out = static_cast<std::int64_t>(number);
        return true;
    }
    if (value.is_number_integer()) {
        out = value.get<std::int64_t>();
        return true;
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (!(number >= -TWO_POW_63 && number < TWO_POW_63)) return false;
        out = static_cast<std::int64_t>(number);
        return true;
    }
    return false;
}

bool read_type(const json& value, DocumentType& out) {
    std::int32_t number = 0;
    if (value.is_boolean()) {
        number = value.get<bool>() ? 1 : 0;
    } else if (value.is_number_unsigned()) {
        const auto wide = value.get<std::uint64_t>();
        if (wide > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return false;
        number = static_cast<std::int32_t>(wide);
    } else if (value.is_number_integer()) {
        const auto wide = value.get<std::int64_t>();
        if (wide < std::numeric_limits<std::int32_t>::min() ||
            wide > std::numeric_limits<std::int32_t>::max()) {
            return false;
        }
        number = static_cast<std::int32_t>(wide);
    } else if (value.is_number_float()) {
        const double wide = value.get<double>();
        if (!(wide > -TWO_POW_31 - 1.0 && wide < TWO_POW_31)) return false;
        number = static_cast<std::int32_t>(wide);
    } else {
        return false;
    }
    // The type is the low byte of the number.
    out = static_cast<DocumentType>(static_cast<std::uint32_t>(number) & 0xFFu);
    return true;
}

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
    const auto found = object.find(key);
    return found == object.end() || reader(*found, field);
}

}  // namespace

void put_json_figure(json& object, const char* key, const std::optional<float>& figure) {
    if (!figure) return;
    if (std::isfinite(*figure)) {
        object[key] = static_cast<double>(*figure);
    } else {
        object[key] = nullptr;
    }
}

std::string metadata_to_json_line(const Metadata& metadata) {
    json object = json::object();
    object["asset"] = metadata.asset;
    object["bias"] = metadata.bias;
    object["content_hash"] = metadata.content_hash;
    object["created_at"] = metadata.created_at;
    object["date"] = metadata.date;
    put_json_figure(object, "dxy", metadata.dxy);
    put_json_figure(object, "gold_price", metadata.gold_price);
    put_json_figure(object, "gsr", metadata.gsr);
    object["id"] = metadata.id;
    put_json_figure(object, "silver_price", metadata.silver_price);
    object["source_file"] = metadata.source_file;
    object["type"] = static_cast<unsigned>(metadata.type);
    object["updated_at"] = metadata.updated_at;
    put_json_figure(object, "vix", metadata.vix);
    put_json_figure(object, "yield_10y", metadata.yield_10y);
    return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<Metadata> metadata_from_json_line(std::string_view line) {
    const json object = json::parse(line, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
    if (object.is_discarded() || !object.is_object()) return std::nullopt;

    Metadata metadata;
    metadata.type = DocumentType::Journal;  // what a line without "type" has always meant
    const bool complete = read_key(object, "id", read_u64, metadata.id) &&
                          read_key(object, "type", read_type, metadata.type) &&
                          read_key(object, "date", read_string, metadata.date) &&
                          read_key(object, "source_file", read_string, metadata.source_file) &&
                          read_key(object, "asset", read_string, metadata.asset) &&
                          read_key(object, "bias", read_string, metadata.bias) &&
                          read_key(object, "content_hash", read_string, metadata.content_hash) &&
                          read_key(object, "gold_price", read_figure, metadata.gold_price) &&
                          read_key(object, "silver_price", read_figure, metadata.silver_price) &&
                          read_key(object, "gsr", read_figure, metadata.gsr) &&
                          read_key(object, "dxy", read_figure, metadata.dxy) &&
                          read_key(object, "vix", read_figure, metadata.vix) &&
                          read_key(object, "yield_10y", read_figure, metadata.yield_10y) &&
                          read_key(object, "created_at", read_i64, metadata.created_at) &&
                          read_key(object, "updated_at", read_i64, metadata.updated_at);
    if (!complete) return std::nullopt;
    return metadata;
}

}  // namespace kez
