#pragma once

#include <memory>
#include <utility>

namespace kez {

// A namespace-scope object that is made when the library loads and never
// destroyed. Fork handlers and the code that runs while the process exits (a
// database released by an exit hook) may use it at any moment after loading;
// a function-local static would be made on first use instead, and a fork
// during that first use would leave the child an initialisation guard that
// nobody ever releases.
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
