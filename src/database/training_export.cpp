#include <array>
#include <fstream>
#include <mutex>

#include "database/database_state.hpp"
#include "database/training_line.hpp"
#include "io/nul_path.hpp"
#include "kez/metadata_store.hpp"
#include "kez/vector_database.hpp"

namespace kez {
namespace {

Error create_failed() { return Error::io_error("Failed to create output file"); }

}  // namespace

bool VectorDatabase::is_own_file(const std::filesystem::path& candidate) const {
    const std::array own{paths_.config_file, paths_.index_file, paths_.metadata_file, paths_.vectors_file};
    std::error_code ignored;
    const std::filesystem::path wanted = std::filesystem::weakly_canonical(candidate, ignored);
    for (const std::filesystem::path& file : own) {
        // The same file under another name (a link), or the same name for a
        // file that does not exist yet.
        std::error_code status;
        if (std::filesystem::equivalent(candidate, file, status)) return true;
        std::error_code resolved;
        const std::filesystem::path mine = std::filesystem::weakly_canonical(file, resolved);
        if (!resolved && !wanted.empty() && wanted == mine) return true;
    }
    return false;
}

Result<void> VectorDatabase::export_training_data(const std::filesystem::path& output) const {
    auto locked = lock_shared(state());
    if (!locked) return std::move(locked).error();
    // Truncating one of our own files would destroy the database; a NUL byte
    // would cut the name short and name another file.
    if (has_nul_byte(output.native()) || is_own_file(output)) return create_failed();

    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    if (!out) return create_failed();
    (*locked)->metadata_store->for_each([&out](const Metadata& record) {
        const std::string line = training_line(record);
        out.write(line.data(), static_cast<std::streamsize>(line.size()));
    });
    out.flush();
    const bool written = static_cast<bool>(out);
    out.close();
    if (!written || !out) return Error::io_error("Failed to write output file");
    return {};
}

}  // namespace kez
