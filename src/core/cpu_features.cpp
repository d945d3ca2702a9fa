/*
 * Reports whether the running processor has both AVX2 and FMA.
 */
#include "kez/cpu_features.hpp"

namespace kez {

bool cpu_supports_kernels() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

}  // namespace kez
