#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

namespace kez {

// Bounds-checked little-endian reader over bytes that are never trusted:
// every read checks the bytes that remain, and counts read from the data can
// be checked with fits() before anything is reserved for them.
class ByteReader {
public:
    explicit ByteReader(std::span<const std::byte> bytes) noexcept : bytes_(bytes) {}

    std::size_t remaining() const noexcept { return bytes_.size() - offset_; }
    std::size_t offset() const noexcept { return offset_; }
    bool at_end() const noexcept { return remaining() == 0; }

    // True when `count` items of `item_size` bytes can still be read.
    bool fits(std::uint64_t count, std::uint64_t item_size) const noexcept {
        return item_size == 0 ? true : count <= remaining() / item_size;
    }

    bool read_bytes(void* out, std::size_t size) noexcept {
        if (size > remaining()) return false;
        if (size > 0) std::memcpy(out, bytes_.data() + offset_, size);
        offset_ += size;
        return true;
    }

    template <class T>
    bool read(T& out) noexcept {
        static_assert(std::is_trivially_copyable_v<T>);
        return read_bytes(&out, sizeof(T));
    }

    bool skip(std::size_t size) noexcept {
        if (size > remaining()) return false;
        offset_ += size;
        return true;
    }

private:
    std::span<const std::byte> bytes_;
    std::size_t offset_ = 0;
};

// Whole contents of a regular file (symlinks followed), or nothing when the
// file cannot be opened or read, or is not a regular file (FIFO, device,
// directory).
std::optional<std::vector<std::byte>> read_file_bytes(const std::filesystem::path& path);

}  // namespace kez
