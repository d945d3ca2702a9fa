/*
 * Builds ready databases. open_database reads a directory's stored configuration and opens it.
 * create_selvane_db opens one with UNIFIED_DIM and Cosine. Both go through init, and an init
 * failure comes back as the error.
 */
#include <utility>

#include "database/config_file.hpp"
#include "io/nul_path.hpp"
#include "kez/vector_database.hpp"

namespace kez {
namespace {

Result<VectorDatabase> initialised(const DatabaseConfig& config) {
    VectorDatabase database(config);
    if (auto ready = database.init(); !ready) return std::move(ready).error();
    return database;
}

}  // namespace

Result<VectorDatabase> open_database(const std::filesystem::path& dir) {
    if (has_nul_byte(dir.native())) return nul_path_error();
    const DatabasePaths paths(dir);
    // Checked first, since init would create a missing directory.
    if (!paths.exists()) return Error::io_error("Database not found at path");
    auto config = read_config_file(paths.config_file, dir);
    if (!config) return std::move(config).error();
    return initialised(*config);
}

Result<VectorDatabase> create_selvane_db(const std::filesystem::path& dir) {
    DatabaseConfig config;
    config.path = dir;
    config.dimension = UNIFIED_DIM;
    config.metric = DistanceMetric::Cosine;
    return initialised(config);
}

}  // namespace kez
