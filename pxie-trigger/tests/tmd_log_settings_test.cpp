// The log level and mode table and the log path, as plain functions.
#include <gtest/gtest.h>

#include <string>

#include "KlnPXIeTMDu.h"

namespace {

// Calls the level rule, the logger's level setter and the path builder directly, without a
// registry, a log file or a second process. Each test feeds in a few inputs and compares the
// results, with boundary values such as 9, 10 and 11 for the level and a folder longer than the
// buffer for the path.
TEST(TmdLogSettings, LevelTable) {
    struct Row {
        bool key;
        bool read;
        DWORD value;
        int level;
        bool append;
    };
    // For 4000000005 the last digit gives level 5 and the size gives append; the value does not
    // fit a signed 32-bit integer, so the arithmetic has to stay unsigned.
    const Row rows[] = {
        {false, false, 0, 9, false}, {false, true, 5, 9, false},  // no key: the value is not looked at
        {true, false, 7, 9, true},   {true, true, 0, 9, true},           {true, true, 10, 9, true},
        {true, true, 20, 9, true},   {true, true, 1, 1, false},          {true, true, 5, 5, false},
        {true, true, 9, 9, false},   {true, true, 11, 1, true},          {true, true, 15, 5, true},
        {true, true, 29, 9, true},   {true, true, 4000000005u, 5, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.key << "/" << r.read << "/" << r.value);
        TmdLogSettings s = TmdLogSettingsFor(r.key, r.read, r.value);
        EXPECT_EQ(s.level, r.level);
        EXPECT_EQ(s.append, r.append);
    }
}

TEST(TmdLogSettings, LoggerClampsItsLevel) {
    // Levels below 0 become 0 and those above 9 become 9.
    const int cases[][2] = {{-5, 0}, {0, 0}, {4, 4}, {9, 9}, {12, 9}};
    for (const auto& c : cases) {
        MyLogger log;
        log.setLevel(c[0]);
        EXPECT_EQ(log.level(), c[1]) << c[0];
    }
}

TEST(TmdLogSettings, PathFromFolderOrDefault) {
    char path[TMD_PATH_BUFFER];
    // Filling the buffer first means that a missing terminator would leave x characters behind the
    // path and fail the comparison.
    memset(path, 'x', sizeof(path));
    TmdBuildLogPath("D:\\Logs", path, sizeof(path));
    EXPECT_STREQ(path, "D:\\Logs\\KlnPXIModel_TMD.log");
    TmdBuildLogPath("", path, sizeof(path));
    EXPECT_STREQ(path, "C:\\Temp\\KlnPXIModel_TMD.log");
    TmdBuildLogPath(nullptr, path, sizeof(path));
    EXPECT_STREQ(path, "C:\\Temp\\KlnPXIModel_TMD.log");
}

TEST(TmdLogSettings, LongFolderIsCutInsideTheBuffer) {
    // The guard bytes on both sides show a write outside the path buffer, which the string
    // comparison alone could miss.
    struct {
        char canary_before[8];
        char path[TMD_PATH_BUFFER];
        char canary_after[8];
    } buf;
    memset(&buf, 0x5c, sizeof(buf));
    std::string folder = "C:\\" + std::string(500, 'f');
    TmdBuildLogPath(folder.c_str(), buf.path, sizeof(buf.path));
    // The text fills all but the last byte, which is left for the terminator.
    EXPECT_EQ(strlen(buf.path), size_t(TMD_PATH_BUFFER - 1));
    EXPECT_EQ(std::string(buf.path), folder.substr(0, TMD_PATH_BUFFER - 1));
    for (char c : buf.canary_before) EXPECT_EQ(c, 0x5c);
    for (char c : buf.canary_after) EXPECT_EQ(c, 0x5c);
}

}  // namespace
