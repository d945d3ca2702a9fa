#include "io/process_generation.hpp"

#include <atomic>

#include "io/process_forks.hpp"

namespace kez {
namespace {

// Constant-initialised and never destroyed: handles released during process
// exit still ask.
constinit std::atomic<std::uint64_t> generation{1};

// Runs in the child, on its only thread, before fork returns there.
void count_the_child() noexcept { generation.fetch_add(1, std::memory_order_relaxed); }

[[maybe_unused]] const bool counted_in_every_child = run_around_every_fork({.in_child = count_the_child});

}  // namespace

std::uint64_t process_generation() noexcept { return generation.load(std::memory_order_relaxed); }

}  // namespace kez
