// QORPXIeSMDu.dll over the real SMBus host driver on a booted KQV20 root: every export's flow and
// log lines, the EEPROM checksum, a bus fault's mapping, and the two mutexes across processes.
#include <fcntl.h>

#include "qorbase/fd.h"
#include "qortest/shipped_root.h"

namespace qortest {
namespace {

constexpr const char* kDll = "C:\\Windows\\System32\\QORPXIeSMDu.dll";
constexpr const char* kName = "KQE-8426_1";
constexpr const char* kAddress = "QORSMBUS::0::31::3::0";
constexpr const char* kLogKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Kelrin\\KQE-8426";

// A client process left running (it holds the chassis mutex) until the test lets it go.
class Background {
public:
    // O_CLOEXEC keeps the pipe's own descriptors out of the child; the copy that adddup2 puts on
    // descriptor 1 has the flag cleared. If no pipe can be made, pid_ stays -1 and nothing is
    // started.
    explicit Background(std::vector<std::string> argv) {
        auto pipe = qor::base::make_pipe(O_CLOEXEC);
        if (!pipe.read) return;
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, pipe.write.get(), 1);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        ::posix_spawn_file_actions_destroy(&actions);
        out_ = std::move(pipe.read);
    }
    // Ends a child that wait() has not reaped, so a test that stops at a failed assertion leaves
    // neither a running holder of the mutex nor a zombie.
    ~Background() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Reads its output up to and including `line`.
    bool said(const std::string& line) {
        // One byte per read, so that nothing after the line is taken from the pipe and a later
        // call still finds its text. Blocks until the line is complete; end of output or a read
        // error gives false.
        std::string got;
        char c;
        while (got.find(line) == std::string::npos && ::read(out_.get(), &c, 1) == 1) got += c;
        return got.find(line) != std::string::npos;
    }
    // Blocks until the child ends and gives its exit code, or -1 if a signal ended it. Clearing
    // pid_ stops the destructor from signalling a number the system may have given to another
    // process.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    qor::base::UniqueFd out_;
};

class SmduOnTheController : public ShippedRoot {
protected:
    // A fatal failure inside boot() only returns from boot(), so it has to be tested here before
    // the registry is touched. 19 sets the level to 19 % 10 = 9, and being above 9 it also selects
    // append mode.
    void SetUp() override {
        boot("kqv20", false);
        if (HasFatalFailure()) return;
        // Level 9, appending, so that the log of every process of the test stays.
        ASSERT_EQ(qor::win::reg::set_dword(kLogKey, "DebugLogLevel", 19), DWORD(ERROR_SUCCESS));
    }
    RunResult client(std::vector<std::string> args) {
        args.insert(args.begin(), {SMDU_CLIENT, kDll});
        return run(args);
    }
    std::string log() { return read_file(root_.path() + "/drive_c/Temp/QORPXIModel_SM.log"); }
    // Drops everything up to the first newline. With no newline, npos + 1 wraps to 0 and the whole
    // output is returned.
    static std::string answers(const RunResult& r) {
        // The trace line of the log set-up comes first.
        return r.out.substr(r.out.find('\n') + 1);
    }
};

TEST_F(SmduOnTheController, EveryExportOnTheChassisSmbus) {
    // The commands run in order and later ones rely on earlier ones: the write of 10 EF to 0x1E is
    // what the next two reads return, and the last write leaves 00 FF there for the register
    // check. Protocol 5 writes, 6 reads.
    const RunResult r = client({
        "count",
        kVendor,
        "KQE-8426",  //
        "count",
        kVendor,
        "KQE-8426_1",  //
        "name",
        kVendor,
        "KQE-8426",
        "1",  //
        "name",
        kVendor,
        "KQE-8426",
        "2",  //
        "info",
        kName,
        kAddress,
        "0",  //
        "info",
        kName,
        kAddress,
        "1",  //
        "info",
        kName,
        kAddress,
        "5",  //
        "info",
        kName,
        "no such module",
        "2",  //
        "info",
        kName,
        kAddress,
        "6",  //
        "op",
        kName,
        kAddress,
        "6",
        "0x58",
        "0x1C",
        "0",
        "0",
        "0",  //
        "op",
        kName,
        kAddress,
        "5",
        "0x58",
        "0x1E",
        "2",
        "0x10",
        "0xEF",  //
        "op",
        kName,
        "qorsmbus::0::31::3::0",
        "6",
        "0x58",
        "0x1E",
        "0",
        "0",
        "0",  //
        "read-word-nocount",
        kName,
        kAddress,
        "0x58",
        "0x1E",  //
        "op",
        kName,
        kAddress,
        "5",
        "0x58",
        "0x1E",
        "1",
        "0",
        "0",  //
        "op",
        kName,
        kAddress,
        "10",
        "0x58",
        "0x1C",
        "0",
        "0",
        "0",  //
        "op",
        "KQE-8426_7",
        kAddress,
        "5",
        "0x58",
        "0x1E",
        "2",
        "0x00",
        "0xFF",  //
    });
    ASSERT_EQ(r.code, 0) << r.out;
    // -99 and 77 77 stand where a call gave back no count or no data, as in the write with count 1
    // (-1) and the unmapped protocol 10 (-2). An unknown module name still gets st=0 for field 2.
    EXPECT_EQ(answers(r),
              "count st=0 count=1\n"
              "count st=0 count=1\n"
              "name st=0 name=[KQE-8426_1] address=[QORSMBUS::0::31::3::0]\n"
              "name st=-2 name=[KQE-8426_2] address=[]\n"
              "info st=0 value=8\n"
              "info st=0 value=8\n"
              "info st=0 value=4\n"
              "info st=0 value=4\n"
              "info st=-2 value=-1\n"
              "op st=0 count=2 data=00 ff\n"
              "op st=0 count=2 data=77 77\n"  // a write's count comes back as sent
              "op st=0 count=2 data=10 ef\n"
              "op st=0 data=10 ef\n"
              "op st=-1 count=-99 data=77 77\n"
              "op st=-2 count=-99 data=77 77\n"
              "op st=0 count=2 data=77 77\n");
    std::string out;
    // Reads the register outside the client. The low byte goes first on the bus, so the last
    // write's 00 FF reads as 0xff00; the earlier 10 EF would have shown as 0xef10.
    ASSERT_EQ(machine_tool({"bridges"}, &out), 0);
    EXPECT_NE(out.find("register 0x1E = 0xff00"), std::string::npos) << out;

    const std::string text = log();
    // Each fragment starts at "]:", since the process number and source line before it vary, and
    // ends in the newline, which pins the end of the message. They are looked up independently, so
    // their order is not tested.
    for (const char* line : {
             "]: modelname: KQE-8426 EMBEDDED CONTROLLER KQE-8426 EMBEDDED CONTROLLER\n",
             "]: modelname: KQE-8426 Embedded Controller\n",
             "]:  _GetCount(): Using SMBus kernel Rev[0.9.7]\n",
             "]: RETURN[0]: _GetCount[count=1].\n",
             "]: RETURN[0]: _GetName(idx[1]) name[KQE-8426_1] addressInfo[QORSMBUS::0::31::3::0].\n",
             "]:  ERROR: invalid System Module index [2]\n",
             "]: RETURN[-2]: _GetName(idx[2]) name[KQE-8426_2] addressInfo[].\n",
             "]:   MaxLink1WidthIn2LinkMode = [8].\n",
             "]:     WARNING: _FindSMuIndex() could find no match for name[no such module], returning (-1).\n",
             "]:   ERROR: default case[6].\n",
             "]: RETURN[-2]: _GetInformation(field[6]) value[-1].\n",
             "]:    rdBufCount: -99\n",
             "]: RETURN[0]: _SMBusOperation().\n",
             "]:  ERROR: Klr_SMBusOperation() returned SMStatus [-2].\n",
             "]: RETURN[-1]: _SMBusOperation().\n",
             "]:  ERROR: MapSmbusPxiSpecToInternalProtocol() couldn't map protocol [10].\n",
             "]: RETURN[-2]: _SMBusOperation() MapSmbusPxiSpecToInternalProtocol(10) returned internal status [-2].\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

TEST_F(SmduOnTheController, LinkFieldsFollowTheControllersSwitch) {
    const RunResult r = client({"info",   kName, kAddress, "100", "info",   kName, kAddress, "101", "info",   kName,
                                kAddress, "105", "info",   kName, kAddress, "104", "info",   kName, kAddress, "108"});
    ASSERT_EQ(r.code, 0) << r.out;
    // Every link field answers with success; the values are the machine's bus numbers.
    const std::string out = answers(r);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 5) << out;
    EXPECT_EQ(out.find("st=-"), std::string::npos) << out;
    EXPECT_NE(log().find("]:   NumberOfValidLinks = ["), std::string::npos);
}

TEST_F(SmduOnTheController, EepromChecksumIsChecked) {
    RunResult r = client({"eeprom", kName, kAddress});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(answers(r).rfind("eeprom st=0 ", 0), 0u) << r.out;
    // One byte changed behind the checksum: the listing refresh drops the driver's cached image.
    ASSERT_EQ(machine_tool({"set", "eeprom", "0x10", "0x5a"}), 0);
    // count has to precede eeprom: it is the listing that drops the cached image, and without it
    // the unchanged copy could still pass the checksum.
    r = client({"count", kVendor, "KQE-8426", "eeprom", kName, kAddress});
    EXPECT_NE(r.out.find("eeprom st=-3 "), std::string::npos) << r.out;
    EXPECT_NE(log().find("]:   ERROR: Klr_ReadEprom() assessed invalid PXI EPPROM checksum.\n"), std::string::npos);
}

TEST_F(SmduOnTheController, BusFaultIsLoggedWithItsMappedStatus) {
    // The tool takes the 7-bit device address and the client the 8-bit form: 0x58 >> 1 = 0x2c, so
    // the fault hits the device that the op below addresses.
    ASSERT_EQ(machine_tool({"fault", "inject", "no_ack", "--address", "0x2c"}), 0);
    const RunResult r = client({"op", kName, kAddress, "6", "0x58", "0x1C", "0", "0", "0"});
    EXPECT_EQ(answers(r), "op st=-1 count=-99 data=77 77\n");
    // The failure changes value at each layer: Windows error 1117 (ERROR_IO_DEVICE) from
    // DeviceIoControl() becomes -102 inside the driver and -1 at the export.
    const std::string text = log();
    EXPECT_NE(text.find("]:    DeviceIoControl() call failed with GetLastError[1117].\n"), std::string::npos) << text;
    EXPECT_NE(text.find("]:  ERROR: Klr_SMBusOperation() returned SMStatus [-102].\n"), std::string::npos);
}

TEST_F(SmduOnTheController, ChassisMutexHeldElsewhereTimesOutButNotGetName) {
    const std::string release = root_.path() + "/release";
    Background holder({SMDU_CLIENT, kDll, "hold-until", release});
    // The client may start only once the mutex is really held; otherwise it could win the race and
    // its op would succeed.
    ASSERT_TRUE(holder.said("held\n"));
    // op and count wait for the mutex, give up after 1000 ms and answer -7; name gives its normal
    // answer while the mutex is held.
    const RunResult r = client({"op", kName, kAddress, "6", "0x58", "0x1C", "0", "0", "0",  //
                                "name", kVendor, "KQE-8426", "1",                           //
                                "count", kVendor, "KQE-8426"});
    std::ofstream(release) << "go";
    EXPECT_TRUE(holder.said("released\n"));
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_EQ(answers(r),
              "op st=-7 count=-99 data=77 77\n"
              "name st=0 name=[KQE-8426_1] address=[QORSMBUS::0::31::3::0]\n"
              "count st=-7 count=-99\n");
    EXPECT_NE(log().find("]: WARNING: SMBus Mutex wait timed-out at [1000]ms.\n"), std::string::npos);
    // Released: the bus is free again.
    EXPECT_EQ(answers(client({"op", kName, kAddress, "6", "0x58", "0x1C", "0", "0", "0"})),
              "op st=0 count=2 data=00 ff\n");
}

TEST_F(SmduOnTheController, ChassisMutexOfADeadHolderIsTakenAfterThePause) {
    // This process keeps the mutex in existence, as the services that share it do.
    HANDLE mine = CreateMutexA(nullptr, FALSE, "Global\\KELRIN_PXI_CHASSIS_SMBUS_SHARED_MUTEX");
    // A named mutex lasts while a handle to it is open. Without this one the dead process's handle
    // could be the last, and the client would create a new mutex instead of finding an abandoned
    // one.
    ASSERT_NE(mine, nullptr);
    Background dying({SMDU_CLIENT, kDll, "die-holding"});
    ASSERT_TRUE(dying.said("held\n"));
    // Reaped before the client starts, so the client meets an abandoned mutex, not one still held.
    EXPECT_EQ(dying.wait(), 0);
    const RunResult r = client({"op", kName, kAddress, "6", "0x58", "0x1C", "0", "0", "0"});
    EXPECT_EQ(answers(r), "op st=0 count=2 data=00 ff\n");
    EXPECT_NE(log().find("]: TRACE: SMBus Mutex acquired via MUTEX_OK_ABANDONED.\n"), std::string::npos);
    CloseHandle(mine);
}

}  // namespace
}  // namespace qortest
