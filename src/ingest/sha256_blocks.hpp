#pragma once

// The SHA-256 block functions. Kept apart from the streaming class so that
// the file compiled for the SHA extensions sees no standard-library template.

#include <cstddef>
#include <cstdint>

namespace kez {

// The 64 round constants, 16-byte aligned for vector loads.
extern const std::uint32_t SHA256_ROUND_CONSTANTS[64];

// Compresses `blocks` 64-byte blocks into the eight state words.
using Sha256BlockFunction = void (*)(std::uint32_t* state, const unsigned char* data, std::size_t blocks);

void sha256_blocks_portable(std::uint32_t* state, const unsigned char* data, std::size_t blocks) noexcept;
// Needs SHA, SSE4.1 and SSSE3; see sha256_hardware_available().
void sha256_blocks_shani(std::uint32_t* state, const unsigned char* data, std::size_t blocks) noexcept;
bool sha256_hardware_available() noexcept;

}  // namespace kez
