/*
 * Looks up fixed values by field number and matches caller texts exactly, keeping no state; an
 * unlisted field returns false with `value` unwritten.
 */
#include "lqv05_data.h"

#include <string.h>

namespace qor::lqv05 {

bool field_value(int32_t field, int32_t& value) {
    switch (field) {
    case 2:
    case 3:
    case 4:
    case 5: value = 4; return true;
    case 100: value = 4; return true;
    case 101: value = 1; return true;
    case 102: value = 4; return true;
    case 103: value = 2; return true;
    case 104: value = 3; return true;
    case 105: value = 3; return true;
    case 106: value = 28; return true;
    case 107: value = 3; return true;
    case 108: value = 3; return true;
    default: return false;
    }
}

// strcmp must not be given null, hence the test first; `fixed` is not tested.
bool same_text(const char* text, const char* fixed) { return text && strcmp(text, fixed) == 0; }

}  // namespace qor::lqv05
