#include "io/process_generation.hpp"

#include <atomic>

namespace kez {
namespace {

// Constant-initialised and never destroyed, so usable from the first call
// (another file's static initialiser included) to the last (handles released
// during process exit still ask).
constinit std::atomic<std::uint64_t> generation{1};

}  // namespace

std::uint64_t process_generation() noexcept { return generation.load(std::memory_order_relaxed); }

void count_this_forked_child() noexcept { generation.fetch_add(1, std::memory_order_relaxed); }

}  // namespace kez
