#pragma once

// Which database of this process has each directory open. A directory is
// open in at most one handle at a time: two handles would each write their
// own view of it, and the last sync would silently drop the other's data.
// A handle that opens a directory again therefore closes the earlier one
// (see VectorDatabase::init).

#include <memory>
#include <mutex>
#include <vector>

#include "io/directory_lock.hpp"

namespace kez {

class DatabaseState;

struct DirectoryTenancy {
    // Held for the whole opening of the directory, so that two handles
    // opening it at once take turns.
    std::mutex opening;
    // The state that has the directory open; read and written under `opening`.
    std::weak_ptr<DatabaseState> occupant;
};

// The tenancy of a directory, made at its first opening. It lives while an
// open state or an opening refers to it.
std::shared_ptr<DirectoryTenancy> tenancy_of(DirectoryIdentity directory);

// Every tenancy that exists now.
std::vector<std::shared_ptr<DirectoryTenancy>> every_tenancy();

// Stops every later opening and returns every tenancy that exists now. An
// opening checks opening_stopped() once it holds its tenancy's `opening`
// mutex: either it gets there first and its database is closed by whoever
// stopped openings, or it sees the stop.
std::vector<std::shared_ptr<DirectoryTenancy>> close_every_tenancy();
bool opening_stopped();

}  // namespace kez
