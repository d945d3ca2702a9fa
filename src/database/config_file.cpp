#include "database/config_file.hpp"

#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "core/utf8.hpp"
#include "database/metric_names.hpp"
#include "io/atomic_file.hpp"
#include "io/byte_reader.hpp"
#include "io/json_integer.hpp"

namespace kez {
namespace {

using nlohmann::json;

// A setting read from the file must fit its type exactly (see json_integer);
// `true` is not read as 1 either. The file is not trusted, so all of those
// are refused. A floating value that fits is truncated toward zero.
template <class T>
bool read_member(const json& object, const char* key, T fallback, T& out) {
    // value() raises the library's type error when the text is not an object.
    if (!object.is_object() || !object.contains(key)) {
        out = object.value(key, fallback);
        return true;
    }
    const json& member = object.at(key);
    if (member.is_boolean()) return false;
    if (!member.is_number()) {
        out = member.get<T>();  // raises the library's type error, whose message the caller reports
        return true;
    }
    const auto number = json_integer<T>(member);
    if (!number) return false;
    out = *number;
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
    if (!bytes) return Error::io_error("Failed to read config file");
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    // The JSON library's messages quote the bytes they stopped at, and a
    // message that is not UTF-8 itself reaches Python as an empty one.
    if (!is_valid_utf8(text)) return Error::invalid_format("Invalid config file: not valid UTF-8");
    const json parsed = json::parse(text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);

    DatabaseConfig config;
    config.path = dir;
    std::int32_t metric = 0;
    if (!read_member<std::uint32_t>(parsed, "dimension", UNIFIED_DIM, config.dimension) ||
        !read_member<std::int32_t>(parsed, "metric", 0, metric) ||
        !read_member<std::uint64_t>(parsed, "hnsw_m", 16, config.hnsw_m)) {
        return Error::invalid_format("Invalid config file");
    }
    // Only the low byte names a metric. A byte the library defines no metric
    // for would be computed as Cosine while config() reported it.
    config.metric = static_cast<DistanceMetric>(static_cast<std::uint8_t>(metric & 0xFF));
    if (!is_known_metric(config.metric)) {
        return Error::invalid_format("Invalid config file: unknown metric " + std::to_string(metric));
    }
    return config;
}

}  // namespace kez
