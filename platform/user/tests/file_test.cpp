// File handles opened by CreateFileA on host paths: where writes land for each access mask.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string temp_file() {
    char name[] = "/tmp/qorwin_file_XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    return name;
}

std::string contents(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool write_text(HANDLE h, const std::string& text) {
    DWORD written = 0;
    return WriteFile(h, text.data(), DWORD(text.size()), &written, nullptr) && written == text.size();
}

struct Case {
    const char* name;
    DWORD access;
    const char* expected;  // the file after "old\n", then "a" by the first and "b" by the second handle
};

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
        std::ofstream(path) << "old\n";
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

}  // namespace
