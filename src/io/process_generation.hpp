#pragma once

#include <cstdint>

namespace kez {

// Tells this process apart from the processes forked from it. A child made
// by fork starts with a number above its parent's, so no process ever shares
// its number with one of its ancestors, and the number never changes within
// a process.
//
// Whatever opens files for writing records it: a forked child holds copies
// of the parent's open databases and locks, which are the parent's to write
// and to release, never the child's.
std::uint64_t process_generation() noexcept;

// For the library's fork handler alone (see process_forks): runs in each
// child, on its only thread, before any other hook and before fork returns.
void count_this_forked_child() noexcept;

}  // namespace kez
