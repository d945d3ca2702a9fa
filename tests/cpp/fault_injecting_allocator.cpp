// The replaced global allocation functions behind fault_injecting_allocator.hpp.

#include "fault_injecting_allocator.hpp"

#include <cstdlib>

namespace kez::test {

// Thread-local, so arming a failure on one thread leaves allocations on other threads untouched;
// -1 never fails.
thread_local long allocations_before_failure = -1;
thread_local std::size_t largest_allowed_allocation = SIZE_MAX;

}  // namespace kez::test

#if KEZ_FAULT_INJECTION
namespace {

void* allocate(std::size_t size, std::size_t alignment) {
    using kez::test::allocations_before_failure;
    // Post-decrement: with k = 2, allocations 0 and 1 pass, allocation 2 throws and leaves the
    // counter at -1, so only one fails.
    if (allocations_before_failure >= 0 && allocations_before_failure-- == 0) throw std::bad_alloc();
    if (size > kez::test::largest_allowed_allocation) throw std::bad_alloc();
    // A zero-byte request still gets a distinct pointer from malloc.
    if (size == 0) size = 1;
    void* p = alignment <= alignof(std::max_align_t)
                  ? std::malloc(size)
                  : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

// Alignment 0 selects the malloc branch.
void* operator new(std::size_t size) { return allocate(size, 0); }
void* operator new[](std::size_t size) { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) {
    return allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
    return allocate(size, static_cast<std::size_t>(a));
}
// Both an injected failure and a real one turn into nullptr here.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size, 0);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size, 0);
    } catch (...) {
        return nullptr;
    }
}
// Every form frees with std::free, which releases both malloc and aligned_alloc memory.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#endif
