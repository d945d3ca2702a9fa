#pragma once

// What the library does around every fork of the process. The library has
// one set of fork handlers, registered the first time any module adds its
// hooks, which is when the library loads (each module makes its state then),
// or earlier when another file's static initialiser calls into the library
// first. Each module makes the state its hooks use on first use and adds the
// hooks as it makes it, so hooks never run on state that does not exist yet.
//
// A fork runs, in the forking thread: first it waits while an opening holds
// forks off (see ForksHeldOff), holding nothing of ours meanwhile, but never
// past that opening's deadline; then each module's `before`, in the reverse
// order of being added; then the fork itself; then each module's
// `in_parent` or `in_child`, in the order they were added. A hook may take
// its module's mutex in `before` and let go of it after the fork, so that
// the child finds the module's state whole.

#include <chrono>

namespace kez {

struct ForkHooks {
    void (*before)() noexcept = nullptr;
    void (*in_parent)() noexcept = nullptr;
    void (*in_child)() noexcept = nullptr;
};

// Adds a module's hooks; from the constructor of the state they use, made
// on first use. Always true.
bool run_around_every_fork(ForkHooks hooks) noexcept;

// While one lives, every fork of the process waits before it runs any hook,
// so nothing of ours is held by a fork that waits: until the holder lets go
// or its deadline passes, whichever comes first. The deadline bounds what a
// fork may wait for a piece of work that is expected to be short (an
// opening that forks kept overtaking takes its directory's descriptor under
// one, see DirectoryLock::acquire) but that a file system can stretch
// without end. A holder may take any module's mutex; it may wait only for a
// fork that is already under way. Lives where it was made.
class ForksHeldOff {
public:
    explicit ForksHeldOff(std::chrono::steady_clock::time_point deadline) noexcept;
    ForksHeldOff(const ForksHeldOff&) = delete;
    ForksHeldOff& operator=(const ForksHeldOff&) = delete;
    ~ForksHeldOff();

private:
    friend struct ForkGate;
    std::chrono::steady_clock::time_point deadline_;
    // The gate's other holders; guarded by its mutex.
    ForksHeldOff* previous_ = nullptr;
    ForksHeldOff* next_ = nullptr;
};

}  // namespace kez
