#include "io/process_generation.hpp"

#include <pthread.h>

#include <atomic>

namespace kez {
namespace {

// Never destroyed: handles released during process exit still ask.
std::atomic<std::uint64_t>& generation() {
    static auto* const number = [] {
        auto* counter = new std::atomic<std::uint64_t>(1);
        // Runs in the child, on its only thread, before fork returns there.
        ::pthread_atfork(nullptr, nullptr, [] { generation().fetch_add(1, std::memory_order_relaxed); });
        return counter;
    }();
    return *number;
}

}  // namespace

std::uint64_t process_generation() noexcept { return generation().load(std::memory_order_relaxed); }

}  // namespace kez
