// Machine shutdown with smbhost64 loaded in an in-process kernel host: the driver asked for the
// shutdown notification, and GPIO 17 is low once the machine is down.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "qorbase/clock.h"
#include "qorbase/root.h"
#include "qorkrnl/host.h"
#include "qorkrnl/hardware.h"
#include "qormachine/machine.h"

namespace {

TEST(SmbhostShutdown, Gpio17IsLowOnceTheMachineIsDown) {
    auto path = qor::machine::machine_file("kqv20");
    ASSERT_TRUE(path);
    auto machine = qor::machine::Machine::load_file(*path);
    ASSERT_TRUE(machine);
    machine->set_clock([] { return qor::base::clock::now_ns(); });
    char tmpl[] = "/tmp/smbhost-shutdown-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    qor::base::set_root(tmpl);
    std::filesystem::create_directory(std::string(tmpl) + "/system");
    qor::kernel::set_hardware(machine.get());

    auto& host = qor::kernel::Host::instance();
    ASSERT_EQ(host.load_driver("smbhost64", SMBHOST_DRIVER_PATH), 0);
    EXPECT_EQ(machine->gpio_output(17), 1);
    host.shutdown();
    EXPECT_EQ(machine->gpio_output(17), 0);
    EXPECT_FALSE(host.is_loaded("smbhost64"));

    qor::kernel::set_hardware(nullptr);
    std::filesystem::remove_all(tmpl);
}

}  // namespace
