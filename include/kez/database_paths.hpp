#pragma once

#include <filesystem>

#include "kez/types/error.hpp"

namespace kez {

// The file layout of one database directory. Building it touches no file.
struct DatabasePaths {
    explicit DatabasePaths(const std::filesystem::path& root_dir);

    // True when "config.json" exists: that file is what makes a directory a
    // database. A status query that fails for another reason than a missing
    // file (permission denied, say) throws the file-system exception.
    bool exists() const;

    // Creates the root and the "models" directory with every missing parent.
    // A file-system failure becomes IoError carrying the exception's text.
    Result<void> ensure_dirs() const;

    std::filesystem::path root;
    std::filesystem::path vectors_file;
    std::filesystem::path index_file;
    std::filesystem::path metadata_file;
    std::filesystem::path config_file;
    // "sync.pending": exists only while a sync replaces "index.hnsw" and
    // "metadata.jsonl" together (or after one that was cut short), naming
    // the temporary file of each, so that the next opening finishes the
    // renames (see database/sync_files.hpp).
    std::filesystem::path sync_marker_file;
    std::filesystem::path models_dir;
    std::filesystem::path text_model_file;
    std::filesystem::path image_model_file;
    std::filesystem::path projection_file;
};

}  // namespace kez
