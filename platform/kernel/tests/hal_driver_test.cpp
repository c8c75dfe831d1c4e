// The HAL from a driver in an in-process kernel host: the test driver finds the SMBus controller in
// configuration space and drives it with port I/O, as the system's SMBus driver does.
#include <gtest/gtest.h>
#include <unistd.h>
#include <windows.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "hal_testdrv_ioctl.h"
#include "qortest/inproc_host.h"
#include "qorbase/clock.h"
#include "qorbase/root.h"
#include "qorkrnl/hardware.h"
#include "qormachine/machine.h"
#include "qortest/machine_root.h"
#include "qortest/temp_root.h"

namespace {

using qor::machine::Machine;
using qor::machine::PciAddress;

// Packs the address as a PCI slot number, with the device in bits 0 to 4 and the function in bits
// 5 to 7. Device 31, function 3 gives 31 | 96 = 0x7F.
uint32_t slot_of(const PciAddress& a) { return uint32_t(a.device) | uint32_t(a.function) << 5; }

class HalDriver : public ::testing::Test {
protected:
    void SetUp() override {
        machine_ = qortest::shipped_machine("kqv20");
        ASSERT_TRUE(machine_);
        machine_->set_clock([] { return qor::base::clock::now_ns(); });
        // The host gets a bare pointer while machine_ keeps ownership. It is attached before the
        // driver is loaded, so that the driver finds a populated configuration space from its
        // first instruction.
        qor::kernel::set_hardware(machine_.get());
        ASSERT_TRUE(host_.start(QORKRNL_HALTESTDRV_PATH));
        dev_ = CreateFileA("\\\\.\\QorHalTest", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(dev_, INVALID_HANDLE_VALUE);
    }
    void TearDown() override {
        // dev_ is still INVALID_HANDLE_VALUE when an assertion ended SetUp early. The handle goes
        // first, then the host, and the hardware is detached last, while machine_ still exists.
        if (dev_ != INVALID_HANDLE_VALUE) CloseHandle(dev_);
        host_.stop();
        qor::kernel::set_hardware(nullptr);
    }
    // Request and reply travel as raw bytes of exactly sizeof(In) and sizeof(Out), so both must be
    // plain structs. When n is given it receives the returned byte count, on failure too.
    template <class In, class Out>
    bool ioctl(DWORD code, const In& in, Out& out, DWORD* n = nullptr) {
        DWORD got = 0;
        BOOL ok = DeviceIoControl(dev_, code, const_cast<In*>(&in), sizeof(In), &out, sizeof(Out), &got, nullptr);
        if (n) *n = got;
        return ok;
    }
    HalSmbusReply eeprom_word(uint8_t offset) {
        HalSmbusReply r;
        // A filled reply keeps a field that the driver never wrote from passing as a valid zero.
        std::memset(&r, 0xEE, sizeof(r));
        EXPECT_TRUE(ioctl(IOCTL_HALTEST_EEPROM_WORD, HalSmbusRequest{qor::machine::kEepromAddress, offset}, r));
        return r;
    }
    qortest::TempRoot root_;
    qor::kernel::test::InProcessHost host_;
    HANDLE dev_ = INVALID_HANDLE_VALUE;
    std::unique_ptr<Machine> machine_;
};

TEST_F(HalDriver, PortsAndConfigurationSpace) {
    auto f = machine_->pci_functions().back();
    HalPciReply reply;
    std::memset(&reply, 0xEE, sizeof(reply));
    DWORD n = 0;
    ASSERT_TRUE(ioctl(IOCTL_HALTEST_PCI_READ, HalPciRequest{f.address.bus, slot_of(f.address), 0, 64}, reply, &n));
    EXPECT_EQ(n, sizeof(reply));
    ASSERT_EQ(reply.returned, 64u);
    uint8_t want[64];
    machine_->pci_config_read(f.address, 0, want, 64);
    EXPECT_EQ(std::memcmp(reply.data, want, 64), 0);
    // The test filled the reply with 0xEE, so 0xA5 here comes from the driver's side and shows
    // that the bus read stopped after 64 bytes.
    EXPECT_EQ(reply.data[64], 0xA5);

    // Configuration mechanism one: enable bit 31, bus from bit 16, device from bit 11, function
    // from bit 8, then the register. Bus 0, device 31, function 3, register 8 gives 0x8000FB08.
    ULONG address = 0x80000000u | ULONG(f.address.bus) << 16 | ULONG(f.address.device) << 11 |
                    ULONG(f.address.function) << 8 | 0x08;
    HalPortRequest w{0xCF8, 4, address};
    uint32_t none = 0;
    ASSERT_TRUE(ioctl(IOCTL_HALTEST_PORT_WRITE, w, none));
    uint32_t value = 0xdeadbeef;
    ASSERT_TRUE(ioctl(IOCTL_HALTEST_PORT_READ, HalPortRequest{0xCFC, 4, 0}, value));
    uint32_t class_rev;
    std::memcpy(&class_rev, want + 8, 4);
    EXPECT_EQ(value, class_rev);
    // Three bytes is no port access width, so the request must fail rather than be rounded to 2 or
    // 4.
    EXPECT_FALSE(ioctl(IOCTL_HALTEST_PORT_READ, HalPortRequest{0xCFC, 3, 0}, value));
}

TEST_F(HalDriver, EepromWordsAndFaultsSeenByTheDriver) {
    auto image = machine_->eeprom_contents();
    ASSERT_EQ(image.size(), 256u);
    auto r = eeprom_word(0x10);
    EXPECT_EQ(r.io_base, *machine_->smbus_io_base());
    EXPECT_EQ(r.status & 0x1F, 0x02);  // INTR alone
    // The EEPROM word is little-endian: bytes 0x34 at 0x10 and 0x12 at 0x11 would read as 0x1234.
    EXPECT_EQ(r.word, USHORT(image[0x10] | image[0x11] << 8));

    machine_->inject_smbus_fault({qor::machine::SmbusFault::Kind::no_ack, qor::machine::kEepromAddress, 1, 0});
    r = eeprom_word(0x10);
    EXPECT_EQ(r.status & 0x1F, 0x04);  // DEV_ERR
    r = eeprom_word(0x10);             // the fault lasted one transaction
    EXPECT_EQ(r.status & 0x1F, 0x02);
    EXPECT_EQ(r.word, USHORT(image[0x10] | image[0x11] << 8));

    // Unlike the fault above with its count of 1, this one names no address and has a count of 0,
    // and it is ended by clear_smbus_faults.
    machine_->inject_smbus_fault({qor::machine::SmbusFault::Kind::collision, std::nullopt, 0, 0});
    EXPECT_EQ(eeprom_word(0x20).status & 0x1F, 0x08);  // BUS_ERR
    machine_->clear_smbus_faults();
    EXPECT_EQ(eeprom_word(0x20).status & 0x1F, 0x02);
}

TEST_F(HalDriver, SmbiosThroughWmi) {
    auto want = machine_->smbios_wmi_data();
    // Eight spare bytes behind the expected data show whether the reply ran past its reported
    // length.
    std::vector<uint8_t> buf(want.size() + 8, 0xEE);
    DWORD n = 0;
    ASSERT_TRUE(DeviceIoControl(dev_, IOCTL_HALTEST_SMBIOS, nullptr, 0, buf.data(), DWORD(buf.size()), &n, nullptr));
    ASSERT_EQ(n, want.size());
    EXPECT_EQ(std::memcmp(buf.data(), want.data(), want.size()), 0);
    EXPECT_EQ(buf[want.size()], 0xEE);
}

}  // namespace
