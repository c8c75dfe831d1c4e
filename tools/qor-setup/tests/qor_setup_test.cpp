#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "registry_store.h"
#include "qortest/temp_root.h"
#include "setup.h"
#include "qorbase/fd.h"

namespace fs = std::filesystem;
namespace reg = qor::win::reg;

namespace {

// Runs the qor-setup built beside this test; returns its exit status.
int qor_setup(const std::string& args) {
    // The program is looked up beside the running test executable, so the current folder does not
    // matter.
    std::string exe = fs::read_symlink("/proc/self/exe").parent_path() / "qor-setup";
    // The shell splits args, so paths passed in them must not contain spaces. Errors are merged
    // into the test's own output.
    int status = std::system((exe + " -q " + args + " 2>&1").c_str());
    // A child that ended by a signal gives -1, which matches neither the success status 0 nor the
    // failure status 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class QorSetup : public ::testing::Test {
protected:
    qortest::TempRoot root{qortest::TempRoot::Folders::bare};
};

TEST_F(QorSetup, MakesAFreshRoot) {
    std::string dir = root.host("fresh");
    ASSERT_EQ(qor_setup("--root " + dir), 0);
    for (const char* rel : {"drive_c/Windows/System32/drivers", "drive_c/Windows/SysWOW64", "drive_c/Temp", "system"})
        EXPECT_TRUE(fs::is_directory(dir + "/" + rel)) << rel;
    std::ifstream config(dir + "/config.ini");
    std::stringstream ss;
    ss << config.rdbuf();
    // The exact text is compared, so a change to the default settings in the config step must be
    // made here too.
    EXPECT_EQ(ss.str(), "[windows]\nbits=64\n");

    // Points this process at the folder the child has just filled, so that snapshot reads that
    // registry.
    qor::base::set_root(dir);
    std::shared_ptr<const reg::Tree> tree;
    ASSERT_EQ(reg::snapshot(tree), DWORD(ERROR_SUCCESS));
    for (const char* key : {"HKLM\\SOFTWARE", "HKLM\\SOFTWARE\\Wow6432Node",
                            "HKLM\\SYSTEM\\CurrentControlSet\\Services", "HKLM\\SYSTEM\\CurrentControlSet\\Control"}) {
        std::string path;
        // The keys are written with the short HKLM name, so full_path converts each one before the
        // lookup in the tree.
        ASSERT_EQ(reg::full_path(key, path), DWORD(ERROR_SUCCESS));
        EXPECT_NE(tree->find(path), nullptr) << key;
    }
}

// Whatever the umask, only the root's owner reaches the root, its registry and the registry's lock
// (a lock anyone could take would hang every registry write).
TEST_F(QorSetup, RootIsOwnerOnlyWhateverTheUmask) {
    std::string dir = root.host("open");
    const mode_t old_mask = ::umask(0);
    const int code = qor_setup("--root " + dir);
    qor::base::set_root(dir);
    ASSERT_EQ(reg::set_dword("HKLM\\SOFTWARE\\Probe", "V", 1), DWORD(ERROR_SUCCESS));
    ::umask(old_mask);
    ASSERT_EQ(code, 0);
    struct Expect {
        const char* rel;
        mode_t mode;
    };
    for (const Expect& e : {Expect{"", 0700}, Expect{"registry.reg", 0600}, Expect{"registry.reg.lock", 0600},
                            Expect{"config.ini", 0600}}) {
        struct stat st;
        ASSERT_EQ(::stat((dir + "/" + e.rel).c_str(), &st), 0) << e.rel;
        EXPECT_EQ(st.st_mode & 0777, e.mode) << e.rel;
    }
}

TEST_F(QorSetup, RefreshKeepsWhatIsThere) {
    ASSERT_EQ(qor_setup("--root " + root.path()), 0);
    // 32 differs from the default of 64, so a second run that rewrote the file would show. The
    // Port value does the same for the registry, whose standard keys are requested again on top of
    // it.
    root.write("config.ini", "[windows]\nbits=32\n");
    ASSERT_EQ(reg::set_dword("SYSTEM\\CurrentControlSet\\Services\\Svc", "Port", 1234), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(qor_setup("--root " + root.path()), 0);
    EXPECT_EQ(root.read("config.ini"), "[windows]\nbits=32\n");
    DWORD port = 0;
    EXPECT_EQ(reg::get_dword("SYSTEM\\CurrentControlSet\\Services\\Svc", "Port", port), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(port, 1234u);
}

// The registry step must refuse a file it cannot parse without replacing it by a new one, which
// would lose whatever the user could still recover.
TEST_F(QorSetup, CorruptRegistryStopsTheRunAndIsKept) {
    const std::string bad = "not a registry\n";
    root.write("registry.reg", bad);
    EXPECT_EQ(qor_setup("--root " + root.path()), 1);
    EXPECT_EQ(root.read("registry.reg"), bad);
}

TEST_F(QorSetup, UnknownStepIsAnError) {
    // The name is rejected before any step runs, hence no config.ini. The second call runs config
    // alone, so the system folder, which the folders step makes, must still be absent.
    EXPECT_EQ(qor_setup("--root " + root.path() + " --step nosuchstep"), 1);
    EXPECT_FALSE(fs::exists(root.host("config.ini")));
    EXPECT_EQ(qor_setup("--root " + root.path() + " --step config"), 0);
    EXPECT_TRUE(fs::exists(root.host("config.ini")));
    EXPECT_FALSE(fs::exists(root.host("system")));
}

TEST(QorSetupSteps, BaseStepsRunFirstInOrder) {
    auto all = qor::setup::steps();
    // Stops the test here if there are too few steps, since the next lines index the first three.
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all[0].name, "config");
    EXPECT_EQ(all[1].name, "folders");
    EXPECT_EQ(all[2].name, "registry");
    // Equal orders are allowed, as several steps share one, such as 130 and 140.
    for (size_t i = 1; i < all.size(); ++i) EXPECT_LE(all[i - 1].order, all[i].order);
}

TEST(QorSetupSteps, FailingStepStopsTheRun) {
    qortest::TempRoot root{qortest::TempRoot::Folders::bare};
    int later_ran = 0;
    // A registration cannot be undone, so these two steps stay in the list for the rest of the
    // process. Their very high orders keep them behind the real steps, and static makes them
    // register once even if the test is repeated.
    static const qor::setup::Registration fails{"zz-fails", 100000, [](qor::setup::Context&, std::string& error) {
                                                    error = "broken on purpose";
                                                    return false;
                                                }};
    // The registered step outlives this test's stack frame, so it reaches the counter through a
    // static pointer that is set again on each run, instead of capturing a local by reference.
    static int* later = nullptr;
    later = &later_ran;
    static const qor::setup::Registration after{"zz-later", 100001, [](qor::setup::Context&, std::string&) {
                                                    ++*later;
                                                    return true;
                                                }};
    qor::setup::Context ctx;
    ctx.root = root.path();
    std::ostringstream err;
    // Both steps are selected and zz-fails sorts first, so a counter still at 0 shows that the run
    // stopped there.
    EXPECT_FALSE(qor::setup::run_steps(ctx, {"zz-fails", "zz-later"}, err));
    EXPECT_NE(err.str().find("step zz-fails failed: broken on purpose"), std::string::npos) << err.str();
    EXPECT_EQ(later_ran, 0);
    // Run alone, the later step succeeds, which shows that it was the failure and not the
    // selection that held it back.
    EXPECT_TRUE(qor::setup::run_steps(ctx, {"zz-later"}, err));
    EXPECT_EQ(later_ran, 1);
}

TEST(QorSetupInstall, CopiesABuiltModuleToItsWindowsPath) {
    qortest::TempRoot root{qortest::TempRoot::Folders::bare};
    fs::create_directories(root.host("build/lib"));
    root.write("build/lib/libfake.so", "ELF v1");
    qor::setup::Context ctx;
    ctx.root = root.path();
    ctx.build_dir = root.host("build");
    std::string error;
    ASSERT_TRUE(ctx.install_module("libfake.so", "C:\\Windows\\System32\\Fake.dll", error)) << error;
    std::string target = root.host("drive_c/Windows/System32/Fake.dll");
    EXPECT_EQ(root.read("drive_c/Windows/System32/Fake.dll"), "ELF v1");
    struct stat before;
    ASSERT_EQ(::stat(target.c_str(), &before), 0);
    EXPECT_EQ(before.st_mode & 0777, 0700u);  // the root's programs are its owner's alone

    // A reinstall replaces the file rather than writing into the one a process may have mapped.
    qor::base::UniqueFd fd(::open(target.c_str(), O_RDONLY));
    root.write("build/lib/libfake.so", "ELF v2, longer");
    ASSERT_TRUE(ctx.install_module("libfake.so", "c:\\windows\\system32\\fake.dll", error)) << error;
    char buf[16] = {};
    EXPECT_EQ(::pread(fd.get(), buf, sizeof buf - 1, 0), 6);
    EXPECT_STREQ(buf, "ELF v1");
    fd.reset();
    EXPECT_EQ(root.read("drive_c/Windows/System32/Fake.dll"), "ELF v2, longer");

    EXPECT_FALSE(ctx.install_module("missing.so", "C:\\Windows\\System32\\M.dll", error));
    EXPECT_NE(error.find("no built module"), std::string::npos) << error;
    EXPECT_FALSE(ctx.install_module("libfake.so", "D:\\x.dll", error));
    EXPECT_NE(error.find("not a path on drive C:"), std::string::npos) << error;
    for (const auto& e : fs::directory_iterator(root.host("drive_c/Windows/System32")))
        EXPECT_EQ(e.path().filename().string().find(".qor-setup."), std::string::npos) << "temporary left behind";
}

}  // namespace

namespace {

// The system module drivers are registered in both views for the slot-1 module the machine has,
// and a refresh onto another machine leaves only that machine's.
TEST_F(QorSetup, RegistersTheMachinesSystemModuleDrivers) {
    // The folder sm is used for both runs, so the second one is a refresh that has to clear what
    // the first registered.
    const std::string dir = root.host("sm");
    const std::string kqe = "SOFTWARE\\PXISA\\Services\\System Modules\\QOR Instruments Corporation\\KQE-8426";
    const std::string kqe32 =
        "SOFTWARE\\Wow6432Node\\PXISA\\Services\\System Modules\\QOR Instruments Corporation\\KQE-8426";
    const std::string lqv = "SOFTWARE\\PXISA\\Services\\System Modules\\QOR Instruments Corporation\\LQV05";
    const std::string lqv32 =
        "SOFTWARE\\Wow6432Node\\PXISA\\Services\\System Modules\\QOR Instruments Corporation\\LQV05";
    auto library = [](const std::string& key) {
        // The placeholder is returned when there is no Library value, so a removed registration
        // can be compared like any other result.
        std::string value = "(none)";
        reg::get_string(key, "Library", value);
        return value;
    };

    // A machine with both modules, then one without the controller.
    ASSERT_EQ(qor_setup("--root " + dir + " --machine multi"), 0);
    // The registry helpers in this process must read the root that the child wrote.
    qor::base::set_root(dir);
    EXPECT_EQ(library(kqe), "C:\\Windows\\System32\\QORPXIeSMDu.dll");
    // KQE-8426 has no separate 32-bit build, so both views name the same System32 file. LQV05 has
    // one, so its 32-bit view names the SysWOW64 copy.
    EXPECT_EQ(library(kqe32), "C:\\Windows\\System32\\QORPXIeSMDu.dll");
    EXPECT_EQ(library(lqv), "C:\\Windows\\System32\\ZNDPXIeSMu.dll");
    EXPECT_EQ(library(lqv32), "C:\\Windows\\SysWOW64\\ZNDPXIeSMu.dll");
    EXPECT_TRUE(fs::exists(dir + "/drive_c/Windows/System32/QORPXIeSMDu.dll"));
    EXPECT_TRUE(fs::exists(dir + "/drive_c/Windows/System32/ZNDPXIeSMu.dll"));
    EXPECT_TRUE(fs::exists(dir + "/drive_c/Windows/SysWOW64/ZNDPXIeSMu.dll"));

    // An explicit --machine replaces the stored machine at order 300, and the registration step at
    // 310 then reads the new one.
    ASSERT_EQ(qor_setup("--root " + dir + " --machine lqv05"), 0);
    EXPECT_EQ(library(lqv), "C:\\Windows\\System32\\ZNDPXIeSMu.dll");
    EXPECT_EQ(library(lqv32), "C:\\Windows\\SysWOW64\\ZNDPXIeSMu.dll");
    // Only the registrations are expected to go; nothing is asserted about the DLL that the first
    // run installed.
    EXPECT_EQ(library(kqe), "(none)");
    EXPECT_EQ(library(kqe32), "(none)");

    // The 32-bit build really is one: an i386 ELF object.
    std::ifstream dll(dir + "/drive_c/Windows/SysWOW64/ZNDPXIeSMu.dll", std::ios::binary);
    // Twenty bytes cover the 16-byte ELF identification, the type and the machine field. Index 4
    // is the class, and index 18 is the low byte of the little-endian machine number.
    char ident[20] = {};
    dll.read(ident, sizeof(ident));
    EXPECT_EQ(ident[4], 1) << "ELFCLASS32";
    EXPECT_EQ(uint8_t(ident[18]), 3) << "EM_386";
}

}  // namespace
