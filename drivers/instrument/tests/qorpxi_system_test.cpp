// qorpxi installed by qor-setup on a fresh root with the default machine and started by qorsys's
// Plug and Play at boot; reached from this process and a client process as the VISA plug-in and
// the enumeration DLL reach it; its event-log entries rendered by qor-eventlog; sleep, wake and
// removal from qor-machine.
#include <cstdio>

#include "qormachine/machine.h"
#include "qorpxi/qorpxi_ioctl.h"
#include "qortest/qorsys_fixture.h"

namespace qortest {
namespace {

class QorpxiSystem : public Booted {
protected:
    void SetUp() override {
        // The driver's worker waits 5 s at a time, which bounds how long qorsys's shutdown takes.
        ::setenv("QORPXI_CLOCK_SCALE", "100", 1);
        auto r = run({QOR_SETUP_EXE, "-q", "--root", root_.path(), "--machine", "kqv20"});
        ASSERT_EQ(r.code, 0) << r.out;
        auto m = qor::machine::Machine::load_file(root_.path() + "/machine.json");
        ASSERT_TRUE(m);
        instruments_ = m->instruments();
        ASSERT_EQ(instruments_.size(), 2u);
        Booted::SetUp();
    }
    void TearDown() override {
        Booted::TearDown();
        ::unsetenv("QORPXI_CLOCK_SCALE");
    }
    static std::string channel(int bus) {
        char buf[64];
        std::snprintf(buf, sizeof(buf), QORPXI_USER_PATH_REGISTERS, bus);
        return buf;
    }
    static HANDLE open(int bus) {
        return CreateFileA(channel(bus).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    std::string eventlog() { return run({QOR_EVENTLOG_EXE, "--root", root_.path(), "--source", "qorpxi"}).out; }
    std::vector<qor::machine::InstrumentInfo> instruments_;
};

TEST_F(QorpxiSystem, BothInstrumentsStartAtBootAndAnswer) {
    for (auto& in : instruments_) {
        SCOPED_TRACE(in.address.bus);
        HANDLE h = open(in.address.bus);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        QORPXI_BUS_INFO info;
        std::memset(&info, 0xEF, sizeof(info));
        DWORD n = 0;
        ASSERT_TRUE(DeviceIoControl(h, IOCTL_QORPXI_GET_BUS_INFO, nullptr, 0, &info, sizeof(info), &n, nullptr));
        EXPECT_EQ(n, 16u);
        EXPECT_EQ(info.bus, in.address.bus);
        EXPECT_EQ(info.slot, in.slot);
        EXPECT_EQ(info.one_a, 1u);
        EXPECT_EQ(info.one_b, 1u);
        uint32_t size = 0;
        ASSERT_TRUE(DeviceIoControl(h, IOCTL_QORPXI_GET_MESSAGE_SIZE, nullptr, 0, &size, 4, &n, nullptr));
        EXPECT_EQ(size, in.mailbox_length - 8);
        CloseHandle(h);
    }
}

TEST_F(QorpxiSystem, AClientsPlainStoresReachTheRegisterChannel) {
    int bus = instruments_[0].address.bus;
    auto r = run({QORPXI_CLIENT, "map", channel(bus), "exit"});
    ASSERT_EQ(r.out.rfind("mapped ", 0), 0u) << r.out;
    HANDLE h = open(bus);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    uint32_t regs[4] = {};
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(h, regs, sizeof(regs), &n, nullptr)) << GetLastError();
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(regs[i], 0x5A5A0000u + i);
    // The dead client's mapping went with its handle.
    QORPXI_MAPPING64 m;
    EXPECT_TRUE(eventually([&] { return DeviceIoControl(h, IOCTL_QORPXI_MAP_BAR, nullptr, 0, &m, sizeof(m), &n, nullptr) != 0; }));
    CloseHandle(h);
}

TEST_F(QorpxiSystem, TheEventLogShowsTheDriversTexts) {
    std::string log = eventlog();
    EXPECT_NE(log.find("message=\"The driver qorpxi loaded successfully.\""), std::string::npos) << log;
    EXPECT_NE(log.find("message=\"map_hardware: resource list count = 7\""), std::string::npos) << log;
    size_t added = 0;
    for (size_t at = log.find("was added successfully."); at != std::string::npos; at = log.find("was added successfully.", at + 1))
        ++added;
    EXPECT_EQ(added, 2u) << log;
    EXPECT_NE(read_file(root_.path() + "/system/debug.log").find("QORPXI map_hardware: Mapped BAR4 = 0x"), std::string::npos);
}

TEST_F(QorpxiSystem, SleepWakeAndRemovalFromTheMachineTool) {
    auto r = run({QOR_MACHINE_EXE, "--root", root_.path(), "power", "sleep"});
    ASSERT_EQ(r.code, 0) << r.out;
    r = run({QOR_MACHINE_EXE, "--root", root_.path(), "power", "wake"});
    ASSERT_EQ(r.code, 0) << r.out;
    std::string log = eventlog();
    EXPECT_NE(log.find("message=\"Slot 3: SET_POWER, type SystemPowerState state PowerSystemSleeping3 action "),
              std::string::npos) << log;
    EXPECT_NE(log.find("message=\"Slot 3: SET_POWER, type SystemPowerState state PowerSystemWorking action "),
              std::string::npos) << log;
    const auto& first = instruments_[0];
    char bdf[16];
    std::snprintf(bdf, sizeof(bdf), "%02x:%02x.%x", first.address.bus, first.address.device, first.address.function);
    r = run({QOR_MACHINE_EXE, "--root", root_.path(), "remove", bdf});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(open(first.address.bus), INVALID_HANDLE_VALUE);
    HANDLE other = open(instruments_[1].address.bus);
    EXPECT_NE(other, INVALID_HANDLE_VALUE);
    if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
}

}  // namespace
}  // namespace qortest
