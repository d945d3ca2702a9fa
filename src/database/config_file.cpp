#include "database/config_file.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "core/atomic_file.hpp"
#include "core/byte_reader.hpp"

namespace kez {
namespace {

using nlohmann::json;

// A setting read from the file must fit its type exactly: the JSON library
// would wrap an integer that does not (4294967300 becoming 4), read `true` as
// 1, and cast a floating value with undefined behaviour. The file is not
// trusted, so all of those are refused. A floating value that fits is
// truncated toward zero.
template <class T>
bool read_member(const json& object, const char* key, T fallback, T& out) {
    // value() raises the library's type error when the text is not an object.
    if (!object.is_object() || !object.contains(key)) {
        out = object.value(key, fallback);
        return true;
    }
    const json& member = object.at(key);
    if (member.is_boolean()) return false;
    if (member.is_number_unsigned()) {
        if (!std::in_range<T>(member.get<std::uint64_t>())) return false;
    } else if (member.is_number_integer()) {
        if (!std::in_range<T>(member.get<std::int64_t>())) return false;
    } else if (member.is_number_float()) {
        const double number = member.get<double>();
        // Truncation toward zero must land in [min, max]; min - 1 and max + 1
        // are exact doubles for every target used here.
        const double below = static_cast<double>(std::numeric_limits<T>::min()) - 1.0;
        const double above = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
        if (!std::isfinite(number) || number <= below || number >= above) return false;
    }
    out = member.get<T>();  // a member that is not a number raises the library's type error
    return true;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. The
// JSON library's messages quote the bytes they stopped at, and a message
// that is not UTF-8 itself reaches Python as an empty one.
bool is_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;  // range of the second byte
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (text.size() - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if (k == 1 ? (next < low || next > high) : (next & 0xC0) != 0x80) return false;
        }
        i += length;
    }
    return true;
}

}  // namespace

std::string config_file_text(std::uint32_t dimension, DistanceMetric metric, std::uint64_t hnsw_m) {
    json object;  // a sorted map: the keys come out in byte order
    object["dimension"] = dimension;
    object["hnsw_m"] = hnsw_m;
    object["metric"] = static_cast<int>(metric);
    object["version"] = 1;
    return object.dump(2, ' ', false, json::error_handler_t::strict);
}

Result<void> write_config_file(const std::filesystem::path& file, std::uint32_t dimension,
                               DistanceMetric metric, std::uint64_t hnsw_m) {
    const std::string text = config_file_text(dimension, metric, hnsw_m);
    if (const auto current = read_file_bytes(file);
        current && current->size() == text.size() &&
        (text.empty() || std::memcmp(current->data(), text.data(), text.size()) == 0)) {
        return {};
    }
    return write_file_atomically(file, text);
}

Result<DatabaseConfig> read_config_file(const std::filesystem::path& file, const std::filesystem::path& dir) {
    // read_file_bytes takes regular files only: a FIFO would block forever.
    const auto bytes = read_file_bytes(file);
    if (!bytes) return Error{ErrorCode::IoError, "Failed to read config file"};
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!is_utf8(text)) return Error{ErrorCode::InvalidFormat, "Invalid config file: not valid UTF-8"};
    const json parsed = json::parse(text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);

    DatabaseConfig config;
    config.path = dir;
    std::int32_t metric = 0;
    if (!read_member<std::uint32_t>(parsed, "dimension", UNIFIED_DIM, config.dimension) ||
        !read_member<std::int32_t>(parsed, "metric", 0, metric) ||
        !read_member<std::uint64_t>(parsed, "hnsw_m", 16, config.hnsw_m)) {
        return Error{ErrorCode::InvalidFormat, "Invalid config file"};
    }
    // Only the low byte names a metric; an unknown byte computes as Cosine.
    config.metric = static_cast<DistanceMetric>(static_cast<std::uint8_t>(metric & 0xFF));
    return config;
}

}  // namespace kez
