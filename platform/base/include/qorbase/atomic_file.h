// Replacing a file whole: readers see the old contents or the new, never a part. The data goes to
// a temporary file beside the target, which is then renamed over it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

namespace qor::base {

// 0 on success, else the errno of the step that failed; the temporary file is then gone and the
// target untouched. before_rename (optional) sees the written temporary file's descriptor and may
// still refuse (returning false, with errno set) — the registry stamps and measures it there.
int write_file_atomic(const std::string& path, std::string_view data, mode_t mode = 0600,
                      const std::function<bool(int fd)>& before_rename = {});

}  // namespace qor::base
