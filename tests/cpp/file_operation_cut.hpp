#pragma once

// Cuts a process short at one of its renames or unlinks, for the tests of a
// sync cut short, and writes down the order of its renames and directory
// syncs. file_operation_cut.cpp replaces rename, renameat, renameat2,
// unlink, unlinkat, remove and fsync for the whole executable; it is
// linked into the sync-cut executable only, so that no other test runs
// through the replacements. Unarmed, they do exactly what the C library does
// (the system calls themselves), so sanitizer builds keep working.

#include <cstdint>
#include <string>
#include <vector>

namespace kez::test {

// What the operation that is cut does instead of running.
enum class Cut : std::uint8_t {
    Kill,  // the process dies by SIGKILL, as if killed there
    Fail,  // it fails with EIO and does nothing
};

// Counts this process's renames and unlinks from now on, starting at 0; the
// `nth` of them (counting from 1; 0 for none) is cut.
void arm_file_operations(std::uint64_t nth, Cut cut);
// Stops counting and cutting.
void disarm_file_operations() noexcept;
// The operations counted since arming, the cut one included.
std::uint64_t file_operations_counted() noexcept;
// Whether the armed operation was reached (and failed).
bool file_operation_cut_reached() noexcept;

// Writes down, from now on, every rename ("rename " and the new name, as
// given) and every fsync of a directory ("fsync " and its resolved path), in
// the order they are made.
void start_file_journal();
// What was written down since start_file_journal; stops writing.
std::vector<std::string> stop_file_journal();

}  // namespace kez::test
