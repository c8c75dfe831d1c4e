// qorpxi installed by qor-setup on a fresh root with the default machine and started by qorsys's
// Plug and Play at boot; reached from this process and a client process as the VISA plug-in and
// the enumeration DLL reach it (a 32-bit client too, in the m32 tests); its event-log entries
// rendered by qor-eventlog; sleep, wake and removal from qor-machine.
#include <cstdio>
#include <cstdlib>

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
    EXPECT_TRUE(eventually(
        [&] { return DeviceIoControl(h, IOCTL_QORPXI_MAP_BAR, nullptr, 0, &m, sizeof(m), &n, nullptr) != 0; }));
    CloseHandle(h);
}

// A client process streams through its handle's shared segment: the 64-bit one, and the 32-bit
// one of the m32 build when QORPXI_CLIENT32 names it (the m32 tests run this case so).
TEST_F(QorpxiSystem, ClientsOfEitherWidthStreamThroughTheirSharedSegment) {
    int bus = instruments_[0].address.bus;
    char path[64];
    std::snprintf(path, sizeof(path), QORPXI_USER_PATH_STREAM, bus);
    std::vector<std::vector<std::string>> clients = {{QORPXI_CLIENT}};
    if (const char* client32 = std::getenv("QORPXI_CLIENT32"); client32 && *client32) {
        const char* emulator = std::getenv("QORPXI_CLIENT32_EMULATOR");
        clients.push_back(emulator && *emulator ? std::vector<std::string>{emulator, "-L", "/", client32}
                                                : std::vector<std::string>{client32});
    }
    uint64_t sink = 0;
    for (auto argv : clients) {
        SCOPED_TRACE(argv.back());
        argv.push_back("stream");
        argv.push_back(path);
        auto r = run(argv);
        ASSERT_EQ(r.code, 0) << r.out;
        EXPECT_EQ(r.out, "read 65536 consistent\nwrote 65536\nsegment 1\n");
        sink += 65536;
    }
    std::string shown = run({QOR_MACHINE_EXE, "--root", root_.path(), "instrument", std::to_string(bus), "show"}).out;
    EXPECT_NE(shown.find("stream sink      " + std::to_string(sink) + " bytes, xxh3 "), std::string::npos) << shown;
}

// A WOW64 client: the 32-bit qorpxi_client of the m32 build, named by QORPXI_CLIENT32 (and the
// emulator it runs under, if any, by QORPXI_CLIENT32_EMULATOR); the m32 tests run this case so.
TEST_F(QorpxiSystem, AWow64ClientMapsWithTheEightByteLayoutOnly) {
    const char* client = std::getenv("QORPXI_CLIENT32");
    if (!client || !*client) GTEST_SKIP() << "no 32-bit client (QORPXI_CLIENT32); the m32 tests run this case";
    int bus = instruments_[0].address.bus;
    HANDLE h = open(bus);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    QORPXI_REGISTER_INFO info{};
    DWORD n = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_QORPXI_GET_REGISTER_INFO, nullptr, 0, &info, sizeof(info), &n, nullptr));
    QORPXI_REGISTER_ACCESS reg{8, 0x0BADF00Du};  // the 32-bit client stores over it
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_QORPXI_WRITE_REGISTER, &reg, sizeof(reg), &reg, sizeof(reg), &n, nullptr));
    CloseHandle(h);

    std::vector<std::string> argv;
    const char* emulator = std::getenv("QORPXI_CLIENT32_EMULATOR");
    if (emulator && *emulator) argv = {emulator, "-L", "/"};
    for (const char* a : {client, "map-sizes"}) argv.emplace_back(a);
    argv.push_back(channel(bus));
    auto r = run(argv);
    ASSERT_EQ(r.code, 0) << r.out;
    // The 16-byte layout is a 64-bit caller's: refused with STATUS_INVALID_PARAMETER.
    char expected[96];
    std::snprintf(expected, sizeof(expected), "16:error %u\n", unsigned(ERROR_INVALID_PARAMETER));
    ASSERT_EQ(r.out.rfind(expected, 0), 0u) << r.out;
    // Then the 8-byte one: a 32-bit address, the window's length, 8 bytes returned; the unmap succeeds.
    unsigned address = 0, length = 0, returned = 0;
    size_t at = r.out.find("\n8:");
    ASSERT_NE(at, std::string::npos) << r.out;
    ASSERT_EQ(std::sscanf(r.out.c_str() + at, "\n8:%x %x %u", &address, &length, &returned), 3) << r.out;
    EXPECT_NE(address, 0u);
    EXPECT_EQ(length, info.length);
    EXPECT_EQ(returned, 8u);
    EXPECT_NE(r.out.find("\nok\n", at), std::string::npos) << r.out;

    // The client's plain store through the returned address reached register 2.
    h = open(bus);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    reg = {8, 0};
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_QORPXI_READ_REGISTER, &reg, sizeof(reg), &reg, sizeof(reg), &n, nullptr));
    EXPECT_EQ(reg.value, 0x32323232u);
    // Unmapped: this 64-bit handle may map the window now.
    QORPXI_MAPPING64 m;
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_QORPXI_MAP_BAR, nullptr, 0, &m, sizeof(m), &n, nullptr)) << GetLastError();
    CloseHandle(h);
    std::string debug = read_file(root_.path() + "/system/debug.log");
    EXPECT_NE(debug.find("QORPXI IoctlMapBar: Mapping BAR for 32-bit process in 64-bit driver"), std::string::npos);
    EXPECT_NE(debug.find("QORPXI IoctlMapBar: Mapped bar info buf len (16) is not 8"), std::string::npos);
    EXPECT_NE(debug.find("QORPXI IoctlUnmapBar: Unmapping BAR for 32-bit process in 64-bit driver"), std::string::npos);
}

TEST_F(QorpxiSystem, TheEventLogShowsTheDriversTexts) {
    std::string log = eventlog();
    EXPECT_NE(log.find("message=\"The driver qorpxi loaded successfully.\""), std::string::npos) << log;
    EXPECT_NE(log.find("message=\"map_hardware: resource list count = 7\""), std::string::npos) << log;
    size_t added = 0;
    for (size_t at = log.find("was added successfully."); at != std::string::npos;
         at = log.find("was added successfully.", at + 1))
        ++added;
    EXPECT_EQ(added, 2u) << log;
    EXPECT_NE(read_file(root_.path() + "/system/debug.log").find("QORPXI map_hardware: Mapped BAR4 = 0x"),
              std::string::npos);
}

TEST_F(QorpxiSystem, SleepWakeAndRemovalFromTheMachineTool) {
    auto r = run({QOR_MACHINE_EXE, "--root", root_.path(), "power", "sleep"});
    ASSERT_EQ(r.code, 0) << r.out;
    r = run({QOR_MACHINE_EXE, "--root", root_.path(), "power", "wake"});
    ASSERT_EQ(r.code, 0) << r.out;
    std::string log = eventlog();
    EXPECT_NE(log.find("message=\"Slot 3: SET_POWER, type SystemPowerState state PowerSystemSleeping3 action "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("message=\"Slot 3: SET_POWER, type SystemPowerState state PowerSystemWorking action "),
              std::string::npos)
        << log;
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
