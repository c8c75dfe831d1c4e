// A fresh root made by qor-setup for a machine given as text (its instruments bound to the
// instrument driver), booted with qorsys; shut down after the test. The including test defines
// QOR_SETUP_PATH and QORSYS_PATH and links qormachine.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "qormachine/machine.h"
#include "qortest/instrument_machine.h"
#include "qortest/process.h"
#include "qortest/temp_root.h"

namespace qortest {

class MachineBooted : public ::testing::Test {
protected:
    // Overridden by tests that look at the machine themselves or set the environment first;
    // they call this one.
    virtual void boot(const std::string& machine_text) {
        const std::string file = root_.write("input-machine.json", machine_text);
        RunResult r = run({QOR_SETUP_PATH, "--root", root_.path(), "--machine", file});
        ASSERT_EQ(r.code, 0) << r.out;
        r = run({QORSYS_PATH, "--root", root_.path(), "--detach"});
        ASSERT_EQ(r.code, 0) << r.out;
        booted_ = true;
    }
    void boot_shipped(const char* name) { boot(read_file(*qor::machine::machine_file(name))); }
    void TearDown() override {
        if (!booted_) return;
        RunResult r = run({QORSYS_PATH, "--root", root_.path(), "--shutdown"});
        EXPECT_EQ(r.code, 0) << r.out;
    }

    TempRoot root_;
    bool booted_ = false;
};

}  // namespace qortest
