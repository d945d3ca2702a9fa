#include "kez/content_hash.hpp"

#include <memory>

#include "io/regular_file.hpp"
#include "ingest/sha256.hpp"

namespace kez {
namespace {

constexpr FileMessages kHashedFile{"Failed to open file", "Failed to read file"};
constexpr std::size_t kReadBlock = std::size_t{1} << 20;

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    Sha256 hash;
    hash.update(bytes.data(), bytes.size());
    return hash.finish_hex();
}

Result<std::string> file_hash(const std::filesystem::path& path) {
    auto file = RegularFile::open(path, kHashedFile);
    if (!file) return std::move(file).error();
    const auto buffer = std::make_unique_for_overwrite<char[]>(kReadBlock);
    Sha256 hash;
    while (true) {
        auto got = file->read(buffer.get(), kReadBlock);
        if (!got) return std::move(got).error();
        if (*got == 0) break;
        hash.update(buffer.get(), *got);
    }
    return hash.finish_hex();
}

}  // namespace kez
