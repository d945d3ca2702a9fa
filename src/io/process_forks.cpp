#include "io/process_forks.hpp"

#include <pthread.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>

#include "core/never_destroyed.hpp"

namespace kez {
namespace {

// As many as the library's modules add; constant-initialised, so a fork at
// any moment of loading finds a whole list (those added so far).
constinit std::array<ForkHooks, 8> every_hooks{};
constinit std::atomic<std::size_t> hooks_added{0};

struct ForkGate {
    std::mutex mutex;
    // Notified when the last holder lets go.
    std::condition_variable released;
    std::size_t holders = 0;
    // The hooks whose `before` the fork under way ran, so that the same ones
    // run after it; written and read by the forking thread alone.
    std::size_t hooks_of_this_fork = 0;
};

NeverDestroyed<ForkGate> gate;

// A fork waits for the holders that exist now and for any that start
// meanwhile. Few can: an opening holds forks off only once forks have
// overtaken it, and none completes while this one waits. The gate's mutex
// is then held through the fork, so no holder starts before it is over.
void before_fork() noexcept {
    std::unique_lock closed(gate->mutex);
    gate->released.wait(closed, [] { return gate->holders == 0; });
    closed.release();
    gate->hooks_of_this_fork = hooks_added.load(std::memory_order_acquire);
    for (std::size_t i = gate->hooks_of_this_fork; i > 0; --i) {
        if (every_hooks[i - 1].before) every_hooks[i - 1].before();
    }
}

void after_fork_in_parent() noexcept {
    for (std::size_t i = 0; i < gate->hooks_of_this_fork; ++i) {
        if (every_hooks[i].in_parent) every_hooks[i].in_parent();
    }
    gate->mutex.unlock();
}

void after_fork_in_child() noexcept {
    for (std::size_t i = 0; i < gate->hooks_of_this_fork; ++i) {
        if (every_hooks[i].in_child) every_hooks[i].in_child();
    }
    // The parent's threads that waited to hold forks off did not come along,
    // and a condition variable that still counted them could keep the
    // child's own notifications waiting. No holder was left: the fork waited
    // for them all.
    std::construct_at(&gate->released);
    gate->mutex.unlock();
}

[[maybe_unused]] const int registered =
    ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);

}  // namespace

bool run_around_every_fork(ForkHooks hooks) noexcept {
    // Only namespace-scope initialisers add hooks, one after another.
    const std::size_t slot = hooks_added.load(std::memory_order_relaxed);
    if (slot == every_hooks.size()) std::terminate();  // a new module needs a larger list
    every_hooks[slot] = hooks;
    hooks_added.store(slot + 1, std::memory_order_release);
    return true;
}

ForksHeldOff::ForksHeldOff() noexcept {
    std::lock_guard guard(gate->mutex);
    ++gate->holders;
}

ForksHeldOff::~ForksHeldOff() {
    std::lock_guard guard(gate->mutex);
    if (--gate->holders == 0) gate->released.notify_all();
}

}  // namespace kez
