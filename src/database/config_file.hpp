#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "kez/types/database_config.hpp"
#include "kez/types/error.hpp"
#include "kez/types/vector.hpp"

namespace kez {

// The bytes of "config.json": the four members in key order, indented by two
// spaces, no newline after the closing brace.
std::string config_file_text(std::uint32_t dimension, DistanceMetric metric, std::uint64_t hnsw_m);

// Replaces "config.json" atomically, and only when its bytes would change;
// fails with the atomic writer's IoError.
Result<void> write_config_file(const std::filesystem::path& file, std::uint32_t dimension,
                               DistanceMetric metric, std::uint64_t hnsw_m);

// A configuration with every default, `path` = dir, and dimension, metric and
// m read from "config.json": IoError "Failed to read config file" when it
// cannot be read. JSON syntax and type errors propagate as the
// JSON library's exceptions; a number that its setting cannot hold, or a
// boolean, is refused with InvalidFormat "Invalid config file", a metric
// whose low byte names none of DistanceMetric's with InvalidFormat "Invalid
// config file: unknown metric N" (N as written in the file), and a file that
// is not UTF-8 with InvalidFormat "Invalid config file: not valid UTF-8".
Result<DatabaseConfig> read_config_file(const std::filesystem::path& file, const std::filesystem::path& dir);

}  // namespace kez
