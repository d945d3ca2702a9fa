#pragma once

// Holds a thread inside its fstat of a directory, so that a test can fork
// while that thread is between opening the directory and locking it.
// directory_stat_pause.cpp replaces fstat for the whole executable; it is
// linked into the fork-window executable only, so that no other test runs
// through the replacement. Unarmed, it does exactly what the C library does
// (the system call itself), so sanitizer builds keep working.

#include <chrono>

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

}  // namespace kez::test
