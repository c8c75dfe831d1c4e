// qor-setup's machine and pxisys steps, run as a person runs qor-setup.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "qormachine/machine.h"

namespace {

namespace fs = std::filesystem;

// Runs the qor-setup executable on temporary roots and compares the files it leaves there with the
// shipped machine files. Each test owns one root, which is created with the object and deleted
// with it. Setup's output is discarded, so tests judge by the exit code and by the files; a run
// ended by a signal counts as -1. A file that is missing reads as an empty string.
struct Root {
    fs::path dir;
    Root() {
        char tmpl[] = "/tmp/qor-machine-setup-XXXXXX";
        dir = ::mkdtemp(tmpl);
    }
    ~Root() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    int setup(const std::string& args) const {
        const std::string cmd =
            std::string(QOR_SETUP_EXE) + " -q --root " + dir.string() + " " + args + " >/dev/null 2>&1";
        const int st = std::system(cmd.c_str());
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    std::string read(const std::string& rel) const {
        std::ifstream in(dir / rel, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

// The expected bytes: setup must copy a machine file unchanged, so tests compare whole texts.
std::string shipped(const std::string& name) {
    auto p = qor::machine::machine_file(name);
    EXPECT_TRUE(p) << name;
    std::ifstream in(*p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(QorMachineSetupStep, NewRootGetsTheDefaultMachineAndItsDescription) {
    Root r;
    ASSERT_EQ(r.setup(""), 0);
    EXPECT_EQ(r.read("machine.json"), shipped("kqv20"));
    const std::string ini = r.read("drive_c/Windows/pxisys.ini");
    EXPECT_NE(ini.find("Model = \"KQV20\""), std::string::npos) << ini;
    // Both file names must carry the same description.
    EXPECT_EQ(r.read("drive_c/Windows/pxiesys.ini"), ini);
}

TEST(QorMachineSetupStep, MachineOptionReplacesAndRefreshKeepsIt) {
    Root r;
    ASSERT_EQ(r.setup("--machine kqv20a"), 0);
    EXPECT_EQ(r.read("machine.json"), shipped("kqv20a"));
    EXPECT_NE(r.read("drive_c/Windows/pxiesys.ini").find("Model = \"KQV20A\""), std::string::npos);
    // A second run without --machine must keep the chosen machine and not go back to the default
    // kqv20.
    ASSERT_EQ(r.setup(""), 0);
    EXPECT_EQ(r.read("machine.json"), shipped("kqv20a"));
    auto path = qor::machine::machine_file("lqv05");
    ASSERT_TRUE(path);
    // The option takes a path to a file as well as a name.
    ASSERT_EQ(r.setup("--machine " + *path), 0);
    EXPECT_EQ(r.read("machine.json"), shipped("lqv05"));
    EXPECT_NE(r.read("drive_c/Windows/pxisys.ini").find("AddressInfo = \"SMBus1\""), std::string::npos);
}

TEST(QorMachineSetupStep, UnknownOrBrokenMachineFailsAndLeavesTheRootsMachine) {
    Root r;
    // A machine other than the default goes in first, so a failed run that fell back to the
    // default would show.
    ASSERT_EQ(r.setup("--machine kqv11a"), 0);
    EXPECT_NE(r.setup("--machine no-such-machine"), 0);
    EXPECT_EQ(r.read("machine.json"), shipped("kqv11a"));
    const fs::path broken = r.dir / "broken.json";
    // Valid JSON whose content is refused, so the check must go beyond parsing. The temporary
    // stream closes the file before setup reads it.
    std::ofstream(broken) << "{\"name\": \"x\", \"pci\": [{\"dev\": \"99.0\"}]}";
    EXPECT_NE(r.setup("--machine " + broken.string()), 0);
    EXPECT_EQ(r.read("machine.json"), shipped("kqv11a"));
}

}  // namespace
