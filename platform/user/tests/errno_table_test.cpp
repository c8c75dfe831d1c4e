// The one errno to Win32 table that every POSIX failure under a Win32 call goes through.
#include <errno.h>
#include <gtest/gtest.h>

#include "errno_table.h"

namespace {

TEST(ErrnoToWin32, MapsEveryErrnoThePlatformMeets) {
    struct Case {
        int e;
        DWORD error;
    } cases[] = {
        {0, ERROR_SUCCESS},
        {ENOENT, ERROR_FILE_NOT_FOUND},
        {ENOTDIR, ERROR_PATH_NOT_FOUND},
        {EACCES, ERROR_ACCESS_DENIED},
        {EPERM, ERROR_ACCESS_DENIED},
        {EROFS, ERROR_ACCESS_DENIED},
        {EISDIR, ERROR_ACCESS_DENIED},
        {EEXIST, ERROR_FILE_EXISTS},
        {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
        {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
        {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
        {ENOSPC, ERROR_DISK_FULL},
        {EINVAL, ERROR_INVALID_PARAMETER},
        {ENOEXEC, ERROR_BAD_EXE_FORMAT},
        {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
        {EIO, ERROR_GEN_FAILURE},
        {-1, ERROR_GEN_FAILURE},
    };
    for (const auto& c : cases) EXPECT_EQ(qor::win::win32_from_errno(c.e), c.error) << "errno " << c.e;
}

// Two copies used to disagree: a process or thread limit is a short system resource, not memory.
TEST(ErrnoToWin32, EagainIsNoSystemResourcesNotMemory) {
    EXPECT_EQ(qor::win::win32_from_errno(EAGAIN), DWORD(ERROR_NO_SYSTEM_RESOURCES));
    EXPECT_NE(qor::win::win32_from_errno(EAGAIN), qor::win::win32_from_errno(ENOMEM));
}

}  // namespace
