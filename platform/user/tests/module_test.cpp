/*
 * Runs the Win32 module calls against small test libraries copied into a temporary root that plays
 * the emulated C: drive. A test puts built variants into chosen folders, loads one by name, and
 * learns which copy was picked from the tag its QorModTestTag export returns. Loaded modules,
 * PATH, the DLL directory and the log variable belong to the whole process, so tests free what
 * they load and the fixture resets the settings. Without that, a bare name could find a module
 * left by an earlier case instead of searching the folders.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <windows.h>

#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "qortest/temp_root.h"

namespace {

using qortest::TempRoot;
// The loader's tests put modules in C:\Temp too.
constexpr auto kWithTemp = TempRoot::Folders::windows_and_temp;

// The pseudo-handle value that GetCurrentProcess returns on Windows.
const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));
constexpr bool kWow64 = sizeof(void*) == 4;  // on the default, 64-bit emulated Windows
// A 64-bit Windows keeps 32-bit system libraries in SysWOW64 and 64-bit ones in System32, so the
// folder follows the bitness of this build.
const std::string kOwnSys = kWow64 ? "SysWOW64" : "System32";
const std::string kOtherSys = kWow64 ? "System32" : "SysWOW64";

// The first bytes of an ELF shared object of the other bitness: found, but not loadable here.
std::string foreign_elf() {
    // 64 bytes is the size of a 64-bit ELF header. All fields not set below stay zero, so it names
    // no segments or sections.
    std::string h(64, '\0');
    h[0] = 0x7f, h[1] = 'E', h[2] = 'L', h[3] = 'F';
    h[4] = kWow64 ? 2 : 1;  // ELFCLASS64 : ELFCLASS32
    h[5] = 1, h[6] = 1;
    // Type and machine are 16-bit little-endian fields; setting the low byte is enough because the
    // high byte is already zero.
    h[16] = 3;                // ET_DYN
    h[18] = kWow64 ? 62 : 3;  // EM_X86_64 : EM_386
    return h;
}

// Calls into the module, so it must still be loaded. A missing export yields a text that matches
// no expected tag, which makes the comparison fail instead of crashing on a null call.
std::string tag_of(HMODULE h) {
    auto fn = reinterpret_cast<const char* (*)(void)>(GetProcAddress(h, "QorModTestTag"));
    return fn ? fn() : "<no tag export>";
}

std::string file_name_of(HMODULE h) {
    char buf[MAX_PATH];
    DWORD n = GetModuleFileNameA(h, buf, sizeof buf);
    return std::string(buf, n);
}

// Uses %p because the test library's DllMain logs its handle with %p, so the two texts can be
// compared.
std::string hex(const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* path = std::getenv("PATH");
        // An optional keeps an unset PATH apart from an empty one.
        saved_path_ = path ? std::optional<std::string>(path) : std::nullopt;
    }
    void TearDown() override {
        ::unsetenv("QOR_MODTEST_LOG");
        if (saved_path_) ::setenv("PATH", saved_path_->c_str(), 1);
        // Null drops the directory set by a test and brings back the default search order.
        SetDllDirectoryA(nullptr);
    }
    // DllMain's lines so far, for a root that logs to system/dllmain.log.
    static std::vector<std::string> log_of(const TempRoot& root) {
        std::vector<std::string> lines;
        std::istringstream in(root.read("system/dllmain.log"));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    // Has to run before the load under test, since DllMain looks the variable up at each call and
    // writes nothing when it is unset.
    static void log_to(const TempRoot& root) {
        ::setenv("QOR_MODTEST_LOG", root.host("system/dllmain.log").c_str(), 1);
    }

    std::optional<std::string> saved_path_;
};

struct Placement {
    std::string dir;  // folder under the root
    char variant;     // 'a', 'b', or 'x' for a file of the other bitness
};

struct SearchCase {
    const char* what;
    std::vector<Placement> files;
    std::string dll_directory;  // "" for none; "@dir" is that root folder as a host path
    std::string path_entry;     // likewise
    const char* name;
    const char* expected_tag;
};

// Where two loadable copies are placed they carry different tags, so the tag proves which folder
// won. In the last case the first folder holds a file of the other bitness, and the search must go
// on to the next folder instead of failing there.
TEST_F(ModuleTest, BareNamesFollowTheSearchOrder) {
    const std::string sys = "drive_c/Windows/" + kOwnSys;
    const SearchCase cases[] = {
        {"system folder before Windows folder", {{sys, 'a'}, {"drive_c/Windows", 'b'}}, "", "", "QorModTest", "a"},
        {"Windows folder before PATH",
         {{"drive_c/Windows", 'a'}, {"hostdir", 'b'}},
         "",
         "@hostdir",
         "QorModTest.dll",
         "a"},
        {"PATH host folder", {{"hostdir", 'b'}}, "", "@hostdir", "QorModTest", "b"},
        {"PATH Windows folder", {{"drive_c/Tools", 'a'}}, "", "C:\\Tools", "QorModTest", "a"},
        {"DLL directory before system folder", {{sys, 'a'}, {"hostdir", 'b'}}, "@hostdir", "", "QorModTest", "b"},
        {"DLL directory as Windows path", {{sys, 'a'}, {"drive_c/Extra", 'b'}}, "C:\\Extra", "", "QorModTest", "b"},
        {"name matched without case", {{sys, 'b'}}, "", "", "qormodtest.DLL", "b"},
        {"other bitness skipped", {{sys, 'x'}, {"drive_c/Windows", 'a'}}, "", "", "QorModTest", "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempRoot root(kWithTemp);
        for (const auto& p : c.files) {
            if (p.variant == 'x')
                root.write(p.dir + "/QorModTest.dll", foreign_elf());
            else
                root.put(p.variant == 'a' ? QOR_MODTEST_A : QOR_MODTEST_B, p.dir, "QorModTest.dll");
        }
        // "@hostdir" becomes the host path of hostdir under the root, while "C:\Tools" is passed
        // on unchanged.
        auto resolve = [&](const std::string& s) { return s[0] == '@' ? root.host(s.substr(1)) : s; };
        if (!c.dll_directory.empty()) {
            ASSERT_TRUE(SetDllDirectoryA(resolve(c.dll_directory).c_str()));
        }
        // The entry sits between a folder that doesn't exist and an ordinary one, so the search
        // has to step over the first. With "C:\Tools" the list also holds a drive colon that must
        // not be taken for a separator.
        if (!c.path_entry.empty()) ::setenv("PATH", ("/nonexistent:" + resolve(c.path_entry) + ":/usr/bin").c_str(), 1);

        HMODULE h = LoadLibraryA(c.name);
        ASSERT_NE(h, nullptr) << GetLastError();
        EXPECT_EQ(tag_of(h), c.expected_tag);
        // Freed before the next case, because a bare name matches a module that is already loaded
        // before any folder is searched.
        EXPECT_TRUE(FreeLibrary(h));
        SetDllDirectoryA(nullptr);
        if (saved_path_) ::setenv("PATH", saved_path_->c_str(), 1);
    }
}

// The test itself places only a system-folder copy. The tag "exe" must come from the copy in the
// executable's own folder, which is tried first.
TEST_F(ModuleTest, ExecutableFolderComesFirst) {
    TempRoot root(kWithTemp);
    root.put(QOR_MODTEST_EXE_SYS, "drive_c/Windows/" + kOwnSys, "QorModExeDir.dll");
    HMODULE h = LoadLibraryA("QorModExeDir");
    ASSERT_NE(h, nullptr) << GetLastError();
    EXPECT_EQ(tag_of(h), "exe");
    EXPECT_TRUE(FreeLibrary(h));
}

TEST_F(ModuleTest, Wow64ProcessSearchesSysWow64AndIsRedirected) {
    TempRoot root(kWithTemp);  // a 64-bit emulated Windows
    root.put(QOR_MODTEST_A, "drive_c/Windows/SysWOW64", "QorModTest.dll");
    root.put(QOR_MODTEST_B, "drive_c/Windows/System32", "QorModTest.dll");

    // Neither TRUE nor FALSE, so the check below fails if the call leaves the variable alone.
    BOOL wow = 0x5a5a;
    ASSERT_TRUE(IsWow64Process(kCurrentProcess, &wow));
    EXPECT_EQ(wow, kWow64 ? TRUE : FALSE);
    char dir[MAX_PATH];
    ASSERT_EQ(GetSystemWow64DirectoryA(dir, sizeof dir), std::strlen("C:\\Windows\\SysWOW64"));
    EXPECT_STREQ(dir, "C:\\Windows\\SysWOW64");

    // In a 32-bit process both names end at the SysWOW64 copy, tag "a", even though the second
    // spells out System32. A 64-bit process gets "b" for both.
    for (const char* name : {"QorModTest", "C:\\Windows\\System32\\QorModTest.dll"}) {
        SCOPED_TRACE(name);
        HMODULE h = LoadLibraryA(name);
        ASSERT_NE(h, nullptr) << GetLastError();
        EXPECT_EQ(tag_of(h), kWow64 ? "a" : "b");
        // The reported path names the folder really used, not the one asked for.
        EXPECT_EQ(file_name_of(h), "C:\\Windows\\" + kOwnSys + "\\QorModTest.dll");
        EXPECT_TRUE(FreeLibrary(h));
    }
}

TEST_F(ModuleTest, ThirtyTwoBitWindowsHasNoWow64) {
    // With a 32-bit Windows emulated, System32 is the system folder whatever the bitness of this
    // process, which is why kOwnSys isn't used here. The SysWOW64 copy is there to be ignored.
    TempRoot root(kWithTemp, 32);
    root.put(QOR_MODTEST_A, "drive_c/Windows/System32", "QorModTest.dll");
    root.put(QOR_MODTEST_B, "drive_c/Windows/SysWOW64", "QorModTest.dll");
    BOOL wow = 0x5a5a;
    ASSERT_TRUE(IsWow64Process(kCurrentProcess, &wow));
    EXPECT_EQ(wow, FALSE);
    HMODULE h = LoadLibraryA("QorModTest");
    ASSERT_NE(h, nullptr) << GetLastError();
    EXPECT_EQ(tag_of(h), "a");
    EXPECT_TRUE(FreeLibrary(h));
}

// Follows the load count: two loads bring it to 2 with a single attach, the first free leaves 1
// and logs nothing, and the second reaches 0 and logs the detach.
TEST_F(ModuleTest, DllMainAttachesOnceAndDetachesAtLastFree) {
    TempRoot root(kWithTemp);
    log_to(root);
    root.put(QOR_MODTEST_A, "drive_c/Windows/" + kOwnSys, "QorModTest.dll");
    const std::string file = "C:\\Windows\\" + kOwnSys + "\\QorModTest.dll";

    HMODULE h1 = LoadLibraryA("QorModTest");
    ASSERT_NE(h1, nullptr) << GetLastError();
    // A full path in other letter case must reach the same module, not map a second one.
    HMODULE h2 = LoadLibraryA(("c:\\WINDOWS\\" + kOwnSys + "\\qormodtest.dll").c_str());
    EXPECT_EQ(h2, h1);
    // Can only be built after the load, as it contains the handle.
    const std::string attach = "attach a " + hex(h1) + " " + file;
    EXPECT_EQ(log_of(root), std::vector<std::string>{attach});

    EXPECT_TRUE(FreeLibrary(h1));
    EXPECT_EQ(log_of(root), std::vector<std::string>{attach});
    EXPECT_EQ(GetModuleHandleA("QorModTest.dll"), h1);

    // Frees h1 a second time in place of h2, which is the same handle.
    EXPECT_TRUE(FreeLibrary(h1));
    EXPECT_EQ(log_of(root), (std::vector<std::string>{attach, "detach a " + hex(h1) + " " + file}));
    SetLastError(0xdeadbeef);
    EXPECT_EQ(GetModuleHandleA("QorModTest.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    SetLastError(0xdeadbeef);
    // One free too many: the handle no longer names a module, so the call fails instead of
    // detaching again.
    EXPECT_FALSE(FreeLibrary(h1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));

    // Loaded again, it attaches again.
    HMODULE h3 = LoadLibraryA("QorModTest");
    ASSERT_NE(h3, nullptr);
    // Attach, detach and the new attach make three lines; the last free adds a fourth.
    EXPECT_EQ(log_of(root).size(), 3u);
    EXPECT_TRUE(FreeLibrary(h3));
    EXPECT_EQ(log_of(root).size(), 4u);
}

// An attach that returns FALSE fails the load, but DllMain is still called once more to detach,
// hence two log lines. The module must not stay registered afterwards.
TEST_F(ModuleTest, FailedAttachFailsTheLoad) {
    TempRoot root(kWithTemp);
    log_to(root);
    root.put(QOR_MODTEST_FAIL, "drive_c/Windows/" + kOwnSys, "QorModFail.dll");
    SetLastError(0xdeadbeef);
    EXPECT_EQ(LoadLibraryA("QorModFail"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
    auto lines = log_of(root);
    ASSERT_EQ(lines.size(), 2u);
    // rfind from position 0 is a prefix test. The rest of the line holds the handle, which the
    // failed load never returned.
    EXPECT_EQ(lines[0].rfind("attach fail ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("detach fail ", 0), 0u) << lines[1];
    EXPECT_EQ(GetModuleHandleA("QorModFail"), nullptr);
}

TEST_F(ModuleTest, GetProcAddressFindsOnlyTheModulesOwnExports) {
    TempRoot root(kWithTemp);
    root.put(QOR_MODTEST_A, "drive_c/Windows/" + kOwnSys, "QorModTest.dll");
    HMODULE h = LoadLibraryA("QorModTest");
    ASSERT_NE(h, nullptr);
    struct Case {
        LPCSTR name;
        bool found;
    };
    // The export table adds names and ordinals to the module's real symbols, but an entry counts
    // only if its symbol is defined in this module. Ordinal 9 points at a symbol that doesn't
    // exist and ordinal 10 at GetLastError, which belongs to a dependency, so both are refused
    // along with their names.
    const Case cases[] = {
        {"QorModTestAdd", true},
        {"QorModTestTag", true},
        {"qormodtestadd", false},  // names are case-sensitive
        {"DllMain", false},        // not exported
        {"GetLastError", false},   // a dependency's export, not this module's
        {"", false},
        {MAKEINTRESOURCEA(1), false},  // an ordinal the export table lacks
        {MAKEINTRESOURCEA(7), true},
        {MAKEINTRESOURCEA(8), true},
        {"_QorModTestAdd@8", true},    // a name only the export table gives
        {MAKEINTRESOURCEA(9), false},  // the table names a symbol the module lacks
        {"QorModTestNowhere", false},
        {MAKEINTRESOURCEA(10), false},  // or one of a dependency
        {"QorModTestDep", false},
    };
    for (const auto& c : cases) {
        // An ordinal is a small integer stored in the pointer itself; printing it as a string
        // would read from an invalid address.
        SCOPED_TRACE(reinterpret_cast<uintptr_t>(c.name) < 0x10000 ? "ordinal" : c.name);
        SetLastError(0xdeadbeef);
        FARPROC p = GetProcAddress(h, c.name);
        EXPECT_EQ(p != nullptr, c.found);
        if (!c.found) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
        }
    }
    auto add = reinterpret_cast<int (*)(int, int)>(GetProcAddress(h, "QorModTestAdd"));
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add(2, 40), 42);
    // Every name and ordinal of the routine reaches the same code.
    EXPECT_EQ(GetProcAddress(h, MAKEINTRESOURCEA(7)), reinterpret_cast<FARPROC>(add));
    EXPECT_EQ(GetProcAddress(h, MAKEINTRESOURCEA(8)), reinterpret_cast<FARPROC>(add));
    EXPECT_EQ(GetProcAddress(h, "_QorModTestAdd@8"), reinterpret_cast<FARPROC>(add));
    EXPECT_TRUE(FreeLibrary(h));

    SetLastError(0xdeadbeef);
    // An unknown module gives a different error from a known module that lacks the export.
    EXPECT_EQ(GetProcAddress(reinterpret_cast<HMODULE>(uintptr_t(0x1000)), "QorModTestAdd"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST_F(ModuleTest, SystemDllNamesAreThePlatformItself) {
    TempRoot root(kWithTemp);
    HMODULE k32 = GetModuleHandleA("kernel32");
    ASSERT_NE(k32, nullptr);
    // These libraries are not files in the root: all the names, with or without extension and in
    // any case, give the one handle.
    for (const char* name : {"KERNEL32.DLL", "advapi32.dll", "version", "SetupAPI.dll"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(GetModuleHandleA(name), k32);
    }
    EXPECT_EQ(LoadLibraryA("kernel32.dll"), k32);
    EXPECT_TRUE(FreeLibrary(k32));
    // The address looked up must equal the one this test was linked against, so that both ways of
    // calling reach the same function.
    EXPECT_EQ(GetProcAddress(k32, "IsWow64Process"), reinterpret_cast<FARPROC>(&IsWow64Process));
    EXPECT_EQ(GetProcAddress(k32, "SetDllDirectoryA"), reinterpret_cast<FARPROC>(&SetDllDirectoryA));
    EXPECT_EQ(GetProcAddress(k32, "NoSuchFunction"), nullptr);
}

TEST_F(ModuleTest, LoadFailuresSayWhy) {
    TempRoot root(kWithTemp);
    root.write("drive_c/Temp/notes.dll", "just some text, not a module\n");
    root.write("drive_c/Temp/other.dll", foreign_elf());
    // Found by its bare name but of the other bitness. Since no later folder offers a usable copy,
    // the error is the bad format, not "module not found".
    root.write("drive_c/Windows/" + kOwnSys + "/Foreign.dll", foreign_elf());
    struct Case {
        LPCSTR name;
        DWORD error;
    };
    // A path that names a folder, "C:\Temp", counts as not found, while a file that exists but
    // can't be loaded is a bad format.
    const Case cases[] = {
        {nullptr, ERROR_INVALID_PARAMETER},
        {"", ERROR_INVALID_PARAMETER},
        {"NoSuchModule", ERROR_MOD_NOT_FOUND},
        {"C:\\Windows\\System32\\NoSuch.dll", ERROR_MOD_NOT_FOUND},
        {"D:\\Elsewhere\\x.dll", ERROR_MOD_NOT_FOUND},
        {"C:\\Temp", ERROR_MOD_NOT_FOUND},
        {"C:\\Temp\\notes.dll", ERROR_BAD_EXE_FORMAT},
        {"C:\\Temp\\other.dll", ERROR_BAD_EXE_FORMAT},
        {"Foreign", ERROR_BAD_EXE_FORMAT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        SetLastError(0xdeadbeef);
        EXPECT_EQ(LoadLibraryA(c.name), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
}

TEST_F(ModuleTest, GetModuleFileNameTruncatesLikeWindows) {
    TempRoot root(kWithTemp);
    root.put(QOR_MODTEST_A, "drive_c/Windows/" + kOwnSys, "QorModTest.dll");
    HMODULE h = LoadLibraryA("QorModTest");
    ASSERT_NE(h, nullptr);
    const std::string path = "C:\\Windows\\" + kOwnSys + "\\QorModTest.dll";
    const DWORD len = static_cast<DWORD>(path.size());
    struct Case {
        DWORD size;
        DWORD ret;
        DWORD error;  // 0xdeadbeef: left alone
        std::string text;
    };
    // The path is 34 characters long in either bitness. A buffer of 35 holds it with its NUL and
    // returns 34. A buffer of 34 gets 33 characters and a NUL, and the return value is the buffer
    // size, 34. A buffer of 1 gets only the NUL and returns 1.
    const Case cases[] = {
        {len + 10, len, 0xdeadbeef, path},
        {len + 1, len, 0xdeadbeef, path},
        {len, len, ERROR_INSUFFICIENT_BUFFER, path.substr(0, len - 1)},
        {1, 1, ERROR_INSUFFICIENT_BUFFER, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // The 8 extra bytes are never announced to the call, so the loop below catches a write
        // past the stated size.
        std::vector<char> buf(c.size + 8, 'Z');
        SetLastError(0xdeadbeef);
        EXPECT_EQ(GetModuleFileNameA(h, buf.data(), c.size), c.ret);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(std::string(buf.data()), c.text);
        for (size_t i = c.size; i < buf.size(); ++i) ASSERT_EQ(buf[i], 'Z') << "byte " << i;
    }
    char untouched[4] = {'Z', 'Z', 'Z', 'Z'};
    SetLastError(0xdeadbeef);
    // With size 0 there is no room even for a NUL, so nothing may be written and the result is 0.
    EXPECT_EQ(GetModuleFileNameA(h, untouched, 0), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(untouched[0], 'Z');
    EXPECT_TRUE(FreeLibrary(h));

    SetLastError(0xdeadbeef);
    EXPECT_EQ(GetModuleFileNameA(h, untouched, sizeof untouched), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST_F(ModuleTest, NullModuleIsTheExecutable) {
    TempRoot root(kWithTemp);
    char exe[4096];
    // readlink doesn't terminate its result; reading one byte less than the buffer leaves room for
    // the NUL added below.
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
    HMODULE self = GetModuleHandleA(nullptr);
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(file_name_of(nullptr), exe);  // outside the root: a host path
    EXPECT_EQ(file_name_of(self), exe);
}

TEST_F(ModuleTest, GetModuleHandleFindsLoadedModulesWithoutCountingThem) {
    TempRoot root(kWithTemp);
    // Two copies with different tags: "a" is loaded by its full path, while "b" waits in the
    // system folder, where a fresh search for the bare name would find it.
    const std::string host = root.put(QOR_MODTEST_A, "drive_c/Temp", "QorModTest.dll");
    root.put(QOR_MODTEST_B, "drive_c/Windows/" + kOwnSys, "QorModTest.dll");
    HMODULE h = LoadLibraryA("C:\\Temp\\QorModTest.dll");
    ASSERT_NE(h, nullptr) << GetLastError();
    // Without extension, in capitals, as a Windows path in other case, and as a host path.
    for (std::string name :
         {std::string("qormodtest"), std::string("QORMODTEST.DLL"), std::string("C:\\temp\\qormodtest.dll"), host}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(GetModuleHandleA(name.c_str()), h);
    }
    // A bare name finds the module already loaded, not the one in the system folder.
    HMODULE again = LoadLibraryA("QorModTest");
    EXPECT_EQ(again, h);
    EXPECT_EQ(tag_of(again), "a");
    EXPECT_TRUE(FreeLibrary(again));
    EXPECT_TRUE(FreeLibrary(h));
    // Two loads and two frees bring the count to zero. Had the lookups above counted, the module
    // would still be here.
    EXPECT_EQ(GetModuleHandleA("QorModTest"), nullptr);
    // Only null stands for the executable; an empty name finds nothing.
    EXPECT_EQ(GetModuleHandleA(""), nullptr);
}

}  // namespace
