#pragma once

// Holds a thread inside its fstat of a directory, so that a test can fork
// while that thread is between opening the directory and locking it, or
// slows every fstat of one directory down; and holds a thread inside its
// flock of a directory, as a file system that is slow to lock would.
// directory_stat_pause.cpp replaces fstat and flock for the whole
// executable; it is linked into the fork-window executable only, so that no
// other test runs through the replacements. Unarmed, each does exactly what
// the C library does (the system call itself), so sanitizer builds keep
// working.

#include <chrono>
#include <filesystem>

namespace kez::test {

// The next fstat that finds a directory, on any thread, pauses once it has
// its answer: until resume_directory_stat() is called or `longest` passes.
void pause_next_directory_stat(std::chrono::milliseconds longest);
// Waits until the armed fstat has paused; false when `timeout` passes first.
bool wait_until_directory_stat_paused(std::chrono::milliseconds timeout);
// Whether the armed fstat has paused and not returned yet.
bool directory_stat_still_paused();
// Lets the paused fstat (or the one about to pause) return at once.
void resume_directory_stat();

// Every fstat of `directory` from now on, on any thread, takes `each` more,
// as on a slow mount; the `held_at`-th of them (counted from 1; 0 for none)
// pauses instead, as pause_next_directory_stat() makes one pause, for at most
// `longest`. An opening takes one fstat of its directory per open of it.
void slow_down_stats_of(const std::filesystem::path& directory, std::chrono::milliseconds each,
                        int held_at = 0, std::chrono::milliseconds longest = {});
// How many fstats of that directory there were since it was slowed down.
int stats_of_slowed_directory();
void stop_slowing_stats();

// The same as the first four for the next flock of a directory, on any
// thread: it pauses once it has its answer.
void pause_next_directory_flock(std::chrono::milliseconds longest);
bool wait_until_directory_flock_paused(std::chrono::milliseconds timeout);
bool directory_flock_still_paused();
void resume_directory_flock();

}  // namespace kez::test
