#pragma once

// A global allocator that fails on demand, for the allocation-failure tests.
// fault_injecting_allocator.cpp replaces the global allocation functions; it
// is linked into the allocation-failure executable only, so that the
// replacement cannot touch any other test. Sanitizer builds keep their own
// allocator: there KEZ_FAULT_INJECTION is 0, nothing is replaced and the
// tests that need a failure skip.

#include <cstddef>
#include <cstdint>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define KEZ_FAULT_INJECTION 0
#else
#define KEZ_FAULT_INJECTION 1
#endif

namespace kez::test {

// Allocations left before one fails; negative means never.
extern thread_local long allocations_before_failure;
// Larger requests fail, so a test can catch an allocation out of all proportion.
extern thread_local std::size_t largest_allowed_allocation;

// Runs `call` with its allocation number `k` (counting from 0) failing.
// True when the call let the std::bad_alloc out; false when it made no more
// than k allocations and so ran to its end.
template <class Call>
bool throws_bad_alloc_at(long k, Call&& call) {
    struct Disarm {
        ~Disarm() { allocations_before_failure = -1; }
    } disarm;
    allocations_before_failure = k;
    try {
        call();
    } catch (const std::bad_alloc&) {
        return true;
    }
    return false;
}

}  // namespace kez::test
