/*
 * Runs the real startup_scan against machine files, with a port-I/O library installed in a
 * temporary root or left out. Expected chassis come partly from literals and partly from
 * described(), which works them out from the machine file without the scan. The forced access
 * method, the port-I/O setup and the stored results are process-wide, so the fixture resets them
 * around each test. The root must have its machine and library before startup_scan is called,
 * because the scan picks its access method then.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "qortest/machine_root.h"
#include "qorsvc/pci_scan.h"
#include "qorsvc/portio.h"
#include "qorsvc/service_modules.h"

namespace {

using namespace qor::svc::scan;
using qortest::MachineRoot;

// Per chassis of the machine file, the buses behind its PCI Express-to-PCI bridges that hang off a
// KQV20 switch port (the file names the bus each bridge sits on), sorted; the chassis in any order.
bool behind_switch(const std::vector<qor::machine::PciFunctionInfo>& functions, int bus) {
    // Device 0 is passed over because the switch's upstream port sits there; a match on its
    // secondary bus would be the switch's internal bus, not a slot's.
    for (const auto& f : functions)
        if (f.vendor == 0x111D && f.device == 0x8039 && f.address.device != 0 && f.secondary == bus) return true;
    return false;
}

ScanResult described(const std::string& machine) {
    auto m = qor::machine::Machine::load_file(*qor::machine::machine_file(machine));
    const auto functions = m->pci_functions();
    ScanResult r;
    for (const auto& c : m->chassis()) {
        // Scan results start each chassis with 0, so the list does too, and the sort below begins
        // after it.
        std::vector<int> buses{0};
        for (int bus : c.pci_root_buses)
            for (const auto& f : functions)
                if (f.address.bus == bus && f.vendor == 0x12D8 && f.device == 0xE110 && behind_switch(functions, bus))
                    buses.push_back(f.secondary);
        std::sort(buses.begin() + 1, buses.end());
        // A chassis with no matching bridge still holds just the 0 and is left out, as the scan
        // adds no entry for one. A machine without KQV20 chassis therefore gives {{0}}.
        if (buses.size() > 1) r.push_back(buses);
    }
    std::sort(r.begin(), r.end());
    r.insert(r.begin(), std::vector<int>{0});
    return r;
}

// Puts the chassis in the order described() uses, leaving the fixed {0} entry in front. Use it
// where discovery order is not under test.
ScanResult sorted_chassis(ScanResult r) {
    if (!r.empty()) std::sort(r.begin() + 1, r.end());
    return r;
}

class StartupScan : public ::testing::Test {
protected:
    // Clearing the variable keeps a value from the caller's environment from forcing a method on
    // tests that expect the scan to choose.
    void SetUp() override {
        qor::svc::register_kqv20_scan_module();
        qor::svc::portio::reset_for_tests();
        clear_scan_results();
        ::unsetenv("QORPXI_PCI_ACCESS");
    }
    void TearDown() override {
        ::unsetenv("QORPXI_PCI_ACCESS");
        qor::svc::portio::reset_for_tests();
    }
    MachineRoot root;
};

TEST_F(StartupScan, Kqv20ThroughDirectIo) {
    ASSERT_TRUE(root.use_machine("kqv20"));
    ASSERT_NO_THROW(root.install(DIRECTIO_DLL, "DirectIOLib32.dll"));
    ScanReport report = startup_scan();
    EXPECT_EQ(report.method, "intel-conf1");
    EXPECT_GT(report.devices, 0u);
    EXPECT_EQ(chassis_scan_result(kKqv20Key), (ScanResult{{0}, {0, 8, 10}}));
    // The literal above pins the answer; this line also checks described() against it, since the
    // parameterised tests rely on that helper alone.
    EXPECT_EQ(chassis_scan_result(kKqv20Key), described("kqv20"));
}

TEST_F(StartupScan, MultiListsEachChassisWithItsBuses) {
    ASSERT_TRUE(root.use_machine("multi"));
    ASSERT_NO_THROW(root.install(DIRECTIO_DLL, "DirectIOLib32.dll"));
    EXPECT_EQ(startup_scan().method, "intel-conf1");
    // The chassis found last in the walk comes first.
    EXPECT_EQ(chassis_scan_result(kKqv20Key), (ScanResult{{0}, {0, 16, 18}, {0, 8, 10}}));
    // Results are stored per key, so another model's key gets the plain answer even while KQV20
    // chassis are present.
    EXPECT_EQ(chassis_scan_result("KQV20AQOR Instruments Corporation"), (ScanResult{{0}}));
    EXPECT_EQ(peripheral_scan_result(kKqv20Key), (ScanResult{{0}}));
    // The library is shut down and freed, and the next setup starts afresh.
    EXPECT_EQ(qor::svc::portio::setup_result(), qor::svc::portio::kNotTried);
    EXPECT_EQ(GetModuleHandleA("DirectIOLib32.dll"), nullptr);
}

struct MachineCase {
    const char* machine;
    const char* method;  // forced through QORPXI_PCI_ACCESS; "auto" lets the scan choose
    const char* library;
};

class ScanMachines : public StartupScan, public ::testing::WithParamInterface<MachineCase> {};

// Crosses machines, access methods and libraries; each combination must report the same chassis as
// the machine file describes.
TEST_P(ScanMachines, FindsTheDescribedChassis) {
    const MachineCase& c = GetParam();
    ASSERT_TRUE(root.use_machine(c.machine));
    // The library is installed under the name that belongs to its kind, told by "WinIo" in its
    // path.
    ASSERT_NO_THROW(root.install(
        c.library, std::string(c.library).find("WinIo") != std::string::npos ? "WinIo32.dll" : "DirectIOLib32.dll"));
    ::setenv("QORPXI_PCI_ACCESS", c.method, 1);
    ScanReport report = startup_scan();
    // With a port-I/O library present, automatic choice is expected to settle on intel-conf1.
    EXPECT_EQ(report.method, std::string(c.method) == "auto" ? "intel-conf1" : c.method);
    EXPECT_EQ(sorted_chassis(chassis_scan_result(kKqv20Key)), described(c.machine));
}

INSTANTIATE_TEST_SUITE_P(
    Methods, ScanMachines,
    ::testing::Values(MachineCase{"kqv20", "intel-conf1", DIRECTIO_DLL},
                      MachineCase{"kqv20", "intel-conf2", DIRECTIO_DLL}, MachineCase{"kqv20", "auto", WINIO_DLL},
                      MachineCase{"multi", "intel-conf1", DIRECTIO_DLL}, MachineCase{"multi", "intel-conf2", WINIO_DLL},
                      MachineCase{"kqv20a", "auto", DIRECTIO_DLL}, MachineCase{"lqv05", "auto", DIRECTIO_DLL}),
    [](const auto& info) {
        std::string n = std::string(info.param.machine) + "_" + info.param.method + "_" +
                        (std::string(info.param.library).find("WinIo") != std::string::npos ? "winio" : "directio");
        // Test names may hold letters, digits and underscores, so "kqv20_intel-conf1_directio"
        // becomes "kqv20_intel_conf1_directio".
        for (char& ch : n)
            if (ch == '-') ch = '_';
        return n;
    });

TEST_F(StartupScan, WithoutAPortIoLibraryTheHostIsScannedThroughLibpci) {
    ASSERT_TRUE(root.use_machine("kqv20"));
    // No library was installed, so port-I/O setup fails and the scan turns to the host's own
    // devices. The kqv20 machine file must then have no effect on the result.
    ScanReport report = startup_scan();
    EXPECT_EQ(qor::svc::portio::setup_result(), qor::svc::portio::kFailed);
    // This host has no KQV20 chassis, whatever it has.
    EXPECT_EQ(chassis_scan_result(kKqv20Key), (ScanResult{{0}}));
    std::size_t on_bus0 = 0;
    std::error_code ec;
    // Entries are named domain:bus:device.function, so the prefix picks domain 0, bus 0. The error
    // code makes a missing directory an empty loop instead of an exception, and the count stays 0.
    for (const auto& e : std::filesystem::directory_iterator("/sys/bus/pci/devices", ec))
        if (e.path().filename().string().rfind("0000:00:", 0) == 0) ++on_bus0;
    if (on_bus0 == 0) {
        EXPECT_EQ(report.method, "");
        EXPECT_EQ(report.devices, 0u);
    } else {
        EXPECT_EQ(report.method, "native");
        // At least, not exactly: the scan also lists devices on buses behind bridges, which the
        // count leaves out.
        EXPECT_GE(report.devices, on_bus0);
    }
}

TEST_F(StartupScan, NoUsableMethodEndsWithoutDevices) {
    ASSERT_TRUE(root.use_machine("kqv20"));
    // A forced method is not replaced by another: the two port methods lack their library, the
    // third name is unknown, and none of them falls back to the host's devices.
    for (const char* forced : {"intel-conf1", "intel-conf2", "no-such-method"}) {
        ::setenv("QORPXI_PCI_ACCESS", forced, 1);
        ScanReport report = startup_scan();
        EXPECT_EQ(report.method, "") << forced;
        EXPECT_EQ(report.devices, 0u) << forced;
        EXPECT_EQ(chassis_scan_result(kKqv20Key), (ScanResult{{0}})) << forced;
    }
}

TEST_F(StartupScan, WaitsForTheLockAndReleasesIt) {
    ASSERT_TRUE(root.use_machine("kqv20"));
    ASSERT_NO_THROW(root.install(DIRECTIO_DLL, "DirectIOLib32.dll"));
    // Created already owned by this thread. A mutex lets its owner in again, so the scan has to
    // run on a second thread to be blocked by it.
    HANDLE held = CreateMutexA(nullptr, TRUE, "Local\\PXITrigMgrSvc_DIO.lck");
    ASSERT_NE(held, nullptr);
    std::atomic<bool> done{false};
    std::thread scanner([&] {
        startup_scan();
        done = true;
    });
    // Gives the scanner time to reach the lock. The unchanged result afterwards shows that no
    // chassis was stored while it waited.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(done.load());
    EXPECT_EQ(chassis_scan_result(kKqv20Key), (ScanResult{{0}}));
    // Must be called on this thread, since a mutex can be released only by its owner.
    ASSERT_TRUE(ReleaseMutex(held));
    scanner.join();
    EXPECT_EQ(chassis_scan_result(kKqv20Key), (ScanResult{{0}, {0, 8, 10}}));
    // The scan let the lock go: another thread takes it at once.
    std::thread other([&] {
        HANDLE h = CreateMutexA(nullptr, FALSE, "Local\\PXITrigMgrSvc_DIO.lck");
        // The zero timeout fails at once if the mutex is still owned. Had the scanner thread ended
        // without releasing it, the wait would return WAIT_ABANDONED instead.
        EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
        ReleaseMutex(h);
        CloseHandle(h);
    });
    other.join();
    // Kept open until here so that the mutex outlives the scan's own handle; otherwise the other
    // thread would create a new one and prove nothing.
    CloseHandle(held);
}

}  // namespace
