#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process_cmdline.h"
#include "sync_test_util.h"

namespace {

struct SplitCase {
    const char* line;
    std::vector<std::string> args;
};

TEST(CommandLine, SplitsByTheWindowsRules) {
    const SplitCase cases[] = {
        {"sc stop DirectIO", {"sc", "stop", "DirectIO"}},
        {"  sc\t stop  ", {"sc", "stop"}},
        {"", {}},
        {"   ", {}},
        {"\"C:\\Program Files\\x.exe\" a", {"C:\\Program Files\\x.exe", "a"}},
        {"C:\\dir\\p.exe \"a b\" c", {"C:\\dir\\p.exe", "a b", "c"}},
        {"p \"\"", {"p", ""}},
        {"p a\\\\b", {"p", "a\\\\b"}},        // backslashes not before a quote stay
        {"p a\\\"b", {"p", "a\"b"}},          // 2n+1 backslashes: literal quote
        {"p a\\\\\"b c\"", {"p", "a\\b c"}},  // 2n backslashes: n, then the quote toggles
        {"p \"a\"\"b\"", {"p", "a\"b"}},      // "" inside quotes: a literal quote
        {"p a\"b c\"d", {"p", "ab cd"}},      // quotes inside a word
        {"C:\\a\\\"b c", {"C:\\a\\b c"}},     // the program name takes no escapes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(qor::win::split_command_line(c.line), c.args);
    }
}

TEST(CommandLine, ResolvesProgramsInTheRoot) {
    qortest::TempRoot root{qortest::TempRoot::Folders::bare};
    std::string sys = root.path() + "/drive_c/Windows/System32";
    std::filesystem::create_directories(sys);
    for (const char* f : {"sc.exe", "tool.com", "plain"}) {
        FILE* fp = fopen((sys + "/" + f).c_str(), "w");
        ASSERT_NE(fp, nullptr);
        fclose(fp);
    }
    struct Case {
        const char* program;
        const char* host;  // relative to System32, or nullptr when not found
    };
    const Case cases[] = {
        {"sc", "sc.exe"},
        {"sc.exe", "sc.exe"},
        {"tool.com", "tool.com"},
        {"tool", nullptr},   // only ".exe" is appended
        {"plain", nullptr},  // a bare name without extension means name.exe
        {"C:\\Windows\\System32\\sc.exe", "sc.exe"},
        {"c:\\windows\\system32\\SC", "sc.exe"},
        {"C:\\Windows\\System32\\plain", "plain"},
        {"C:\\Windows\\System32\\nope.exe", nullptr},
        {"nope", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        DWORD error = 0xdeadbeef;
        auto got = qor::win::resolve_program(c.program, &error);
        if (c.host) {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(std::filesystem::path(*got).filename(), std::filesystem::path(c.host).filename());
        } else {
            EXPECT_FALSE(got.has_value());
            EXPECT_EQ(error, DWORD(ERROR_FILE_NOT_FOUND));
        }
    }
    DWORD error = 0;
    auto host = qor::win::resolve_program(sys + "/sc.exe", &error);
    ASSERT_TRUE(host.has_value());
    EXPECT_EQ(*host, sys + "/sc.exe");
}

}  // namespace
