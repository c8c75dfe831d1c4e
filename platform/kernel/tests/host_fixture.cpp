/*
 * Starts a kernel host with the test driver for each test and stops it afterwards, with helpers
 * that reach the driver through ordinary Win32 calls. SetUp runs the before_start hook first, so a
 * test can prepare the root; if the start fails, the test body is skipped.
 */
#include "host_fixture.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "qorbase/root.h"
#include "qorkrnl/host.h"
#include "qorsys/protocol.h"
#include "qorsys/wire.h"

namespace qor::kernel::test {

void HostFixture::SetUp() {
    before_start();

    ASSERT_TRUE(host_.start(QORKRNL_TESTDRV_PATH));
}

void HostFixture::TearDown() { host_.stop(); }

HANDLE HostFixture::open(const char* path, DWORD access) {
    return CreateFileA(path, access, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

TestStats HostFixture::stats(HANDLE h) {
    TestStats s;
    // The fill makes fields the driver left unwritten stand out.
    std::memset(&s, 0xEE, sizeof(s));
    DWORD n = 0;
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_TEST_STATS, nullptr, 0, &s, sizeof(s), &n, nullptr));
    EXPECT_EQ(n, sizeof(s));
    return s;
}

// A file that cannot be opened reads as an empty string.
std::string HostFixture::read_file(const std::string& path) const {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace qor::kernel::test
