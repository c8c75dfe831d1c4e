// QORPXIeTMDu.dll's process attach and detach, each in a process of its own on a fresh root: the
// log settings from the registry, the log file and path, the two standard-error lines, the
// Wow6432Node flag, and the table shared through the trigger state driver or kept private without it.
#include <sys/stat.h>

#include "registry_store.h"
#include "qortest/trigger_state_fixture.h"

namespace qortest {
namespace {

// Starts small programs that load the DLL or run its attach and detach code, and compares their
// output and log files with what the registry and the driver should lead to. Each plain test makes
// a new root, puts the DLL and the wanted folders in it, sets registry values and only then starts
// a process, because the settings are taken up at attach. The probe program prints the internal
// state, while the loader shows the behaviour of the real DLL. The last test runs on a root with
// the driver started and follows the table from one process to the next.
constexpr const char* kKelrin = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\KELRIN";
constexpr const char* kDll = "C:\\Windows\\System32\\QORPXIeTMDu.dll";
constexpr const char* kDefaultLog = "C:\\Temp\\KlnPXIModel_TMD.log";

std::string trace_line(const std::string& path) {
    return "TRACE: PXI Chassis Module DllMain() attempting to open logfile[" + path + "].\n";
}

// A root with the DLL in System32; C:\Temp only when asked for.
void prepare_root(const TempRoot& root, bool temp_folder) {
    // The assertions below leave only this function, so a failure is recorded but the calling test
    // goes on.
    std::string sys32 = root.path() + "/drive_c/Windows/System32/QORPXIeTMDu.dll";
    ASSERT_EQ(::symlink(TMD_DLL, sys32.c_str()), 0);
    if (temp_folder) {
        ASSERT_EQ(::mkdir((root.path() + "/drive_c/Temp").c_str(), 0755), 0);
    }
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string probe_line(const std::string& out, const std::string& head) {
    // Takes the text from the first match up to the end of that line, without the line break. An
    // absent head gives an empty string, which then fails the comparison instead of throwing.
    auto at = out.find(head);
    if (at == std::string::npos) return "";
    return out.substr(at, out.find('\n', at) - at);
}

TEST(TmdLifecycle, LevelTableRowsInProcessesOfTheirOwn) {
    struct Row {
        const char* what;
        bool key;
        bool value;
        DWORD v;
        int level;
        int append;
    };
    // The rows fit one rule: the last decimal digit is the level, with 0 read as 9, and a value of
    // 0 or of 10 and more means append. So 15 gives level 5 with append, and 5 gives level 5 with
    // truncation. A key without the value acts like 0, while no key at all means level 9 and
    // truncation.
    const Row rows[] = {
        {"no KELRIN key", false, false, 0, 9, 0},
        {"no value", true, false, 0, 9, 1},
        {"0", true, true, 0, 9, 1},
        {"10", true, true, 10, 9, 1},
        {"5", true, true, 5, 5, 0},
        {"15", true, true, 15, 5, 1},
        {"21", true, true, 21, 1, 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        TempRoot root;
        prepare_root(root, true);
        if (r.key) {
            // Writing an unrelated value creates the key, which separates the case of a missing
            // value from that of a missing key.
            ASSERT_EQ(qor::win::reg::set_string(kKelrin, "Other", "x"), DWORD(ERROR_SUCCESS));
        }
        if (r.value) {
            ASSERT_EQ(qor::win::reg::set_dword(kKelrin, "DebugLogLeve", r.v), DWORD(ERROR_SUCCESS));
        }
        auto res = run({TMD_PROBE});
        ASSERT_EQ(res.code, 0) << res.out;
        std::string want = "level=" + std::to_string(r.level) + " append=" + std::to_string(r.append) +
                           " stdout=0 wow=0 device=0 file=" + kDefaultLog;
        EXPECT_EQ(probe_line(res.out, "level="), want) << res.out;

        // The real DLL: the mode shows in what becomes of an existing log file.
        std::string log = root.path() + "/drive_c/Temp/KlnPXIModel_TMD.log";
        // Written after the probe has run, so that only the load below can change the file. In
        // append mode the text must come back exactly, which also shows that loading and unloading
        // add nothing to the log.
        write_file(log, "old\n");
        res = run({TMD_LOAD, kDll});
        ASSERT_EQ(res.code, 0) << res.out;
        EXPECT_EQ(read_file(log), r.append ? "old\n" : "");
    }
}

TEST(TmdLifecycle, LogPathFromDebugLogFolder) {
    TempRoot root;
    prepare_root(root, false);
    // C:\Temp does not exist in this root, so the log can only be opened if the folder from the
    // registry is used.
    ASSERT_EQ(::mkdir((root.path() + "/drive_c/Logs").c_str(), 0755), 0);
    ASSERT_EQ(qor::win::reg::set_string(kKelrin, "DebugLogFolder", "C:\\Logs"), DWORD(ERROR_SUCCESS));
    auto res = run({TMD_LOAD, kDll});
    ASSERT_EQ(res.code, 0) << res.out;
    // The whole output is compared, so an error line from a failed open would show up here.
    EXPECT_EQ(res.out, trace_line("C:\\Logs\\KlnPXIModel_TMD.log") + "loaded\n");
    struct stat st;
    EXPECT_EQ(::stat((root.path() + "/drive_c/Logs/KlnPXIModel_TMD.log").c_str(), &st), 0);
    res = run({TMD_PROBE});
    EXPECT_NE(res.out.find(" stdout=0 wow=0 device=0 file=C:\\Logs\\KlnPXIModel_TMD.log\n"), std::string::npos)
        << res.out;
}

TEST(TmdLifecycle, UnopenableLogFileWritesBothLinesAndStillLoads) {
    TempRoot root;
    prepare_root(root, false);  // no C:\Temp, no KELRIN key: truncate mode
    auto res = run({TMD_LOAD, kDll});
    EXPECT_EQ(res.code, 0);
    EXPECT_EQ(res.out, trace_line(kDefaultLog) + "ERROR: MyLogger::initLogFile(" + kDefaultLog + ", 0).\nloaded\n");

    // Setting the value also creates the key. 13 stands for level 3 with append, so the error line
    // now ends in 1 instead of 0, and the probe reports that logging has turned to standard
    // output.
    ASSERT_EQ(qor::win::reg::set_dword(kKelrin, "DebugLogLeve", 13), DWORD(ERROR_SUCCESS));
    res = run({TMD_PROBE});
    EXPECT_EQ(res.code, 0);
    EXPECT_NE(res.out.find("ERROR: MyLogger::initLogFile(" + std::string(kDefaultLog) + ", 1).\n"), std::string::npos)
        << res.out;
    EXPECT_NE(res.out.find("level=3 append=1 stdout=1 "), std::string::npos) << res.out;
}

TEST(TmdLifecycle, TooLongFolderIsCut) {
    TempRoot root;
    prepare_root(root, true);
    // The folder has 603 characters, so the cut comes before the log file name is reached. What is
    // left after "C:\" is one name of 356 characters, more than the 255 that common Linux file
    // systems allow.
    std::string folder = "C:\\" + std::string(600, 'f');
    ASSERT_EQ(qor::win::reg::set_string(kKelrin, "DebugLogFolder", folder), DWORD(ERROR_SUCCESS));
    auto res = run({TMD_LOAD, kDll});
    EXPECT_EQ(res.code, 0) << res.out;
    // The path is the first 359 characters; no file by that name can be made. The KELRIN key
    // without "DebugLogLeve" means append mode.
    std::string cut = folder.substr(0, 359);
    EXPECT_NE(res.out.find(trace_line(cut)), std::string::npos) << res.out;
    EXPECT_NE(res.out.find("ERROR: MyLogger::initLogFile(" + cut + ", 1).\n"), std::string::npos) << res.out;
    EXPECT_NE(res.out.find("loaded\n"), std::string::npos);
}

TEST(TmdLifecycle, SecondLoadInAProcessDoesNotAttachAgain) {
    TempRoot root;
    prepare_root(root, true);
    auto res = run({TMD_LOAD, kDll});  // loads twice
    ASSERT_EQ(res.code, 0) << res.out;
    // A single trace line for two loads: the second LoadLibraryA only raises the module's
    // reference count and does not run the attach code again.
    EXPECT_EQ(res.out, trace_line(kDefaultLog) + "loaded\n");
}

TEST(TmdLifecycle, Wow6432NodeFlagFollowsThePxisaKey) {
    TempRoot root;
    prepare_root(root, true);
    auto res = run({TMD_PROBE});
    EXPECT_NE(res.out.find(" wow=0 "), std::string::npos) << res.out;
    // Only the presence of the key matters to this test, so the value is arbitrary. A new probe
    // has to be started because the flag is set during attach.
    ASSERT_EQ(qor::win::reg::set_string("HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\PXISA", "Probe", "1"),
              DWORD(ERROR_SUCCESS));
    res = run({TMD_PROBE});
    EXPECT_NE(res.out.find(" wow=1 "), std::string::npos) << res.out;
}

TEST(TmdLifecycle, WithoutTheDriverTheTableIsPrivate) {
    TempRoot root;
    prepare_root(root, true);
    // Fills record 2 with bytes of 7, tries to store it and then to read the table back. Both
    // calls report 0 without a driver, yet the 7 stays in the process's own copy and the write
    // index stays at 2.
    auto res = run({TMD_PROBE, "store", "2", "7", "read"});
    ASSERT_EQ(res.code, 0) << res.out;
    EXPECT_NE(res.out.find(" device=0 "), std::string::npos) << res.out;
    EXPECT_NE(res.out.find("attach total=1 size=0 index=0 records=0,0,0,0,0,0,0,0,0,0\n"), std::string::npos);
    EXPECT_NE(res.out.find("store=0\nread=0\n"), std::string::npos) << res.out;
    // The failed read left this process's own copy as it was.
    EXPECT_NE(res.out.find("table total=1 size=0 index=2 records=0,0,7,0,0,0,0,0,0,0\n"), std::string::npos);
    // Attach had counted this process as 1, and detach takes it off again. With no driver, no read
    // replaces the count in between.
    EXPECT_NE(res.out.find("detach total=0 device=0\n"), std::string::npos);
    // Another process starts from an empty table.
    res = run({TMD_PROBE, "read"});
    EXPECT_NE(res.out.find("table total=1 size=0 index=0 records=0,0,0,0,0,0,0,0,0,0\n"), std::string::npos) << res.out;
    EXPECT_EQ(run({TMD_LOAD, kDll}).code, 0);
}

class TmdWithDriver : public TriggerStateBooted {};

TEST_F(TmdWithDriver, TheTableIsSharedAndItsHeaderIsThisProcesssOwn) {
    prepare_root(root_, true);
    auto a = run({TMD_PROBE, "store", "2", "7"});
    ASSERT_EQ(a.code, 0) << a.out;
    EXPECT_NE(a.out.find(" device=1 "), std::string::npos) << a.out;
    EXPECT_NE(a.out.find("attach total=1 size=0 index=0 records=0,0,0,0,0,0,0,0,0,0\n"), std::string::npos);
    EXPECT_NE(a.out.find("store=1\n"), std::string::npos);
    // The detach read brought back zero header words: the count is this process's alone.
    EXPECT_NE(a.out.find("detach total=-1 device=0\n"), std::string::npos) << a.out;

    auto b = run({TMD_PROBE, "read"});
    ASSERT_EQ(b.code, 0) << b.out;
    // The 7 stored by the first process is there at attach, while the write index is 0 and the
    // total counts this process alone. The explicit read below replaces that total with the
    // driver's 0 and leaves the records as they are.
    EXPECT_NE(b.out.find("attach total=1 size=0 index=0 records=0,0,7,0,0,0,0,0,0,0\n"), std::string::npos) << b.out;
    EXPECT_NE(b.out.find("read=1\ntable total=0 size=0 index=0 records=0,0,7,0,0,0,0,0,0,0\n"), std::string::npos);
    auto load = run({TMD_LOAD, kDll});
    EXPECT_EQ(load.code, 0) << load.out;
}

}  // namespace
}  // namespace qortest
