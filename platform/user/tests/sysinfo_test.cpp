/*
 * Checks what the Win32 calls report about Windows itself: its folders, its version and whether
 * the process runs under WOW64. The folder and WOW64 tests build a TempRoot first, because the
 * answers follow the Windows bitness that root was given, and it has to stay alive during the
 * calls. Outputs and the last error are pre-filled with marker values, so a missing write and an
 * unwanted one both show. check_folder holds the buffer rules that the folder tests share.
 */
#include <gtest/gtest.h>

#include <shlobj.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "qortest/temp_root.h"

namespace {

using qortest::TempRoot;
// The loader's tests put modules in C:\Temp too.
constexpr auto kWithTemp = TempRoot::Folders::windows_and_temp;

// The pseudo-handle for the current process is -1; going through LONG_PTR gives all ones at either
// pointer width.
const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));

using FolderFn = UINT(WINAPI*)(LPSTR, UINT);

struct FolderCase {
    const char* what;
    FolderFn fn;
    const char* path;
};

// Every size around the answer's length: fits (length without NUL, canary after the NUL intact),
// one short or less (size needed with the NUL, buffer untouched).
void check_folder(const FolderCase& c) {
    SCOPED_TRACE(c.what);
    const UINT len = static_cast<UINT>(std::strlen(c.path));
    // For "C:\Windows", len is 10, so the sizes are 0, 1, 9, 10, 11, 12 and 260, and 11 is the
    // first that fits.
    for (UINT size : {0u, 1u, len - 1, len, len + 1, len + 2, UINT(MAX_PATH)}) {
        SCOPED_TRACE(size);
        // The four extra bytes lie beyond the size passed in, so an overrun hits a canary even at
        // size 0 or MAX_PATH.
        std::vector<char> buf(size + 4, 'Z');
        SetLastError(0xdeadbeef);
        // Size 0 goes with a null pointer: asking for the needed length must not touch the buffer.
        UINT ret = c.fn(size ? buf.data() : nullptr, size);
        if (size > len) {
            EXPECT_EQ(ret, len);
            EXPECT_STREQ(buf.data(), c.path);
            for (size_t i = len + 1; i < buf.size(); ++i) ASSERT_EQ(buf[i], 'Z');
        } else {
            EXPECT_EQ(ret, len + 1);
            for (char ch : buf) ASSERT_EQ(ch, 'Z');
        }
        // Too small a buffer is reported by the return value alone; the last error stays as it was
        // in both branches.
        EXPECT_EQ(GetLastError(), 0xdeadbeefu);
    }
}

TEST(SysInfo, FolderAnswersFollowWindowsBufferRules) {
    TempRoot root(kWithTemp);
    const FolderCase cases[] = {
        {"Windows", GetWindowsDirectoryA, "C:\\Windows"},
        // A WOW64 process is told System32 too: its file accesses there are redirected.
        {"system", GetSystemDirectoryA, "C:\\Windows\\System32"},
        {"WOW64", GetSystemWow64DirectoryA, "C:\\Windows\\SysWOW64"},
    };
    for (const auto& c : cases) check_folder(c);
}

