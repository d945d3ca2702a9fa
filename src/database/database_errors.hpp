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

}  // namespace kez
