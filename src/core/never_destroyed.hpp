#pragma once

#include <memory>
#include <utility>

namespace kez {

// An object that is never destroyed, for state that fork handlers and the
// code that runs while the process exits (a database released by an exit
// hook) may use at any moment. Held by a function-local static, so that it is
// made on first use, whichever call comes first (another file's static
// initialiser included), and by a namespace-scope initialiser of the same
// file that uses it too, so that the first use is when the library loads:
// made later, on a call, a fork by another thread during that first use
// would leave the child an initialisation guard that nobody ever releases.
template <class T>
class NeverDestroyed {
public:
    template <class... Args>
    explicit NeverDestroyed(Args&&... args) {
        std::construct_at(&value_, std::forward<Args>(args)...);
    }
    NeverDestroyed(const NeverDestroyed&) = delete;
    NeverDestroyed& operator=(const NeverDestroyed&) = delete;
    ~NeverDestroyed() {}

    T& operator*() noexcept { return value_; }
    T* operator->() noexcept { return &value_; }

private:
    union {
        T value_;
    };
};

}  // namespace kez
