// Helpers shared by the module, folder, system information and version parts of qorwin.
#pragma once

#include <windows.h>

#include <qorbase/guarded.h>

#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "qorbase/text.h"

namespace qor::win {

// Runs an exported function's body so that no exception leaves it: an allocation failure becomes
// ERROR_NOT_ENOUGH_MEMORY, anything else ERROR_GEN_FAILURE, and the caller gets fail_value.
template <class R, class F>
R guarded(R fail_value, F&& body) noexcept {
    return qor::guarded(fail_value, std::forward<F>(body), [](qor::Failure f) noexcept {
        ::SetLastError(f == qor::Failure::out_of_memory ? ERROR_NOT_ENOUGH_MEMORY : ERROR_GEN_FAILURE);
    });
}

// ASCII case-insensitive equality, as Windows compares file and key names.
using qor::base::iequals;

// The directory-path answer of GetWindowsDirectoryA and its kin: the length without the NUL when
// the text fits, otherwise the size needed with the NUL and the buffer untouched.
UINT copy_path_out(std::string_view text, LPSTR buffer, UINT size);

}  // namespace qor::win
