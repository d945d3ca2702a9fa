#pragma once

// The failures that several of the database's operations report alike.

#include "kez/types/error.hpp"

namespace kez {

// A fallible operation on a database that init() has not made ready.
inline Error database_not_ready() { return Error::invalid_argument("Database not initialized"); }

// A fallible operation on a database whose directory another database of
// this process has opened since, closing this one.
inline Error database_opened_again() {
    return Error::invalid_argument("Database was opened again by another handle");
}

// Any operation on a forked child's copy of its parent's database.
inline Error database_of_another_process() {
    return Error::invalid_argument("Database was opened in another process");
}

// A fallible operation on a database that close_all_databases() closed.
inline Error database_closed_at_exit() {
    return Error::invalid_argument("Database was closed at process exit");
}

// init once close_all_databases() has run.
inline Error opening_after_exit() {
    return Error::invalid_argument("No database can be opened once the process is exiting");
}

}  // namespace kez
