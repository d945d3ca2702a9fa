/*
 * Streaming SHA-256: a CPUID check picks the SHA-extension block function or the portable one, and
 * Sha256 holds partial input in pending_ while whole 64-byte blocks go to the chosen function.
 * Call update any number of times and then finish_hex once; finish_hex pads the message through
 * update and writes the eight state words as hex.
 */
#include "ingest/sha256.hpp"

#include <cpuid.h>

#include <cstring>

namespace kez {
namespace {}  // namespace

// Shared by both block functions; the 16-byte alignment is needed because the SHA-extension code
// reads four constants at a time with aligned loads.
alignas(16) const std::uint32_t SHA256_ROUND_CONSTANTS[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

namespace {

// Callers pass n from 2 to 25; n of 0 would shift by 32, which is undefined for a 32-bit value.
constexpr std::uint32_t rotr(std::uint32_t x, int n) noexcept { return (x >> n) | (x << (32 - n)); }

std::uint32_t load_be32(const unsigned char* p) noexcept {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

Sha256BlockFunction best_block_function() noexcept {
    return sha256_hardware_available() ? sha256_blocks_shani : sha256_blocks_portable;
}

}  // namespace

bool sha256_hardware_available() noexcept {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Leaf 1 ECX reports SSSE3 and SSE4.1, and leaf 7 subleaf 0 EBX reports SHA. A leaf the
    // processor lacks makes the answer false.
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    const bool ssse3 = (ecx & bit_SSSE3) != 0;
    const bool sse41 = (ecx & bit_SSE4_1) != 0;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
    const bool sha = (ebx & bit_SHA) != 0;
    return ssse3 && sse41 && sha;
}

void sha256_blocks_portable(std::uint32_t* state, const unsigned char* data, std::size_t blocks) noexcept {
    for (; blocks > 0; --blocks, data += 64) {
        std::uint32_t w[64];
        // The first 16 schedule words are the block read big-endian; the other 48 are expanded
        // from earlier words.
        for (int t = 0; t < 16; ++t) w[t] = load_be32(data + 4 * t);
        for (int t = 16; t < 64; ++t) {
            const std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
            const std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
            w[t] = w[t - 16] + s0 + w[t - 7] + s1;
        }
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int t = 0; t < 64; ++t) {
            const std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                                     SHA256_ROUND_CONSTANTS[t] + w[t];
            const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // Each block's result is added to the state it started from.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

// The block function is chosen once, when the object is built.
Sha256::Sha256() noexcept : blocks_(best_block_function()) {}

void Sha256::update(const void* data, std::size_t size) noexcept {
    const auto* bytes = static_cast<const unsigned char*>(data);
    total_bytes_ += size;
    // Tops up a partial block first. If the input runs out before the block reaches 64 bytes, it
    // stays buffered. Example: 10 pending plus 100 new bytes takes 54, compresses that block, and
    // leaves 46 bytes.
    if (pending_size_ > 0) {
        const std::size_t take = std::min(size, pending_.size() - pending_size_);
        std::memcpy(pending_.data() + pending_size_, bytes, take);
        pending_size_ += take;
        bytes += take;
        size -= take;
        if (pending_size_ < pending_.size()) return;
        blocks_(state_, pending_.data(), 1);
        pending_size_ = 0;
    }
    // Whole blocks are hashed straight from the caller's buffer without a copy; only the remainder
    // under 64 bytes is buffered.
    const std::size_t whole = size / 64;
    if (whole > 0) blocks_(state_, bytes, whole);
    bytes += whole * 64;
    size -= whole * 64;
    if (size > 0) std::memcpy(pending_.data(), bytes, size);
    pending_size_ = size;
}

std::string Sha256::finish_hex() {
    // Padding: a 1 bit, zeros up to 56 bytes mod 64, the bit length big-endian.
    const std::uint64_t bit_length = total_bytes_ * 8;
    // tail[0] is the 0x80 byte and the rest starts at zero. `zeros` counts that byte too, so the
    // tail ends exactly on a block boundary. With 20 pending, zeros is 36 and 44 tail bytes make
    // 64; with 60 pending, zeros is 60 and 68 tail bytes make 128.
    unsigned char tail[72] = {0x80};
    const std::size_t zeros = (pending_size_ < 56 ? 56 : 120) - pending_size_;
    for (int i = 0; i < 8; ++i) tail[zeros + i] = static_cast<unsigned char>(bit_length >> (56 - 8 * i));
    // bit_length was read before this call, which also adds the padding to total_bytes_.
    update(tail, zeros + 8);

    constexpr char HEX[] = "0123456789abcdef";
    std::string hex(64, '0');
    // Each word is written most significant nibble first, which gives the big-endian digest.
    for (int word = 0; word < 8; ++word) {
        for (int nibble = 0; nibble < 8; ++nibble) {
            hex[8 * word + nibble] = HEX[(state_[word] >> (28 - 4 * nibble)) & 0xf];
        }
    }
    return hex;
}

}  // namespace kez
