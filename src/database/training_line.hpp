#pragma once

#include <string>

#include "kez/types/metadata.hpp"

namespace kez {

// One line of the training-data export: a compact JSON object with keys in
// byte order and a trailing "\n". A string that is not valid UTF-8 raises the
// JSON library's type error.
std::string training_line(const Metadata& record);

}  // namespace kez
