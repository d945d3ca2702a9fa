// The SHA-256 block function on the SHA extensions. Only intrinsics and raw
// pointers live here: this code is compiled for extra instruction sets and
// is reached only after CPUID has reported them.

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "ingest/sha256_blocks.hpp"

namespace kez {
__attribute__((target("sha,sse4.1,ssse3"))) void sha256_blocks_shani(std::uint32_t* state,
                                                                     const unsigned char* data,
                                                                     std::size_t blocks) noexcept {
    // Big-endian words within each 128-bit lane.
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);

    // The instructions keep the state as ABEF and CDGH.
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

    for (; blocks > 0; --blocks, data += 64) {
        const __m128i abef_start = abef;
        const __m128i cdgh_start = cdgh;
        // The message schedule, four words per register, reused in turn.
        __m128i w[4];
        for (int i = 0; i < 4; ++i) {
            w[i] =
                _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byte_swap);
        }
#pragma GCC unroll 16
        for (int group = 0; group < 16; ++group) {
            const __m128i current = w[group & 3];
            __m128i words = _mm_add_epi32(
                current,
                _mm_load_si128(reinterpret_cast<const __m128i*>(SHA256_ROUND_CONSTANTS + 4 * group)));
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, words);
            if (group >= 3 && group <= 14) {
                // Finish the words of the next group from the four before.
                __m128i& next = w[(group + 1) & 3];
                next = _mm_add_epi32(next, _mm_alignr_epi8(current, w[(group + 3) & 3], 4));
                next = _mm_sha256msg2_epu32(next, current);
            }
            words = _mm_shuffle_epi32(words, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, words);
            if (group >= 1 && group <= 12) {
                // Start the words of the group three ahead.
                __m128i& ahead = w[(group + 3) & 3];
                ahead = _mm_sha256msg1_epu32(ahead, current);
            }
        }
        abef = _mm_add_epi32(abef, abef_start);
        cdgh = _mm_add_epi32(cdgh, cdgh_start);
    }

    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    dcba = _mm_blend_epi16(feba, dchg, 0xF0);
    hgfe = _mm_alignr_epi8(dchg, feba, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), dcba);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), hgfe);
}

}  // namespace kez
