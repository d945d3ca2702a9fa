#include "io/process_forks.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>

#include "core/never_destroyed.hpp"
#include "io/process_generation.hpp"

namespace kez {
namespace {

// As many as the library's modules add; constant-initialised, so a fork at
// any moment finds a whole list (those added so far). Written under the
// gate's mutex, which a fork holds from before its hooks to after them.
constinit std::array<ForkHooks, 8> every_hooks{};
constinit std::size_t hooks_added = 0;

void before_fork() noexcept;
void after_fork_in_parent() noexcept;
void after_fork_in_child() noexcept;

}  // namespace

struct ForkGate {
    // Registers the process's fork handlers: the gate is made before any
    // module adds its hooks.
    ForkGate() noexcept { (void)::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); }

    std::mutex mutex;
    // Notified whenever a holder lets go.
    std::condition_variable released;
    // Every holder that exists now, the newest first; on the holders' stacks.
    ForksHeldOff* holders = nullptr;
    // The hooks whose `before` the fork under way ran, so that the same ones
    // run after it; written and read by the forking thread alone.
    std::size_t hooks_of_this_fork = 0;

    // When the last of the holders' deadlines passes; holders exist.
    std::chrono::steady_clock::time_point latest_deadline() const noexcept {
        auto latest = holders->deadline_;
        for (const ForksHeldOff* holder = holders->next_; holder != nullptr; holder = holder->next_) {
            latest = std::max(latest, holder->deadline_);
        }
        return latest;
    }

    void add(ForksHeldOff& holder) noexcept {
        holder.next_ = holders;
        if (holders != nullptr) holders->previous_ = &holder;
        holders = &holder;
    }

    void remove(ForksHeldOff& holder) noexcept {
        (holder.previous_ != nullptr ? holder.previous_->next_ : holders) = holder.next_;
        if (holder.next_ != nullptr) holder.next_->previous_ = holder.previous_;
    }
};

namespace {

// Made on first use and never destroyed: a fork during the process's exit
// still runs the handlers, and a database released by exit-time code still
// holds forks off.
ForkGate& gate() noexcept {
    static NeverDestroyed<ForkGate> made;
    return *made;
}

// Made when the library loads, before any thread of the caller's can fork
// while it is being made (a child would find its construction under way, and
// wait for it for good), unless another file's static initialiser used it
// first.
[[maybe_unused]] const ForkGate& gate_made_at_load = gate();

// A fork waits for the holders that exist now and for any that start
// meanwhile, each until its deadline. Few can: an opening holds forks off
// only once forks have overtaken it, and none completes while this one
// waits. The gate's mutex is then held through the fork, so no holder starts
// before it is over, and no module adds hooks meanwhile.
void before_fork() noexcept {
    ForkGate& shared = gate();
    std::unique_lock closed(shared.mutex);
    while (shared.holders != nullptr) {
        const auto latest = shared.latest_deadline();
        if (std::chrono::steady_clock::now() >= latest) break;  // the child may share what they hold
        shared.released.wait_until(closed, latest);
    }
    closed.release();
    shared.hooks_of_this_fork = hooks_added;
    for (std::size_t i = shared.hooks_of_this_fork; i > 0; --i) {
        if (every_hooks[i - 1].before) every_hooks[i - 1].before();
    }
}

void after_fork_in_parent() noexcept {
    ForkGate& shared = gate();
    for (std::size_t i = 0; i < shared.hooks_of_this_fork; ++i) {
        if (every_hooks[i].in_parent) every_hooks[i].in_parent();
    }
    shared.mutex.unlock();
}

void after_fork_in_child() noexcept {
    // First: the child's hooks may already ask whose a lock or a database is.
    count_this_forked_child();
    ForkGate& shared = gate();
    for (std::size_t i = 0; i < shared.hooks_of_this_fork; ++i) {
        if (every_hooks[i].in_child) every_hooks[i].in_child();
    }
    // The holders are threads of the parent's (the fork may have stopped
    // waiting for them), and the threads that waited on the gate did not
    // come along either: a condition variable that still counted them could
    // keep the child's own notifications waiting.
    shared.holders = nullptr;
    std::construct_at(&shared.released);
    shared.mutex.unlock();
}

}  // namespace

bool run_around_every_fork(ForkHooks hooks) noexcept {
    ForkGate& shared = gate();
    std::lock_guard guard(shared.mutex);
    if (hooks_added == every_hooks.size()) std::terminate();  // a new module needs a larger list
    every_hooks[hooks_added++] = hooks;
    return true;
}

ForksHeldOff::ForksHeldOff(std::chrono::steady_clock::time_point deadline) noexcept : deadline_(deadline) {
    ForkGate& shared = gate();
    std::lock_guard guard(shared.mutex);
    shared.add(*this);
}

ForksHeldOff::~ForksHeldOff() {
    ForkGate& shared = gate();
    std::lock_guard guard(shared.mutex);
    shared.remove(*this);
    shared.released.notify_all();
}

}  // namespace kez
