/*
 * Derives the fixed file and model paths of a database from its root directory. exists() judges a
 * database present only by its config.json. ensure_dirs() creates the root and models directories
 * and turns filesystem exceptions into an IoError.
 */
#include "kez/database_paths.hpp"

#include <exception>

namespace kez {

// Members are initialised in declaration order, so root and models_dir must be declared before the
// paths built from them.
DatabasePaths::DatabasePaths(const std::filesystem::path& root_dir)
    : root(root_dir),
      vectors_file(root / "vectors.bin"),
      index_file(root / "index.hnsw"),
      metadata_file(root / "metadata.jsonl"),
      config_file(root / "config.json"),
      sync_marker_file(root / "sync.pending"),
      models_dir(root / "models"),
      text_model_file(models_dir / "all-MiniLM-L6-v2.onnx"),
      image_model_file(models_dir / "clip-vit-b32.onnx"),
      projection_file(models_dir / "projection.bin") {}

// This overload of std::filesystem::exists throws filesystem_error when the status cannot be read.
bool DatabasePaths::exists() const { return std::filesystem::exists(config_file); }

Result<void> DatabasePaths::ensure_dirs() const {
    try {
        // create_directories succeeds without error when a directory already exists, so calling
        // this again is harmless.
        std::filesystem::create_directories(root);
        std::filesystem::create_directories(models_dir);
    } catch (const std::exception& failure) {
        return Error::io_error(failure.what());
    }
    return {};
}

}  // namespace kez
