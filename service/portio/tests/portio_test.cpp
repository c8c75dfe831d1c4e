/*
 * Checks which port-I/O library is chosen, how failures are remembered and what reads return. Each
 * test installs its libraries into a fresh root first and calls setup afterwards, since the choice
 * is made once from what is there at that moment. Successful back ends are verified by reading a
 * PCI id through the ports and comparing it with the id taken directly from the machine file.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>

#include "qortest/machine_root.h"
#include "qorsvc/portio.h"

namespace {

namespace pio = qor::svc::portio;
using qortest::MachineRoot;

// Vendor and device of bus 0, device 0 as the machine file itself has it.
uint32_t expected_id(const std::string& machine) {
    // Reads configuration offset 0 without any port library, giving an independent value to
    // compare with: the vendor is in the low 16 bits and the device in the high 16.
    auto m = qor::machine::Machine::load_file(*qor::machine::machine_file(machine));
    uint32_t id = 0xdeadbeef;
    m->pci_config_read({0, 0, 0}, 0, &id, 4);
    return id;
}

// The id of bus 0, device 0 through mechanism #1 on whatever library is set up.
uint32_t conf1_id() {
    // The address must be written first, as it selects what 0xCFC shows. Bit 31 enables the
    // access; the zero bits below it select bus 0, device 0, function 0, register 0.
    pio::write_dword(0xCF8, 0x80000000u);
    return pio::read_dword(0xCFC);
}

class PortIo : public ::testing::Test {
protected:
    void SetUp() override {
        // The port-I/O state is global to the process and would otherwise carry a result over from
        // an earlier test.
        pio::reset_for_tests();
        ASSERT_TRUE(root.use_machine("kqv20"));
    }
    void TearDown() override {
        // Cleanup shuts down a library that is ready but ignores a failed result; the reset after
        // it clears that too.
        pio::cleanup();
        pio::reset_for_tests();
    }
    MachineRoot root;
};

TEST_F(PortIo, CompleteDirectIoIsChosenOverWinIo) {
    ASSERT_NO_THROW(root.install(DIRECTIO_DLL, "DirectIOLib32.dll"));
    ASSERT_NO_THROW(root.install(WINIO_DLL, "WinIo32.dll"));
    EXPECT_EQ(pio::setup_result(), pio::kNotTried);
    ASSERT_EQ(pio::setup(), pio::kReady);
    EXPECT_EQ(pio::backend(), pio::Backend::direct_io);
    EXPECT_NE(GetModuleHandleA("DirectIOLib32.dll"), nullptr);
    // Both libraries are installed, so this shows that WinIo was not even loaded.
    EXPECT_EQ(GetModuleHandleA("WinIo32.dll"), nullptr);
    EXPECT_EQ(conf1_id(), expected_id("kqv20"));
}

TEST_F(PortIo, WinIoServesWhenDirectIoIsAbsent) {
    ASSERT_NO_THROW(root.install(WINIO_DLL, "WinIo32.dll"));
    ASSERT_EQ(pio::setup(), pio::kReady);
    EXPECT_EQ(pio::backend(), pio::Backend::win_io);
    EXPECT_EQ(conf1_id(), expected_id("kqv20"));
}

TEST_F(PortIo, WinIoUnderItsOtherName) {
    // Without WinIo32.dll the loader goes on to this second name.
    ASSERT_NO_THROW(root.install(WINIO_DLL, "WinIo.dll"));
    ASSERT_EQ(pio::setup(), pio::kReady);
    EXPECT_EQ(pio::backend(), pio::Backend::win_io);
}

TEST_F(PortIo, DirectIoLackingReadPortFailsWithoutFallingBack) {
    ASSERT_NO_THROW(root.install(DIRECTIO_NOREAD_DLL, "DirectIOLib32.dll"));
    ASSERT_NO_THROW(root.install(WINIO_DLL, "WinIo32.dll"));
    EXPECT_EQ(pio::setup(), pio::kFailed);
    EXPECT_EQ(pio::backend(), pio::Backend::none);
    // A null handle here shows that the failure did not lead to a try of the complete WinIo
    // library beside it.
    EXPECT_EQ(GetModuleHandleA("WinIo32.dll"), nullptr);
    EXPECT_EQ(GetModuleHandleA("DirectIOLib32.dll"), nullptr);  // freed again
}

TEST_F(PortIo, NoLibraryFailsOnceAndIsNotTriedAgain) {
    EXPECT_EQ(pio::setup(), pio::kFailed);
    // A library that appears afterwards is not picked up: the failure is remembered.
    ASSERT_NO_THROW(root.install(DIRECTIO_DLL, "DirectIOLib32.dll"));
    EXPECT_EQ(pio::setup(), pio::kFailed);
    EXPECT_EQ(GetModuleHandleA("DirectIOLib32.dll"), nullptr);
    // Cleanup of a failed setup does nothing, so the failure stays remembered.
    pio::cleanup();
    EXPECT_EQ(pio::setup_result(), pio::kFailed);
}

TEST_F(PortIo, InitialisationFailureFreesTheLibrary) {
    // The library loads and has its exports, but without a machine file its initialisation fails,
    // which exercises the last failure path of setup.
    std::filesystem::remove(root.path() + "/machine.json");
    ASSERT_NO_THROW(root.install(DIRECTIO_DLL, "DirectIOLib32.dll"));
    EXPECT_EQ(pio::setup(), pio::kFailed);
    EXPECT_EQ(GetModuleHandleA("DirectIOLib32.dll"), nullptr);
}

TEST_F(PortIo, CleanupForgetsTheResultAndSetupRunsAgain) {
    ASSERT_NO_THROW(root.install(DIRECTIO_DLL, "DirectIOLib32.dll"));
    ASSERT_EQ(pio::setup(), pio::kReady);
    pio::cleanup();
    EXPECT_EQ(pio::setup_result(), pio::kNotTried);
    EXPECT_EQ(pio::backend(), pio::Backend::none);
    EXPECT_EQ(GetModuleHandleA("DirectIOLib32.dll"), nullptr);
    ASSERT_EQ(pio::setup(), pio::kReady);
    EXPECT_EQ(conf1_id(), expected_id("kqv20"));
}

TEST_F(PortIo, ReadsWithoutALibraryGiveZero) {
    // Setup has not been called here, so there is no function pointer to call and the result check
    // must answer first.
    EXPECT_EQ(pio::read_byte(0xCF8), 0);
    EXPECT_EQ(pio::read_word(0xCF8), 0);
    EXPECT_EQ(pio::read_dword(0xCFC), 0u);
    pio::write_dword(0xCF8, 0x80000000u);  // must not crash
}

// Byte and word reads give the low part of what the library returns, for both libraries.
TEST_F(PortIo, WidthsOfReadsOnBothLibraries) {
    for (const char* lib : {DIRECTIO_DLL, WINIO_DLL}) {
        SCOPED_TRACE(lib);
        // DirectIO is preferred, so the copy from the first pass must go before WinIo can be
        // chosen in the second. On the first pass there is nothing to remove, which is not an
        // error.
        std::filesystem::remove(root.system32() + "/DirectIOLib32.dll");
        ASSERT_NO_THROW(root.install(lib, std::strstr(lib, "WinIo") ? "WinIo32.dll" : "DirectIOLib32.dll"));
        ASSERT_EQ(pio::setup(), pio::kReady);
        const uint32_t id = expected_id("kqv20");
        pio::write_dword(0xCF8, 0x80000000u);
        // For an id of 0x11223344, the word at 0xCFC is 0x3344, the word at 0xCFE is 0x1122 and
        // the byte at 0xCFD is 0x33.
        EXPECT_EQ(pio::read_word(0xCFC), id & 0xFFFF);
        EXPECT_EQ(pio::read_word(0xCFE), id >> 16);
        EXPECT_EQ(pio::read_byte(0xCFD), (id >> 8) & 0xFF);
        // Mechanism #1's address register reads back what was written.
        EXPECT_EQ(pio::read_dword(0xCF8), 0x80000000u);
        // Without this the second pass would get the remembered result and test the first library
        // again.
        pio::cleanup();
    }
}

}  // namespace
