// The shared log object with the two kinds of profile (always on, and off at level 0), on fresh
// roots: the level rule, the path, the two standard-error lines, the file or standard output, and
// the line format.
#include "qorpxi/MyLogger.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "qortest/temp_root.h"

namespace {

using qortest::TempRoot;

// Checks the logger first through MyLogSettingsFor and MyLoggerBuildPath alone, then end to end
// through MyLogger objects. The end-to-end tests build a TempRoot, lay out folders, old files and
// registry values in it, call configure with this profile, log a few lines and compare the file
// and the captured streams. The registry helpers and configure meet in this profile: the helpers
// write under its key64, so their value names "Level" and "Folder" must match the ones given here.
// Values have to be written before configure is called.
const MyLoggerProfile kOffAtZero = {
    "SOFTWARE\\Wow6432Node\\Test\\Logger",
    "SOFTWARE\\Test\\Logger",
    "Level",
    "Folder",
    "test.log",
    "TRACE: test[%s].\n",
    false,
};
// Differs from kOffAtZero in the one flag, so any difference between the two results in a table
// row comes from alwaysOn.
MyLoggerProfile always_on() {
    MyLoggerProfile p = kOffAtZero;
    p.alwaysOn = true;
    return p;
}

// A failed ASSERT leaves only this helper: the calling test records the failure and still runs on.
void set_level(DWORD v) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kOffAtZero.key64, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, "Level", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof(v)), ERROR_SUCCESS);
    RegCloseKey(key);
}

