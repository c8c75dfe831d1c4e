// smbhost64 loaded at boot by qorsys on the default machine (kqv20), used as its one client does:
// CreateFileA on \\.\klnsmbusW0 and buffered device controls from another process.
#include <algorithm>

#include "smbhost_fixture.h"

namespace qortest {
namespace {

constexpr uint32_t kBridge = 0x58;  // the trigger-bridge device, 8-bit form
constexpr uint32_t kEeprom = 0xA4;  // the chassis EEPROM, 8-bit form
constexpr uint8_t kBridge7 = qor::machine::kTriggerBridgeAddress;
constexpr uint8_t kEeprom7 = qor::machine::kEepromAddress;
constexpr uint8_t kErrorBits = 0x9E;

class Smbhost : public SmbhostBooted {};

TEST_F(Smbhost, SetupInstallsItAndQorsysLoadsItAtBoot) {
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm, nullptr);
    SC_HANDLE s = OpenServiceA(scm, "smbhost64", SERVICE_ALL_ACCESS);
    ASSERT_NE(s, nullptr) << GetLastError();
    SERVICE_STATUS st;
    std::memset(&st, 0xde, sizeof(st));
    ASSERT_TRUE(QueryServiceStatus(s, &st));
    EXPECT_EQ(st.dwServiceType, DWORD(SERVICE_KERNEL_DRIVER));
    EXPECT_EQ(st.dwCurrentState, DWORD(SERVICE_RUNNING));
    CloseServiceHandle(s);
    CloseServiceHandle(scm);
    EXPECT_NE(read_file(root_.path() + "/system/qorsys.log").find("driver smbhost64 loaded (0)"), std::string::npos);
}

TEST_F(Smbhost, IoBaseCarriesTheChipsetKindInBitZero) {
    for (DWORD code : {DWORD(IOCTL_SMBHOST_GET_IO_BASE), DWORD(IOCTL_SMBHOST_GET_IO_BASE_ALT)}) {
        SCOPED_TRACE(code);
        uint32_t base[2] = {0xdeadbeef, 0xdeadbeef};  // the second word is a canary
        auto r = control(code, base, 4, 4);
        EXPECT_EQ(r.error, 0u);
        EXPECT_EQ(r.returned, 4u);
        EXPECT_EQ(base[0], 0x0400u | SMBHOST_IO_BASE_KIND_BIT);  // kqv20: 0x2448 marker, host at 0x400
        EXPECT_EQ(base[1], 0xdeadbeefu);
    }
}

TEST_F(Smbhost, WriteWordThenReadWordOnTheBridge) {
    auto w = request(SMBHOST_WRITE_WORD, kBridge, 0x1C, {0x34, 0x12});
    auto r = control(IOCTL_SMBHOST_TRANSFER, w);
    ASSERT_EQ(r.error, 0u);
    EXPECT_EQ(r.returned, SMBHOST_REQUEST_SIZE);
    EXPECT_EQ(state()["smbus"]["bridge"]["0x1C"], 0x1234);

    auto rd = request(SMBHOST_READ_WORD, kBridge, 0x1C);
    r = control(IOCTL_SMBHOST_TRANSFER, rd);
    ASSERT_EQ(r.error, 0u);
    EXPECT_EQ(rd.count, 2u);
    EXPECT_EQ(rd.data[0], 0x34);
    EXPECT_EQ(rd.data[1], 0x12);
    EXPECT_EQ(rd.data[2], 0xC5);  // untouched past the word
    EXPECT_EQ(rd.protocol, uint32_t(SMBHOST_READ_WORD));
    EXPECT_EQ(rd.address, kBridge);  // the read bit is the driver's, not written back
    EXPECT_EQ(host_status() & kErrorBits, 0u);
}

TEST_F(Smbhost, EepromReadMatchesTheChipAndIsCached) {
    const json before = state();
    uint8_t image[SMBHOST_EEPROM_SIZE + 8];
    std::memset(image, 0xEE, sizeof(image));
    auto r = control(IOCTL_SMBHOST_READ_EEPROM, image, SMBHOST_EEPROM_SIZE, SMBHOST_EEPROM_SIZE);
    ASSERT_EQ(r.error, 0u);
    EXPECT_EQ(r.returned, SMBHOST_EEPROM_SIZE);
    std::vector<uint8_t> got(image, image + SMBHOST_EEPROM_SIZE);
    EXPECT_EQ(got, before["smbus"]["eeprom"].get<std::vector<uint8_t>>());
    EXPECT_EQ(image[SMBHOST_EEPROM_SIZE], 0xEE);
    const uint64_t after_first = transactions();
    EXPECT_EQ(after_first - before["smbus"]["transactions"].get<uint64_t>(), 128u);  // one per word

    std::memset(image, 0xEE, sizeof(image));
    r = control(IOCTL_SMBHOST_READ_EEPROM, image, SMBHOST_EEPROM_SIZE, SMBHOST_EEPROM_SIZE);
    ASSERT_EQ(r.error, 0u);
    EXPECT_EQ(std::vector<uint8_t>(image, image + SMBHOST_EEPROM_SIZE), got);
    EXPECT_EQ(transactions(), after_first) << "a cached read went to the bus";
}

}  // namespace
}  // namespace qortest
