// The scan inside the running service: under qorsys, with the machine and the port-I/O stand-in
// in the root, as qor-setup leaves it.
#include <filesystem>

#include "qormachine/machine.h"
#include "qortest/service_fixture.h"

namespace qor::svc::test {
namespace {

using namespace std::chrono_literals;

class ScanService : public ServiceTest {
protected:
    void with_machine(const char* name) {
        auto file = qor::machine::machine_file(name);
        ASSERT_TRUE(file);
        std::filesystem::copy_file(*file, root_.path() + "/machine.json");
        std::filesystem::copy_file(DIRECTIO_DLL, root_.path() + "/drive_c/Windows/System32/DirectIOLib32.dll");
    }
    std::string call(std::uint16_t port, const std::string& method, const std::string& key) {
        return body_of(round_trip(
            port, post(R"({"jsonrpc":"2.0","method":")" + method + R"(","params":[")" + key + R"("],"id":3})")));
    }
};

TEST_F(ScanService, CountsTheChassisOfTheMachine) {
    with_machine("multi");
    std::uint16_t port = free_port();
    set_dword("Port", port);
    install_and_start();
    ASSERT_TRUE(eventually([&] { return answers(port); }));
    EXPECT_EQ(call(port, "Chassis_GetCount", "KQV20QOR Instruments Corporation"),
              R"({"jsonrpc":"2.0","result":[[0],[0,16,18],[0,8,10]],"id":3})");
    EXPECT_EQ(call(port, "Chassis_GetCount", "LQV05QOR Instruments Corporation"),
              R"({"jsonrpc":"2.0","result":[[0]],"id":3})");
    EXPECT_EQ(call(port, "Peripheral_GetCount", "KQV20QOR Instruments Corporation"),
              R"({"jsonrpc":"2.0","result":[[0]],"id":3})");
    stop_and_wait();
}

TEST_F(ScanService, HostScanThroughLibpciAnswersNoChassis) {
    // No port-I/O library in the root: the scan falls back to the host's own devices.
    std::uint16_t port = free_port();
    set_dword("Port", port);
    install_and_start();
    ASSERT_TRUE(eventually([&] { return answers(port); }));
    EXPECT_EQ(call(port, "Chassis_GetCount", "KQV20QOR Instruments Corporation"),
              R"({"jsonrpc":"2.0","result":[[0]],"id":3})");
    stop_and_wait();
}

TEST_F(ScanService, PortStaysClosedWhileTheScanWaitsAndAStopEndsTheService) {
    with_machine("kqv20");
    std::uint16_t port = free_port();
    set_dword("Port", port);
    HANDLE lock = CreateMutexA(nullptr, TRUE, "Local\\PXITrigMgrSvc_DIO.lck");
    ASSERT_NE(lock, nullptr);
    install_and_start();
    EXPECT_TRUE(throughout([&] { return !port_open(port); }, 300ms));
    stop_and_wait();
    ReleaseMutex(lock);
    CloseHandle(lock);
    // The scan ends, the server finds the stop flag and never serves.
    EXPECT_TRUE(throughout([&] { return !port_open(port); }, 200ms));
    // A fresh start scans and serves.
    command({"/start"});
    ASSERT_TRUE(eventually([&] { return answers(port); }));
    EXPECT_EQ(call(port, "Chassis_GetCount", "KQV20QOR Instruments Corporation"),
              R"({"jsonrpc":"2.0","result":[[0],[0,8,10]],"id":3})");
    stop_and_wait();
}

}  // namespace
}  // namespace qor::svc::test
