#pragma once

// Layout of "vectors.bin": a 64-byte little-endian header, then `capacity`
// slots of `dimension` raw float32 values each. The file records no ids.

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

namespace kez::vectors_file {

static_assert(std::endian::native == std::endian::little,
              "the vectors file is mapped and read in place, which needs a little-endian host");

inline constexpr std::uint64_t HEADER_BYTES = 64;
inline constexpr unsigned char MAGIC[4] = {'K', 'E', 'Z', 0x00};
inline constexpr std::uint32_t VERSION = 1;

inline constexpr std::size_t MAGIC_OFFSET = 0;
inline constexpr std::size_t VERSION_OFFSET = 4;
inline constexpr std::size_t DIMENSION_OFFSET = 8;
inline constexpr std::size_t RESERVED_OFFSET = 12;
inline constexpr std::size_t COUNT_OFFSET = 16;
inline constexpr std::size_t CAPACITY_OFFSET = 24;
inline constexpr std::size_t SENTINEL_OFFSET = 32;

// Header plus `slots` slots, or nothing when that does not fit in 64 bits.
inline std::optional<std::uint64_t> file_bytes(std::uint64_t slots, std::uint64_t slot_bytes) noexcept {
    if (slot_bytes != 0 && slots > (UINT64_MAX - HEADER_BYTES) / slot_bytes) return std::nullopt;
    return HEADER_BYTES + slots * slot_bytes;
}

template <class T>
T load(const void* base, std::size_t offset) noexcept {
    T value;
    std::memcpy(&value, static_cast<const unsigned char*>(base) + offset, sizeof(T));
    return value;
}

template <class T>
void store(void* base, std::size_t offset, T value) noexcept {
    std::memcpy(static_cast<unsigned char*>(base) + offset, &value, sizeof(T));
}

// Fills the first 64 bytes of a new file.
inline void write_header(void* base, std::uint32_t dimension, std::uint64_t capacity) noexcept {
    std::memset(base, 0, HEADER_BYTES);
    std::memcpy(base, MAGIC, sizeof(MAGIC));
    store<std::uint32_t>(base, VERSION_OFFSET, VERSION);
    store<std::uint32_t>(base, DIMENSION_OFFSET, dimension);
    store<std::uint32_t>(base, RESERVED_OFFSET, 0);
    store<std::uint64_t>(base, COUNT_OFFSET, 0);
    store<std::uint64_t>(base, CAPACITY_OFFSET, capacity);
    store<std::uint64_t>(base, SENTINEL_OFFSET, ~std::uint64_t{0});
}

}  // namespace kez::vectors_file
