// Chassis discovery on a fresh root: the description files in the Windows folder, the system
// module driver's "Library" value in either registry view, and the bridge registers through the
// test system module driver.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "discovery.h"
#include "qorpxi/testsm_root.h"

namespace qor::pxie {
namespace {

using qor::testsm::TestRoot;

// Checks SystemModuleLibrary, SystemChassisHardware and DeviceTableStore against real files,
// registry values, a loaded driver and a named mutex, where each test first makes its own
// TestRoot. Discovery runs in steps: description files fill a TrigChassisInfo, its controller
// vendor and model lead to the driver's registered library, and bind must come before any register
// access. The driver shares its state with the test through root.state(), which both records the
// calls it got and sets the answers it gives. The lock tests look at the same mutex from another
// account, from a name already taken and from competing threads.
constexpr char kVendor[] = "QOR Instruments Corporation";

TEST(PxieDiscovery, LibraryComesFromTheViewTheFlagPicks) {
    TestRoot root;
    ASSERT_TRUE(TestRoot::register_library(kVendor, "KQC100", "C:\\native.dll"));
    char path[MAX_PATH];
    // Filled with non-zero bytes, so the comparison below passes only if the call wrote the text
    // and its terminator itself.
    memset(path, 0x5a, sizeof path);
    ASSERT_TRUE(SystemModuleLibrary(false, kVendor, "KQC100", path, sizeof path));
    EXPECT_STREQ(path, "C:\\native.dll");
    EXPECT_FALSE(SystemModuleLibrary(true, kVendor, "KQC100", path, sizeof path)) << "no Wow6432Node value yet";

    HKEY key = nullptr;
    // register_library filled only the view read with false, as the refusal above shows, so the
    // other view's key is made by hand.
    std::string wow = std::string(PXISA_SM_REGISTRY_PATH_WOW64) + "\\" + kVendor + "\\KQC100";
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, wow.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const char wow_value[] = "C:\\wow.dll";
    // The size counts the terminating zero, as REG_SZ data must.
    ASSERT_EQ(RegSetValueExA(key, "Library", 0, REG_SZ, reinterpret_cast<const BYTE*>(wow_value), sizeof wow_value),
              ERROR_SUCCESS);
    RegCloseKey(key);
    ASSERT_TRUE(SystemModuleLibrary(true, kVendor, "KQC100", path, sizeof path));
    EXPECT_STREQ(path, "C:\\wow.dll");
    EXPECT_FALSE(SystemModuleLibrary(false, kVendor, "OTHER", path, sizeof path));
}

TEST(PxieDiscovery, ALibraryValueLongerThanTheBufferIsRefused) {
    TestRoot root;
    struct Case {
        size_t length;
        bool accepted;
    } cases[] = {{MAX_PATH - 1, true}, {MAX_PATH, false}, {MAX_PATH + 40, false}};
    for (const Case& c : cases) {
        // The prefix "C:\" takes three characters, so the value is exactly c.length long. MAX_PATH
        // - 1 characters plus the terminator just fill the buffer; MAX_PATH characters leave no
        // room for it.
        std::string value = "C:\\" + std::string(c.length - 3, 'a');
        ASSERT_TRUE(TestRoot::register_library(kVendor, "KQC100", value));
        // Eight guard bytes follow the MAX_PATH bytes the call is told about, and must keep their
        // fill even when the value is refused.
        char buffer[MAX_PATH + 8];
        memset(buffer, 0x5a, sizeof buffer);
        EXPECT_EQ(SystemModuleLibrary(false, kVendor, "KQC100", buffer, MAX_PATH), c.accepted) << c.length;
        for (size_t i = MAX_PATH; i < sizeof buffer; ++i) {
            ASSERT_EQ(buffer[i], 0x5a) << "written past the buffer";
        }
        if (c.accepted) {
            EXPECT_EQ(std::string(buffer), value);
        }
    }
}

TEST(PxieDiscovery, DescriptionsComeFromBothFilesCutTo39Characters) {
    TestRoot root;
    const std::string long_serial(60, 'S');
    root.write_windows_file("pxisys.ini", "[Chassis4]\nVendor=QOR Instruments Corporation\nModel=KQV20A\n");
    root.write_windows_file("pxiesys.ini", "[Chassis4]\nSerialNumber=" + long_serial +
                                               "\n[Chassis4Slot1]\nVendor=V\nModel=KQC100\nInstanceName=ctl\n"
                                               "AddressInfo=testbus:0\n");
    SystemChassisHardware hw(false);
    TrigChassisInfo record;
    memset(&record, 0, sizeof record);
    hw.read_chassis_description(4, record);
    hw.read_controller_description(4, record);
    EXPECT_STREQ(record.szVendor, kVendor);
    EXPECT_STREQ(record.szModel, "KQV20A");
    // The 60-character serial must arrive as its first 39 characters, still terminated.
    EXPECT_EQ(std::string(record.szSerialNumber), long_serial.substr(0, 39));
    EXPECT_STREQ(record.szContVendor, "V");
    EXPECT_STREQ(record.szContModel, "KQC100");
    EXPECT_STREQ(record.szInstName, "ctl");
    EXPECT_STREQ(record.szAddress, "testbus:0");
    EXPECT_EQ(record.reserved[0], 0);

    TrigChassisInfo missing;
    memset(&missing, 0, sizeof missing);
    // Neither file has a section for chassis 5, so the zeroed record must stay empty.
    hw.read_chassis_description(5, missing);
    EXPECT_STREQ(missing.szVendor, "");
}

// The test system module driver registered for controller KQC100, and a record naming it.
TrigChassisInfo BoundRecord(TestRoot& root) {
    std::string library = root.install(TESTSM_DLL, "QORTestSM.dll");
    // EXPECT rather than ASSERT, because a gtest ASSERT can only return from a void function.
    EXPECT_TRUE(TestRoot::register_library(kVendor, "KQC100", library));
    // The record only names the controller here; the driver is not bound until the caller passes
    // it to bind.
    TrigChassisInfo record;
    memset(&record, 0, sizeof record);
    strcpy(record.szContVendor, kVendor);
    strcpy(record.szContModel, "KQC100");
    strcpy(record.szAddress, "testbus:0");
    return record;
}

TEST(PxieDiscovery, BridgeRegistersThroughTheBoundDriver) {
    TestRoot root;
    TrigChassisInfo record = BoundRecord(root);
    SystemChassisHardware hw(false);

    uint8_t bytes[2] = {0xAB, 0xCD};
    EXPECT_EQ(hw.read_register(record, 0x1C, bytes), BusAccess::no_driver) << "nothing bound yet";
    EXPECT_EQ(bytes[0], 0xAB);

    hw.bind(record);
    ASSERT_NE(hw.module(), nullptr);
    EXPECT_GE(root.state().get_count_calls.load(), 1);
    // Words travel low byte first: 0x1234 in the register at 0x1E reads back as 0x34, then 0x12.
    root.state().bridge1 = 0x1234;
    ASSERT_EQ(hw.read_register(record, 0x1E, bytes), BusAccess::done);
    EXPECT_EQ(bytes[0], 0x34);
    EXPECT_EQ(bytes[1], 0x12);
    EXPECT_EQ(root.state().last_protocol.load(), SMBUS_READ_WORD);
    EXPECT_EQ(root.state().last_address.load(), 0x58);
    EXPECT_STREQ(root.state().last_name, "KQC100");
    EXPECT_STREQ(root.state().last_address_info, "testbus:0");

    // The same order on writing: 0x0F, 0xF0 becomes the word 0xF00F in the register at 0x1C.
    const uint8_t written[2] = {0x0F, 0xF0};
    EXPECT_EQ(hw.write_register(record, 0x1C, written), BusAccess::done);
    EXPECT_EQ(root.state().bridge0.load(), 0xF00F);
    EXPECT_EQ(root.state().last_protocol.load(), SMBUS_WRITE_WORD);

    // A failing read gives nothing: the caller's bytes stay.
    root.state().read_status = -1;
    bytes[0] = 0x77;
    bytes[1] = 0x88;
    EXPECT_EQ(hw.read_register(record, 0x1C, bytes), BusAccess::failed);
    EXPECT_EQ(bytes[0], 0x77);
    EXPECT_EQ(bytes[1], 0x88);
    // A write the driver refuses is reported, and the register keeps its word.
    root.state().write_status = SM_ERROR_MUTEX_TIMEOUT;
    const uint8_t other[2] = {0x11, 0x22};
    EXPECT_EQ(hw.write_register(record, 0x1C, other), BusAccess::failed);
    EXPECT_EQ(root.state().bridge0.load(), 0xF00F);
    // Writes work again from here, so the refusal after forget can only come from the missing
    // binding.
    root.state().write_status = 0;

    hw.forget();
    int32_t writes = root.state().writes.load();
    EXPECT_EQ(hw.write_register(record, 0x1C, written), BusAccess::no_driver);
    EXPECT_EQ(root.state().writes.load(), writes) << "a forgotten driver is not called";
}

TEST(PxieDiscovery, ADriverCountingBillionsOfModulesIsAskedForBoundedNames) {
    TestRoot root;
    TrigChassisInfo record = BoundRecord(root);
    SystemChassisHardware hw(false);
    struct Case {
        // A count of 0 still gets one name call, 33 and 0x7FFFFFFF stop at 32, and a negative
        // count gets none.
        int32_t count, names;
    } cases[] = {{0, 1}, {3, 3}, {32, 32}, {33, 32}, {0x7FFFFFFF, 32}, {-5, 0}};
    for (const Case& c : cases) {
        root.state().module_count = c.count;
        // The counter runs on across cases, so only the difference belongs to this bind.
        int32_t before = root.state().get_name_calls.load();
        hw.bind(record);
        EXPECT_EQ(root.state().get_name_calls.load() - before, c.names) << c.count;
    }
}

// The table lock is shared by every account's processes: an account that could not open it would
// run without it.
TEST(PxieTableLock, EveryAccountMayOpenTheTableLock) {
    TestRoot root;
    HANDLE device = INVALID_HANDLE_VALUE;
    DeviceTableStore store(&device);
    // OpenMutexA finds only a mutex that exists, so the parent makes it first, then releases it so
    // that the child's wait can succeed.
    ASSERT_TRUE(store.lock());
    store.unlock();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: once setuid has given up root, setgid would be refused. The child
        // leaves by _exit so that it does not run the test program's exit handlers.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        HANDLE m = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, PXIE_TABLE_MUTEX);
        if (m == nullptr) _exit(1);
        // The wait is bounded so a held lock ends in exit code 3 instead of a hang.
        DWORD waited = WaitForSingleObject(m, 5000);
        if (waited != WAIT_OBJECT_0) _exit(3);
        ReleaseMutex(m);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit code means something only if the child exited by itself and was not killed by a
    // signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another account cannot open the lock";
}

TEST(PxieTableLock, ALockThatCannotBeMadeIsReported) {
    TestRoot root;
    // Another kind of object holds the name: no mutex can be created under it.
    HANDLE squatter = CreateEventA(nullptr, TRUE, FALSE, PXIE_TABLE_MUTEX);
    ASSERT_NE(squatter, nullptr);
    HANDLE device = INVALID_HANDLE_VALUE;
    DeviceTableStore store(&device);
    EXPECT_FALSE(store.lock());
    // Closed only after the attempt, since a named object lasts as long as a handle to it is open.
    CloseHandle(squatter);
}

// Threads of one process share the store; each must release what it took, or the machine-wide lock
// stays held and every other process waits for ever.
TEST(PxieTableLock, ThreadsOfOneProcessEachReleaseWhatTheyTook) {
    TestRoot root;
    HANDLE device = INVALID_HANDLE_VALUE;
    DeviceTableStore store(&device);
    constexpr int kRounds = 20000;
    // Shared by both workers, so a failed lock in one also ends the other's loop.
    std::atomic<bool> stuck{false};
    auto worker = [&] {
        for (int i = 0; i < kRounds && !stuck; ++i) {
            if (!store.lock()) {
                stuck = true;
                return;
            }
            store.unlock();
        }
    };
    std::thread a(worker), b(worker);
    a.join();
    b.join();
    ASSERT_FALSE(stuck);
    // Another process would now wait on a free lock: a thread that never took it must get it at once.
    DWORD got = WAIT_FAILED;
    // A mutex belongs to a thread and its owner may take it again, so the probe needs a thread of
    // its own.
    std::thread probe([&] {
        HANDLE m = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, PXIE_TABLE_MUTEX);
        // A zero timeout never waits. Both workers have ended, so a lock one of them kept shows up
        // as WAIT_ABANDONED, which is released below but still fails the final check.
        got = m ? WaitForSingleObject(m, 0) : WAIT_FAILED;
        if (got == WAIT_OBJECT_0 || got == WAIT_ABANDONED) ReleaseMutex(m);
        if (m) CloseHandle(m);
    });
    probe.join();
    EXPECT_EQ(got, DWORD(WAIT_OBJECT_0));
}

}  // namespace
}  // namespace qor::pxie
