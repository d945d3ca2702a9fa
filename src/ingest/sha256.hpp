#pragma once

// Streaming SHA-256 (FIPS 180-4). The block function uses the processor's SHA
// extensions where CPUID reports them and a portable one elsewhere; both give
// the same digests.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "ingest/sha256_blocks.hpp"

namespace kez {

class Sha256 {
public:
    // The fastest block function this processor runs.
    Sha256() noexcept;
    explicit Sha256(Sha256BlockFunction blocks) noexcept : blocks_(blocks) {}

    void update(const void* data, std::size_t size) noexcept;
    // The digest as 64 lower-case hexadecimal digits; the object is spent.
    std::string finish_hex();

private:
    Sha256BlockFunction blocks_;
    std::uint32_t state_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::array<unsigned char, 64> pending_{};
    std::size_t pending_size_ = 0;
    std::uint64_t total_bytes_ = 0;
};

}  // namespace kez