void set_folder(const std::string& folder) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kOffAtZero.key64, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The size counts the terminating null, which a REG_SZ value is expected to carry.
    ASSERT_EQ(RegSetValueExA(key, "Folder", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                             DWORD(folder.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

TEST(MyLogger, LevelRuleForBothProfiles) {
    // The tens of the value choose append and the units give the level: 15 is level 5 appending,
    // 29 is level 9 appending, 9 is level 9 afresh. Units of 0 (0, 10, 20) mean off, or 9 with
    // append when always on. An absent key gives 9 afresh whatever the other columns hold, and a
    // failed read counts as 0, so the 5 in its row is ignored.
    struct Row {
        bool key;
        bool read;
        DWORD value;
        int level;  // off-at-zero profile
        bool append;
        int always_level;  // always-on profile
        bool always_append;
    } rows[] = {
        {false, false, 0, 9, false, 9, false}, {false, true, 15, 9, false, 9, false},
        {true, false, 5, 0, false, 9, true},   {true, true, 0, 0, false, 9, true},
        {true, true, 10, 0, false, 9, true},   {true, true, 20, 0, false, 9, true},
        {true, true, 1, 1, false, 1, false},   {true, true, 9, 9, false, 9, false},
        {true, true, 15, 5, true, 5, true},    {true, true, 29, 9, true, 9, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.key << "/" << r.read << "/" << r.value);
        MyLogSettings s = MyLogSettingsFor(kOffAtZero, r.key, r.read, r.value);
        EXPECT_EQ(s.level, r.level);
        EXPECT_EQ(s.append, r.append);
        s = MyLogSettingsFor(always_on(), r.key, r.read, r.value);
        EXPECT_EQ(s.level, r.always_level);
        EXPECT_EQ(s.append, r.always_append);
    }
}

TEST(MyLogger, PathIsCutInsideItsBuffer) {
    struct {
        char path[MYLOGGER_PATH_BUFFER];
        // Sits directly behind path, so a write past the end of path changes these bytes.
        char canary[8];
    } buf;
    memset(&buf, 0x5c, sizeof(buf));
    MyLoggerBuildPath(nullptr, "a.log", buf.path, sizeof(buf.path));
    EXPECT_STREQ(buf.path, "C:\\Temp\\a.log");
    MyLoggerBuildPath("D:\\x", "a.log", buf.path, sizeof(buf.path));
    EXPECT_STREQ(buf.path, "D:\\x\\a.log");
    const std::string folder(500, 'f');
    MyLoggerBuildPath(folder.c_str(), "a.log", buf.path, sizeof(buf.path));
    // One byte is kept for the terminator; without it the string would run on into the canary and
    // the comparison would fail.
    EXPECT_EQ(std::string(buf.path), folder.substr(0, MYLOGGER_PATH_BUFFER - 1));
    for (char c : buf.canary) EXPECT_EQ(c, 0x5c);
}

TEST(MyLogger, KeyAbsentLogsAtNineAfreshIntoTheDefaultFile) {
    TempRoot root{TempRoot::Folders::bare};
    std::filesystem::create_directories(root.host("drive_c/Temp"));
    root.write("drive_c/Temp/test.log", "old\n");
    MyLogger log;
    log.setPrefix(true);
    testing::internal::CaptureStderr();
    const MyLogSettings s = log.configure(kOffAtZero);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "TRACE: test[C:\\Temp\\test.log].\n");
    EXPECT_EQ(s.level, 9);
    EXPECT_FALSE(s.append);
    EXPECT_TRUE(log.isOpen());
    EXPECT_FALSE(log.useStdout());
    EXPECT_STREQ(log.fileName(), "C:\\Temp\\test.log");
    log.log(9, "unit", 42, "hello %d", 7);
    // Level 10 is above the configured 9, so this line must be missing from the file.
    log.log(10, "unit", 43, "too detailed");
    log.setPrefix(false);
    log.log(1, "unit", 44, "bare");
    // The old content is gone because append is false, and "bare" has no prefix because
    // setPrefix(false) applies to the lines after it.
    const std::string want = "Pid[" + std::to_string(GetCurrentProcessId()) + "]-[unit:42]: hello 7\nbare\n";
    EXPECT_EQ(root.read("drive_c/Temp/test.log"), want);
}

TEST(MyLogger, AppendModeAndFolderValue) {
    TempRoot root{TempRoot::Folders::bare};
    std::filesystem::create_directories(root.host("drive_c/Logs"));
    root.write("drive_c/Logs/test.log", "old\n");
    set_level(15);
    set_folder("C:\\Logs");
    MyLogger log;
    testing::internal::CaptureStderr();
    const MyLogSettings s = log.configure(kOffAtZero);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "TRACE: test[C:\\Logs\\test.log].\n");
    EXPECT_EQ(s.level, 5);
    EXPECT_TRUE(s.append);
    // With level 5 a line at 5 is written and one at 6 is dropped; "old" stays because 15 also
    // selects append.
    log.log(5, "u", 1, "five");
    log.log(6, "u", 2, "six");
    EXPECT_EQ(root.read("drive_c/Logs/test.log"), "old\nfive\n");
}

TEST(MyLogger, LevelZeroValuesGiveNoLogAtAll) {
    for (DWORD v : {DWORD(10), DWORD(20), DWORD(0)}) {
        TempRoot root{TempRoot::Folders::bare};
        // The folder exists, so a missing log file can only mean that none was opened, not that
        // creating it failed.
        std::filesystem::create_directories(root.host("drive_c/Temp"));
        set_level(v);
        MyLogger log;
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        EXPECT_EQ(log.configure(kOffAtZero).level, 0) << v;
        // Level 0 must be silent even for a line at level 0, which a plain "line level <= log
        // level" test would let through.
        log.log(0, "u", 1, "never");
        log.log(1, "u", 1, "never");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << v;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << v;
        EXPECT_FALSE(std::filesystem::exists(root.host("drive_c/Temp/test.log"))) << v;
    }
}

TEST(MyLogger, FileThatCannotBeCreatedSendsTheLogToStandardOutput) {
    TempRoot root{TempRoot::Folders::bare};  // no C:\Temp
    MyLogger log;
    log.setPrefix(true);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    log.configure(kOffAtZero);
    log.log(3, "unit", 7, "to stdout");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "TRACE: test[C:\\Temp\\test.log].\nERROR: MyLogger::initLogFile(C:\\Temp\\test.log, 0).\n");
    EXPECT_TRUE(log.useStdout());
    EXPECT_FALSE(log.isOpen());
    EXPECT_EQ(out, "Pid[" + std::to_string(GetCurrentProcessId()) + "]-[unit:7]: to stdout\n");
}

TEST(MyLogger, LongLineIsCutNotOverrun) {
    TempRoot root{TempRoot::Folders::bare};
    std::filesystem::create_directories(root.host("drive_c/Temp"));
    MyLogger log;
    testing::internal::CaptureStderr();
    log.configure(kOffAtZero);
    // Ends the capture and drops the trace line; googletest allows one stderr capture at a time.
    testing::internal::GetCapturedStderr();
    const std::string big(5000, 'z');
    log.log(1, "u", 1, "%s", big.c_str());
    const std::string text = root.read("drive_c/Temp/test.log");
    ASSERT_FALSE(text.empty());
    // The cut must still leave room for the newline, or the next line would join this one.
    EXPECT_EQ(text.back(), '\n');
    EXPECT_LT(text.size(), 1100u);
}

}  // namespace
