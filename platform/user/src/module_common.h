// Helpers shared by the module, folder, system information and version parts of qorwin.
#pragma once

#include <windows.h>

#include <new>
#include <string>
#include <string_view>

#include "qorbase/text.h"

namespace qor::win {

// Runs an exported function's body so that no exception leaves it: an allocation failure becomes
// ERROR_NOT_ENOUGH_MEMORY, anything else ERROR_GEN_FAILURE, and the caller gets fail_value.
template <class R, class F>
R guarded(R fail_value, F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    } catch (...) {
        ::SetLastError(ERROR_GEN_FAILURE);
    }
    return fail_value;
}

// ASCII case-insensitive equality, as Windows compares file and key names.
using qor::base::iequals;

// The directory-path answer of GetWindowsDirectoryA and its kin: the length without the NUL when
// the text fits, otherwise the size needed with the NUL and the buffer untouched.
UINT copy_path_out(std::string_view text, LPSTR buffer, UINT size);

}  // namespace qor::win