TEST(SysInfo, ThirtyTwoBitWindowsHasNoWow64Folder) {
    TempRoot root(kWithTemp, 32);
    char buf[MAX_PATH];
    std::memset(buf, 'Z', sizeof buf);
    SetLastError(0xdeadbeef);
    // A return of 0 with this error is how a caller learns that there is no WOW64 folder, as
    // opposed to a short buffer.
    EXPECT_EQ(GetSystemWow64DirectoryA(buf, sizeof buf), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
    EXPECT_EQ(buf[0], 'Z');
    check_folder({"system", GetSystemDirectoryA, "C:\\Windows\\System32"});
}

TEST(SysInfo, IsWow64ProcessPerWindowsBitness) {
    struct Case {
        int bits;
        BOOL expected;
    };
    // Only a 4-byte-pointer build on 64-bit Windows expects TRUE; a 64-bit build expects FALSE in
    // every row.
    const Case cases[] = {
        {0, sizeof(void*) == 4},  // default: 64-bit Windows
        {64, sizeof(void*) == 4},
        {32, FALSE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        TempRoot root(kWithTemp, c.bits);
        // Neither TRUE nor FALSE, so a call that succeeds without storing an answer fails the
        // comparison.
        BOOL wow = 0x5a5a5a5a;
        ASSERT_TRUE(IsWow64Process(kCurrentProcess, &wow));
        EXPECT_EQ(wow, c.expected);
    }
}

TEST(SysInfo, IsWow64ProcessRejectsBadArguments) {
    TempRoot root(kWithTemp);
    BOOL wow = 0x5a5a5a5a;
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(IsWow64Process(kCurrentProcess, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(IsWow64Process(reinterpret_cast<HANDLE>(uintptr_t(0x7770)), &wow));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(wow, 0x5a5a5a5a);
}

TEST(SysInfo, GetVersionIsWindowsTenOnTheNtFamily) {
    // Major sits in the lowest byte, minor in the next and the build in the high word: 10.0 build
    // 19045 (0x4A65) packs to 0x4A65000A.
    DWORD v = GetVersion();
    EXPECT_EQ(LOBYTE(LOWORD(v)), 10);
    EXPECT_EQ(HIBYTE(LOWORD(v)), 0);
    EXPECT_EQ(v & 0x80000000u, 0u);  // clear: not the 9x family
    EXPECT_EQ(HIWORD(v), 19045);
}

TEST(SysInfo, GetVersionExAcceptsBothStructureSizes) {
    OSVERSIONINFOEXA ex;
    std::memset(&ex, 0x5a, sizeof ex);
    // The caller's size field tells the call which structure it got, so it must be set after the
    // memset and before the call.
    ex.dwOSVersionInfoSize = sizeof ex;
    ASSERT_TRUE(GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&ex)));
    EXPECT_EQ(ex.dwMajorVersion, 10u);
    EXPECT_EQ(ex.dwMinorVersion, 0u);
    EXPECT_EQ(ex.dwBuildNumber, 19045u);
    EXPECT_EQ(ex.dwPlatformId, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));
    EXPECT_STREQ(ex.szCSDVersion, "");
    EXPECT_EQ(ex.wProductType, VER_NT_WORKSTATION);

    // The short structure: nothing written past it.
    struct {
        OSVERSIONINFOA info;
        // The extended structure is 8 bytes longer than the short one, so this canary covers just
        // what a wrong-sized write would reach.
        unsigned char canary[8];
    } s;
    std::memset(&s, 0x5a, sizeof s);
    s.info.dwOSVersionInfoSize = sizeof s.info;
    ASSERT_TRUE(GetVersionExA(&s.info));
    EXPECT_EQ(s.info.dwMajorVersion, 10u);
    for (unsigned char b : s.canary) EXPECT_EQ(b, 0x5a);

    OSVERSIONINFOA bad;
    std::memset(&bad, 0x5a, sizeof bad);
    // One byte less than the short structure matches neither accepted size.
    bad.dwOSVersionInfoSize = sizeof bad - 1;
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(GetVersionExA(&bad));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(bad.dwMajorVersion, 0x5a5a5a5au);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(GetVersionExA(nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(SysInfo, ShellFoldersPerBitness) {
    // In a 32-bit build CSIDL_SYSTEM answers SysWOW64 on 64-bit Windows, unlike
    // GetSystemDirectoryA, which answers System32.
    const bool wow = sizeof(void*) == 4;
    struct Case {
        int bits;
        int csidl;
        HRESULT hr;
        const char* path;
    };
    const Case cases[] = {
        {64, CSIDL_WINDOWS, S_OK, "C:\\Windows"},
        {64, CSIDL_WINDOWS | CSIDL_FLAG_CREATE, S_OK, "C:\\Windows"},
        {64, CSIDL_SYSTEM, S_OK, wow ? "C:\\Windows\\SysWOW64" : "C:\\Windows\\System32"},
        {64, CSIDL_SYSTEMX86, S_OK, "C:\\Windows\\SysWOW64"},
        {32, CSIDL_SYSTEM, S_OK, "C:\\Windows\\System32"},
        {32, CSIDL_SYSTEMX86, S_OK, "C:\\Windows\\System32"},
        {64, 0x0005 /* CSIDL_PERSONAL */, E_INVALIDARG, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.csidl);
        TempRoot root(kWithTemp, c.bits);
        // The call takes no buffer size and may assume MAX_PATH bytes; the four after them must
        // survive.
        std::vector<char> buf(MAX_PATH + 4, 'Z');
        EXPECT_EQ(SHGetFolderPathA(nullptr, c.csidl, nullptr, SHGFP_TYPE_CURRENT, buf.data()), c.hr);
        if (c.path) {
            EXPECT_STREQ(buf.data(), c.path);
        } else {
            EXPECT_EQ(buf[0], 'Z');
        }
        for (size_t i = MAX_PATH; i < buf.size(); ++i) ASSERT_EQ(buf[i], 'Z');
    }
    EXPECT_EQ(SHGetFolderPathA(nullptr, CSIDL_WINDOWS, nullptr, 0, nullptr), E_INVALIDARG);
}

}  // namespace
