#pragma once

// Moved to io/; kept only until the graph index includes it from there.
#include "io/atomic_file.hpp"
