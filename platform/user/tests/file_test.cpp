// File handles opened by CreateFileA on host paths: where writes land for each access mask.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "qorbase/fd.h"

namespace {

// mkdtemp overwrites the X's in place, so the template has to be a writable array. The caller
// removes the directory.
std::string temp_dir() {
    char name[] = "/tmp/qorwin_dir_XXXXXX";
    EXPECT_NE(mkdtemp(name), nullptr);
    return name;
}

// mkstemp both creates the file and opens it. The descriptor is closed on return while the empty
// file stays, for the caller to fill and remove.
std::string temp_file() {
    char name[] = "/tmp/qorwin_file_XXXXXX";
    qor::base::UniqueFd fd(mkstemp(name));
    EXPECT_TRUE(fd);
    return name;
}

// Gives an empty string for a file that can't be opened, so a missing file and an empty one look
// the same here.
std::string contents(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A short write counts as a failure even when WriteFile itself returns success.
bool write_text(HANDLE h, const std::string& text) {
    DWORD written = 0;
    return WriteFile(h, text.data(), DWORD(text.size()), &written, nullptr) && written == text.size();
}

struct Case {
    const char* name;
    DWORD access;
    const char* expected;  // the file after "old\n", then "a" by the first and "b" by the second handle
};

// For "write", both handles start at offset 0: "old\n" becomes "ald\n" and then "bld\n". For
// "append" it becomes "old\na" and then "old\nab".
const Case kCases[] = {
    // Each handle keeps its own position: the second overwrites what the first wrote.
    {"write", GENERIC_WRITE, "bld\n"},
    // Append-only: each write goes to the end as it is then, whoever wrote last.
    {"append", FILE_APPEND_DATA, "old\nab"},
};

TEST(File, WritesLandWhereTheAccessMaskSays) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string path = temp_file();
        // The temporary stream is destroyed at the end of this statement, which flushes the text
        // to disk before the handles are opened.
        std::ofstream(path) << "old\n";
        // OPEN_ALWAYS keeps the existing contents, and sharing for write lets the second open
        // succeed. Both handles are opened before either writes, so neither position can reflect
        // the other's write.
        HANDLE first = CreateFileA(path.c_str(), c.access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
        HANDLE second = CreateFileA(path.c_str(), c.access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(first, INVALID_HANDLE_VALUE);
        ASSERT_NE(second, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(write_text(first, "a"));
        EXPECT_TRUE(write_text(second, "b"));
        CloseHandle(first);
        CloseHandle(second);
        EXPECT_EQ(contents(path), c.expected);
        std::remove(path.c_str());
    }
}

// The cases run in order and depend on it: the second fails because the first has just made the
// same directory. The third has a missing parent, which must not be created on the way.
TEST(File, CreateDirectoryMakesOneLevel) {
    const std::string dir = temp_dir();
    const struct {
        std::string path;
        BOOL result;
        DWORD error;
    } cases[] = {
        {dir + "/new", TRUE, 0},
        {dir + "/new", FALSE, ERROR_ALREADY_EXISTS},
        {dir + "/missing/new", FALSE, ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases) {
        // A marker value, so that an error left over from an earlier call can't pass for the one
        // expected here.
        SetLastError(0xdeadbeef);
        EXPECT_EQ(CreateDirectoryA(c.path.c_str(), nullptr), c.result) << c.path;
        if (!c.result) {
            EXPECT_EQ(GetLastError(), c.error) << c.path;
        }
    }
    EXPECT_FALSE(CreateDirectoryA(nullptr, nullptr));
    std::filesystem::remove_all(dir);
}

TEST(File, MoveFileReplacesOnlyWhenAsked) {
    const struct {
        const char* name;
        bool target_exists;
        DWORD flags;
        BOOL result;
        DWORD error;
        const char* target_after;  // contents of the target afterwards
    } cases[] = {
        {"to a new name", false, 0, TRUE, 0, "from"},
        {"over a file, replacing", true, MOVEFILE_REPLACE_EXISTING, TRUE, 0, "from"},
        {"over a file, not replacing", true, 0, FALSE, ERROR_ALREADY_EXISTS, "to"},
        {"with an unknown flag", true, 0x100, FALSE, ERROR_INVALID_PARAMETER, "to"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = temp_dir(), from = dir + "/from", to = dir + "/to";
        std::ofstream(from) << "from";
        if (c.target_exists) std::ofstream(to) << "to";
        SetLastError(0xdeadbeef);
        EXPECT_EQ(MoveFileExA(from.c_str(), to.c_str(), c.flags), c.result);
        if (!c.result) {
            EXPECT_EQ(GetLastError(), c.error);
        }
        EXPECT_EQ(contents(to), c.target_after);
        // The source must be gone exactly when the move succeeded; a refused move leaves both
        // files as they were.
        EXPECT_EQ(std::filesystem::exists(from), !c.result);
        std::filesystem::remove_all(dir);
    }
    SetLastError(0xdeadbeef);
    // The folder is missing as well as the file, yet the error expected is the one for a missing
    // file.
    EXPECT_FALSE(MoveFileExA("/nonexistent/qorwin/a", "/nonexistent/qorwin/b", 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

}  // namespace
