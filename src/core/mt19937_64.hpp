#pragma once

// The 64-bit Mersenne Twister with its published parameters, written out so
// that a seeded sequence is the same whichever standard library the build
// uses. Its output matches std::mt19937_64 draw for draw.

#include <cstddef>
#include <cstdint>

namespace kez {

class Mt19937_64 {
public:
    explicit Mt19937_64(std::uint64_t seed) noexcept {
        state_[0] = seed;
        for (std::size_t i = 1; i < STATE_WORDS; ++i) {
            const std::uint64_t previous = state_[i - 1];
            state_[i] = INIT_MULTIPLIER * (previous ^ (previous >> 62)) + i;
        }
    }

    std::uint64_t operator()() noexcept {
        if (next_ == STATE_WORDS) twist();
        std::uint64_t x = state_[next_++];
        x ^= (x >> 29) & 0x5555555555555555ULL;
        x ^= (x << 17) & 0x71D67FFFEDA60000ULL;
        x ^= (x << 37) & 0xFFF7EEE000000000ULL;
        x ^= x >> 43;
        return x;
    }

private:
    static constexpr std::size_t STATE_WORDS = 312;
    static constexpr std::size_t SHIFT = 156;
    static constexpr std::uint64_t INIT_MULTIPLIER = 6364136223846793005ULL;
    static constexpr std::uint64_t MATRIX_A = 0xB5026F5AA96619E9ULL;
    static constexpr std::uint64_t UPPER_MASK = ~std::uint64_t{0} << 31;
    static constexpr std::uint64_t LOWER_MASK = ~UPPER_MASK;

    void twist() noexcept {
        for (std::size_t i = 0; i < STATE_WORDS; ++i) {
            const std::uint64_t y = (state_[i] & UPPER_MASK) | (state_[(i + 1) % STATE_WORDS] & LOWER_MASK);
            const std::uint64_t mixed = (y >> 1) ^ ((y & 1) != 0 ? MATRIX_A : 0);
            state_[i] = state_[(i + SHIFT) % STATE_WORDS] ^ mixed;
        }
        next_ = 0;
    }

    std::uint64_t state_[STATE_WORDS];
    std::size_t next_ = STATE_WORDS;
};

}  // namespace kez
