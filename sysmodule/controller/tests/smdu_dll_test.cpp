// QORPXIeSMDu.dll in processes of their own on fresh roots without the SMBus host driver: what
// every export answers then, and the log configuration with the lines it writes.
#include <sys/stat.h>

#include <regex>

#include "qortest/qorsys_fixture.h"

namespace qortest {
namespace {

// Loads the DLL in a separate client process and compares what that process prints, and the log
// file it leaves, with exact expected text. Each root is set up first (DLL link, folders, registry
// values), because the log is opened when the DLL loads and later settings would miss it. One test
// sends many calls through a single process, while the others start a new process for each
// configuration. The registry key and the default log path are shared by the tests that vary the
// logging.
constexpr const char* kKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Kelrin\\KQE-8426";
constexpr const char* kDll = "C:\\Windows\\System32\\QORPXIeSMDu.dll";
constexpr const char* kVendor = "QOR Instruments Corporation";
// Start of the line printed when a log file is tried; the tests append the log path and "].\n".
// Output without it means that logging was off.
constexpr const char* kTrace = "TRACE: PXI SM DllMain() attempting to open logfile[";

// The link's place under drive_c must match kDll, the path the client loads. Without temp_folder
// there is no C:\Temp, so the default log has nowhere to go.
void prepare(const TempRoot& root, bool temp_folder) {
    ASSERT_EQ(::symlink(SMDU_DLL, (root.path() + "/drive_c/Windows/System32/QORPXIeSMDu.dll").c_str()), 0);
    if (temp_folder) {
        ASSERT_EQ(::mkdir((root.path() + "/drive_c/Temp").c_str(), 0755), 0);
    }
}

std::string default_log(const TempRoot& root) { return root.path() + "/drive_c/Temp/QORPXIModel_SM.log"; }

// Takes the arguments by value because the client program and the DLL path are put in front of
// them.
RunResult client(std::vector<std::string> args) {
    args.insert(args.begin(), {SMDU_CLIENT, kDll});
    return run(args);
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

TEST(SmduWithoutDriver, EveryExportAfterItsChecks) {
    TempRoot root;
    prepare(root, true);
    // Names are checked before the driver is needed: a wrong vendor, model or letter case gives
    // -2, and only accepted names get as far as -4. The count rows all answer status 0 and count
    // 0, so their reasons can be told apart only in the log.
    struct Row {
        std::vector<std::string> call;
        std::string out;
    } rows[] = {
        {{"count", kVendor, "KQE-8426"}, "count st=0 count=0"},
        {{"count", kVendor, "KQE-8426_1"}, "count st=0 count=0"},
        {{"count", "QOR Instruments Corporation ", "KQE-8426"}, "count st=0 count=0"},
        {{"count", kVendor, "kqe-8426"}, "count st=0 count=0"},
        {{"name", kVendor, "KQE-8426", "1"}, "name st=-4 name=[] address=[]"},
        {{"name", "Other", "KQE-8426", "1"}, "name st=-2 name=[] address=[]"},
        {{"name", kVendor, "KQE-8427", "1"}, "name st=-2 name=[] address=[]"},
        {{"info", "KQE-8426_1", "QORSMBUS::0::31::3::0", "100"}, "info st=-4 value=-99"},
        {{"info", "kqe-8426_1", "QORSMBUS::0::31::3::0", "100"}, "info st=-2 value=-99"},
        {{"eeprom", "KQE-8426_1", "x"}, "eeprom st=-4 bytes=77777777 sum=7777"},
        {{"eeprom", "LQV05", "x"}, "eeprom st=-2 bytes=77777777 sum=7777"},
        {{"op", "KQE-8426_1", "", "6", "0xB0", "0x1C", "0", "0", "0"}, "op st=-4 count=-99 data=77 77"},
        {{"op", "LQV05", "", "6", "0xB0", "0x1C", "0", "0", "0"}, "op st=-2 count=-99 data=77 77"},
    };
    // One process, so that the log (overwritten at each load) holds every call.
    std::vector<std::string> args;
    std::string want;
    // Joins the calls into one argument list and the answers into one text in the same order, one
    // line per call.
    for (const auto& r : rows) {
        args.insert(args.end(), r.call.begin(), r.call.end());
        want += r.out + "\n";
    }
    const RunResult res = client(args);
    EXPECT_EQ(res.code, 0);
    // An exact match, so the trace line appears once, before the first answer, and no log line
    // reaches standard output.
    EXPECT_EQ(res.out, std::string(kTrace) + "C:\\Temp\\QORPXIModel_SM.log].\n" + want);
    const std::string log = read_file(default_log(root));
    EXPECT_NE(log.find("]: open kernel service failed\n"), std::string::npos) << log;
    EXPECT_NE(log.find("]: RETURN[0]:  _GetCount[count=0] because this is not an KQE8426 SM.\n"), std::string::npos);
    // The blank before the bracket comes from the third row: a vendor with one trailing space is
    // refused.
    EXPECT_NE(log.find("]: RETURN[0]: _GetCount[count=0]: vendor[QOR Instruments Corporation ] not supported.\n"),
              std::string::npos);
    EXPECT_NE(log.find("]: RETURN[0]:  _GetCount[count=0]: model[kqe-8426] not supported.\n"), std::string::npos);
    EXPECT_NE(log.find("]: RETURN[-4]: _GetName() Open Kernel Service Failed\n"), std::string::npos);
    EXPECT_NE(log.find("]: RETURN[-2]: _SMBusOperation() Unsupported model_<idx> [LQV05].\n"), std::string::npos);
    // Every line carries the process, the unit and the line of its statement.
    const std::regex line(R"(Pid\[[0-9]+\]-\[(KlnPXIeSMDu|klnsmufun):[0-9]+\]: .*)");
    size_t lines = 0;
    // The log must end in a newline. The assertion also keeps the loop finite, as npos + 1 wraps
    // to 0 and would start over.
    for (size_t at = 0; at < log.size();) {
        const size_t end = log.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        EXPECT_TRUE(std::regex_match(log.substr(at, end - at), line)) << log.substr(at, end - at);
        at = end + 1;
        ++lines;
    }
    // An empty log would pass the loop without a single check.
    EXPECT_GT(lines, 10u);
}

TEST(SmduLogConfiguration, LevelModeAndFile) {
    // Values 11 to 19 append at the value less ten, so 15 gives level 5; 5 and 7 overwrite at
    // their own level. A missing key logs at 9, but a key without the value logs nothing. Where
    // logs is false, level and append are not looked at.
    struct Row {
        const char* what;
        bool key;
        bool value;
        DWORD v;
        bool logs;
        int level;
        bool append;
    } rows[] = {
        {"key absent", false, false, 0, true, 9, false},
        {"15", true, true, 15, true, 5, true},
        {"5", true, true, 5, true, 5, false},
        {"7", true, true, 7, true, 7, false},
        {"10", true, true, 10, false, 0, false},
        {"20", true, true, 20, false, 0, false},
        {"0", true, true, 0, false, 0, false},
        {"value absent", true, false, 0, false, 0, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // A root per row, so that no key or log carries over from the row before.
        TempRoot root;
        prepare(root, true);
        if (r.key) {
            // Creates the key through an unrelated value, which is what sets "value absent" apart
            // from "key absent".
            ASSERT_EQ(qor::win::reg::set_string(kKey, "Other", "x"), DWORD(ERROR_SUCCESS));
        }
        if (r.value) {
            ASSERT_EQ(qor::win::reg::set_dword(kKey, "DebugLogLevel", r.v), DWORD(ERROR_SUCCESS));
        }
        // The temporary stream closes at the end of this statement, so the old line is on disk
        // before the client starts.
        std::ofstream(default_log(root)) << "old\n";
        const RunResult res = client({"count", kVendor, "KQE-8426"});
        ASSERT_EQ(res.code, 0) << res.out;
        const std::string log = read_file(default_log(root));
        if (!r.logs) {
            EXPECT_EQ(res.out, "count st=0 count=0\n");
            EXPECT_EQ(log, "old\n");
            continue;
        }
        EXPECT_EQ(res.out.find(std::string(kTrace) + "C:\\Temp\\QORPXIModel_SM.log].\n"), 0u) << res.out;
        // The old line is still at the start exactly when the mode is append.
        EXPECT_EQ(log.rfind("old\n", 0) == 0, r.append) << log;
        const std::string mode = std::string("Mode[") + (r.append ? "APPEND" : "OVERWRITE") + "]";
        EXPECT_NE(log.find("]: ** KQE8426 SM Logging to file[C:\\Temp\\QORPXIModel_SM.log] LogLevel[" +
                           std::to_string(r.level) + "] " + mode + " and to stdout[NOT].\n"),
                  std::string::npos)
            << log;
        // Level 5 lines at 5 and more, level 7 lines at 7 and more.
        EXPECT_EQ(log.find("** KQE8426 SM DllMain(PROCESS_ATTACH) Executed [") != std::string::npos, r.level >= 5);
        // Written at unload; run() waits for the client to exit, so the line is already there when
        // the log is read.
        EXPECT_EQ(log.find("!! KQE8426 SM DllMain(PROCESS_DETACH) Executed [") != std::string::npos, r.level >= 5);
        EXPECT_EQ(log.find("PXISA_SystemModuleGetChassisCount(QOR Instruments Corporation, KQE-8426)...") !=
                      std::string::npos,
                  r.level >= 7);
    }
}

TEST(SmduLogConfiguration, FolderValueAndUncreatableFile) {
    TempRoot root;
    prepare(root, false);
    ASSERT_EQ(::mkdir((root.path() + "/drive_c/Logs").c_str(), 0755), 0);
    ASSERT_EQ(qor::win::reg::set_string(kKey, "DebugLogFolder", "C:\\Logs"), DWORD(ERROR_SUCCESS));
    // Needed beside the folder: a key without a level would turn logging off.
    ASSERT_EQ(qor::win::reg::set_dword(kKey, "DebugLogLevel", 9), DWORD(ERROR_SUCCESS));
    RunResult res = client({"count", kVendor, "KQE-8426"});
    EXPECT_EQ(res.out, std::string(kTrace) + "C:\\Logs\\QORPXIModel_SM.log].\ncount st=0 count=0\n");
    EXPECT_NE(read_file(root.path() + "/drive_c/Logs/QORPXIModel_SM.log").find("LogLevel[9] Mode[OVERWRITE]"),
              std::string::npos);

    // No such folder: the error line, then the log on standard output.
    ASSERT_EQ(qor::win::reg::set_string(kKey, "DebugLogFolder", "C:\\Missing"), DWORD(ERROR_SUCCESS));
    // 13 asks for level 3 with append, hence LogLevel[3] in the fallback line below.
    ASSERT_EQ(qor::win::reg::set_dword(kKey, "DebugLogLevel", 13), DWORD(ERROR_SUCCESS));
    res = client({"count", kVendor, "KQE-8426"});
    EXPECT_EQ(res.code, 0);
    // Only the start is compared, since the log lines now share standard output with the client's
    // answer.
    EXPECT_EQ(res.out.find(std::string(kTrace) + "C:\\Missing\\QORPXIModel_SM.log].\n"
                                                 "ERROR: MyLogger::initLogFile(C:\\Missing\\QORPXIModel_SM.log, 1).\n"),
              0u)
        << res.out;
    EXPECT_NE(res.out.find("]: ** ERROR: Failed to initialize log file[C:\\Missing\\QORPXIModel_SM.log], using "
                           "stdout LogLevel[3] instead.\n"),
              std::string::npos)
        << res.out;
    EXPECT_NE(res.out.find("]: open kernel service failed\n"), std::string::npos) << res.out;
    EXPECT_NE(res.out.find("count st=0 count=0\n"), std::string::npos);
    // The default folder is not used as a fallback either.
    EXPECT_FALSE(exists(root.path() + "/drive_c/Temp/QORPXIModel_SM.log"));
}

}  // namespace
}  // namespace qortest
