#include "kez/content_hash.hpp"

#include <memory>

#include "ingest/sha256.hpp"
#include "io/nul_path.hpp"
#include "io/regular_file.hpp"

namespace kez {
namespace {

constexpr FileMessages HASHED_FILE{"Failed to open file", "Failed to read file"};
constexpr std::size_t READ_BLOCK = std::size_t{1} << 20;

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    Sha256 hash;
    hash.update(bytes.data(), bytes.size());
    return hash.finish_hex();
}

Result<std::string> file_hash(const std::filesystem::path& path) {
    if (has_nul_byte(path.native())) return nul_path_error();
    auto file = RegularFile::open(path, HASHED_FILE);
    if (!file) return std::move(file).error();
    const auto buffer = std::make_unique_for_overwrite<char[]>(READ_BLOCK);
    Sha256 hash;
    while (true) {
        auto got = file->read(buffer.get(), READ_BLOCK);
        if (!got) return std::move(got).error();
        if (*got == 0) break;
        hash.update(buffer.get(), *got);
    }
    return hash.finish_hex();
}

}  // namespace kez
