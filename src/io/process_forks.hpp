#pragma once

// What the library does around every fork of the process. The library has
// one set of fork handlers, registered when it loads, before any thread can
// call into it; everything they touch is made at that time too (see
// NeverDestroyed).
//
// A fork runs, in the forking thread: first it waits until no opening holds
// forks off (see ForksHeldOff), holding nothing of ours meanwhile; then each
// module's `before`, in the reverse order of being added; then the fork
// itself; then each module's `in_parent` or `in_child`, in the order they
// were added. A hook may take its module's mutex in `before` and let go of
// it after the fork, so that the child finds the module's state whole.

namespace kez {

struct ForkHooks {
    void (*before)() noexcept = nullptr;
    void (*in_parent)() noexcept = nullptr;
    void (*in_child)() noexcept = nullptr;
};

// Adds a module's hooks. Called from a namespace-scope initialiser of the
// module, after the state that its hooks use; always true.
bool run_around_every_fork(ForkHooks hooks) noexcept;

// While one lives, every fork of the process waits before it runs any hook,
// so nothing of ours is held by a fork that waits. For a bounded piece of
// work only: an opening that forks kept overtaking takes its directory's
// descriptor under one (see DirectoryLock::acquire). A holder may take any
// module's mutex; it may wait only for a fork that is already under way.
class ForksHeldOff {
public:
    ForksHeldOff() noexcept;
    ForksHeldOff(const ForksHeldOff&) = delete;
    ForksHeldOff& operator=(const ForksHeldOff&) = delete;
    ~ForksHeldOff();
};

}  // namespace kez
