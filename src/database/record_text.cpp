/*
 * Checks every stored text field of a record for valid UTF-8 by walking a table of member
 * pointers, so one loop covers all five fields.
 */
#include "database/record_text.hpp"

#include <string>

#include "core/utf8.hpp"

namespace kez {
namespace {

struct TextField {
    const char* name;
    std::string Metadata::*member;
};

// The order here decides which field's name is reported when several fields fail.
constexpr TextField STORED_TEXT_FIELDS[] = {
    {"date", &Metadata::date}, {"source_file", &Metadata::source_file},   {"asset", &Metadata::asset},
    {"bias", &Metadata::bias}, {"content_hash", &Metadata::content_hash},
};

}  // namespace

Result<void> check_record_text(const Metadata& record) {
    for (const TextField& field : STORED_TEXT_FIELDS) {
        if (!is_valid_utf8(record.*field.member)) {
            return Error::invalid_argument(std::string("Metadata field '") + field.name +
                                           "' is not valid UTF-8");
        }
    }
    return {};
}

}  // namespace kez
