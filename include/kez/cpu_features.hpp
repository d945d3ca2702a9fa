#pragma once

namespace kez {

// True when the processor runs the AVX2/FMA distance kernels. Compiled for
// the baseline instruction set so it is safe to call on any x86-64 CPU.
bool cpu_supports_kernels() noexcept;

}  // namespace kez
