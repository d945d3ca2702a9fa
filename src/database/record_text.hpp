#pragma once

#include "kez/types/error.hpp"
#include "kez/types/metadata.hpp"

namespace kez {

// Every text field a record keeps must be valid UTF-8: "metadata.jsonl", the
// export and Python all carry text as UTF-8, so other bytes would be read
// back altered or fail to read at all. InvalidArgument "Metadata field
// 'date' is not valid UTF-8" (with the first offending field's name)
// otherwise. The transient text is never stored and is not checked.
Result<void> check_record_text(const Metadata& record);

}  // namespace kez
