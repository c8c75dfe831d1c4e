// One exit-code convention for every tool, said in each --help: 0 done, 1 the operation failed,
// 2 a usage error or something needed did not load.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qortest/process.h"
#include "qortest/temp_root.h"

namespace {

// One command line, the tool's path first, and the exit code it must end with.
struct Case {
    std::vector<std::string> argv;
    int code;
};

TEST(ToolExitCodes, OneConventionAcrossTheTools) {
    qortest::TempRoot root;
    // Nothing creates this path, so a tool pointed at it has no root to load (2). The temporary
    // root itself exists, so there the tool gets as far as trying the operation, which then fails
    // (1).
    const std::string missing = root.path() + "/nowhere";
    const Case cases[] = {
        {{PXIINFO_EXE, "--root", missing}, 2},
        {{PXIINFO_EXE, "--root", missing, "--json"}, 2},
        {{PXIINFO_EXE, "--bogus"}, 2},
        {{PXITRIG_EXE, "--root", missing, "status"}, 2},
        {{QOR_MACHINE_EXE, "--root", missing, "show"}, 2},
        {{QOR_MACHINE_EXE, "--machine", "no-such-machine", "show"}, 2},
        {{QOR_MACHINE_EXE, "show", "--bogus"}, 2},
        {{QOR_MACHINE_EXE}, 2},
        {{QOR_MACHINE_EXE, "--root", root.path(), "show"}, 1},  // no qorsys runs there
        {{QOR_MACHINE_EXE, "list"}, 0},
        {{QOR_REG_EXE, "--root", missing, "export"}, 2},
        {{QOR_REG_EXE, "--root", root.path(), "delete", "HKLM"}, 1},
        {{QOR_SETUP_EXE, "-q"}, 2},
        {{QOR_SETUP_EXE, "--bogus"}, 2},
    };
    for (const Case& c : cases) {
        const auto r = qortest::run(c.argv);
        std::string shown;
        for (const auto& a : c.argv) shown += a + " ";
        // EXPECT goes on after a mismatch, so one run shows every wrong case; the joined command
        // line tells which one it was.
        EXPECT_EQ(r.code, c.code) << shown << "\n" << r.out;
    }
    for (const char* tool : {PXIINFO_EXE, PXITRIG_EXE, QOR_MACHINE_EXE, QOR_REG_EXE, QOR_SETUP_EXE}) {
        const auto r = qortest::run({tool, "--help"});
        EXPECT_EQ(r.code, 0) << tool;
        // Only the start of the sentence is searched for, so a tool's own footer may stand before
        // it.
        EXPECT_NE(r.out.find("Exit status: 0 done, 1 the operation failed, 2 a usage error"), std::string::npos)
            << tool << "\n"
            << r.out;
    }
}

}  // namespace
