#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "reg_text.h"
#include "qortest/temp_root.h"
#include "qorbase/fd.h"

namespace {

using namespace qor::regtool;

// `status` stays -1 when no pipe could be made, and is set to -1 when the child did not exit
// normally.
struct Outcome {
    int status = -1;
    std::string out, err;
};

// Reads until end of file, which a pipe reports only once every copy of its write end is closed. A
// read error ends the loop too.
std::string read_fd(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, size_t(n));
    return s;
}

// Runs the qor-reg built beside this test.
Outcome qor_reg(const std::vector<std::string>& args, const std::string& input = {}) {
    // The link names the running test binary, so the tool is found whatever the working directory
    // is.
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "qor-reg";
    auto in = qor::base::make_pipe(), out = qor::base::make_pipe(), err = qor::base::make_pipe();
    if (!in.read || !out.read || !err.read) return {};
    pid_t pid = ::fork();
    // The child puts the pipes on its standard streams. If execv fails it leaves with 127 through
    // _exit, which skips the exit handlers and stream buffers inherited from the test.
    if (pid == 0) {
        ::dup2(in.read.get(), 0);
        ::dup2(out.write.get(), 1);
        ::dup2(err.write.get(), 2);
        // The dup2 copies stay open. The originals must go, above all the write end of `in`: while
        // the child held it, its own standard input would never end.
        for (auto* p : {&in, &out, &err}) {
            p->read.reset();
            p->write.reset();
        }
        // The pointers refer to `exe` and `args`, which outlive the call, and execv needs the
        // closing null.
        std::vector<char*> argv{const_cast<char*>(exe.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
    }
    // The parent drops the ends the child uses. Holding on to the write ends of `out` and `err`
    // would keep read_fd waiting forever.
    in.read.reset();
    out.write.reset();
    err.write.reset();
    if (!input.empty() && ::write(in.write.get(), input.data(), input.size()) < 0) ::perror("write");
    // Closing the write end gives the child its end of input, which `import -` waits for.
    in.write.reset();
    Outcome r;
    r.out = read_fd(out.read.get());
    r.err = read_fd(err.read.get());
    out.read.reset();
    err.read.reset();
    // The output is drained before the wait, because a child blocked on a full pipe would never
    // exit.
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

class QorReg : public ::testing::Test {
protected:
    qortest::TempRoot root{qortest::TempRoot::Folders::bare};
    // `args` is taken by value so that --root can be put in front of the command, where the
    // caller's list stays unchanged.
    Outcome run(std::vector<std::string> args, const std::string& input = {}) {
        args.insert(args.begin(), {"--root", root.path()});
        return qor_reg(args, input);
    }
};

// The key is addressed as HKLM, with no root name and as HKEY_LOCAL_MACHINE, and all three must
// reach the same place.
TEST_F(QorReg, SetQueryDelete) {
    ASSERT_EQ(run({"set", "HKLM\\SYSTEM\\CurrentControlSet\\services\\Svc", "Port", "REG_DWORD", "9999"}).status, 0);
    ASSERT_EQ(run({"set", "SYSTEM\\CurrentControlSet\\services\\Svc", "Name", "REG_SZ", "Trigger manager"}).status, 0);
    // The path is asked for with a lower-case "system" but printed in its stored case, and 9999
    // comes back as 0x270f.
    Outcome q = run({"query", "HKEY_LOCAL_MACHINE\\system\\CurrentControlSet\\services\\Svc"});
    EXPECT_EQ(q.status, 0) << q.err;
    EXPECT_EQ(q.out,
              "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\services\\Svc\n"
              "    Port    REG_DWORD    0x270f\n"
              "    Name    REG_SZ    Trigger manager\n");
    q = run({"query", "SYSTEM\\CurrentControlSet\\services\\Svc", "port"});
    EXPECT_EQ(q.out, "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\services\\Svc\n    Port    REG_DWORD    0x270f\n");
    // This key has no values, only a subkey, which is listed by its full path after a blank line.
    q = run({"query", "SYSTEM\\CurrentControlSet\\services"});
    EXPECT_EQ(q.out,
              "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\services\n\n"
              "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\services\\Svc\n");

    EXPECT_EQ(run({"delete", "SYSTEM\\CurrentControlSet\\services\\Svc", "Port"}).status, 0);
    q = run({"query", "SYSTEM\\CurrentControlSet\\services\\Svc", "Port"});
    EXPECT_EQ(q.status, 1);
    EXPECT_NE(q.err.find("value not found"), std::string::npos) << q.err;
    // The key still has subkeys here. Deleting it must take the whole subtree along, so the query
    // for Svc then finds no key.
    EXPECT_EQ(run({"delete", "SYSTEM\\CurrentControlSet"}).status, 0);
    q = run({"query", "SYSTEM\\CurrentControlSet\\services\\Svc"});
    EXPECT_EQ(q.status, 1);
    EXPECT_NE(q.err.find("key not found"), std::string::npos) << q.err;
}

// A write through the 32-bit view lands under Wow6432Node. The plain path must not see it without
// --view 32, while the same view finds it again.
TEST_F(QorReg, ThirtyTwoBitView) {
    ASSERT_EQ(run({"--view", "32", "set", "SOFTWARE\\PXISA", "v", "REG_DWORD", "1"}).status, 0);
    EXPECT_EQ(run({"query", "SOFTWARE\\Wow6432Node\\PXISA", "v"}).status, 0);
    EXPECT_EQ(run({"query", "SOFTWARE\\PXISA"}).status, 1);
    EXPECT_EQ(run({"--view", "32", "query", "SOFTWARE\\PXISA", "v"}).status, 0);
    EXPECT_NE(run({"--view", "16", "query", "SOFTWARE"}).status, 0);
}

// Export must return the imported text byte for byte. The C++ literal doubles the file's own
// escapes: four backslashes here are two in the file and one in the value.
TEST_F(QorReg, ImportAndExport) {
    const std::string text =
        "Windows Registry Editor Version 5.00\n\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\PXISA\\Services\\System Modules\\Kelrin\\KQE-8426]\n"
        "\"Library\"=\"C:\\\\Windows\\\\System32\\\\QORPXIeSMDu.dll\"\n\n";
    root.write("in.reg", text);
    Outcome r = run({"import", root.host("in.reg")});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run({"export", "SOFTWARE\\PXISA\\Services\\System Modules\\Kelrin\\KQE-8426"});
    EXPECT_EQ(r.out, text);
    // The minus sign before the key name deletes the key with everything below it. This import
    // arrives through standard input.
    r = run({"import", "-"}, "Windows Registry Editor Version 5.00\n\n[-HKEY_LOCAL_MACHINE\\SOFTWARE\\PXISA]\n");
    ASSERT_EQ(r.status, 0) << r.err;
    r = run({"export"});
    EXPECT_EQ(r.out.find("PXISA"), std::string::npos) << r.out;
}

TEST_F(QorReg, MalformedImportSaysWhereAndChangesNothing) {
    ASSERT_EQ(run({"set", "SOFTWARE\\Keep", "v", "REG_SZ", "x"}).status, 0);
    const std::string before = root.read("registry.reg");
    root.write("bad.reg",
               "Windows Registry Editor Version 5.00\n\n[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Keep]\n"
               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\New]\n\"a\"=dword:xyz\n");
    Outcome r = run({"import", root.host("bad.reg")});
    EXPECT_EQ(r.status, 2);  // the file did not load
    EXPECT_NE(r.err.find("line 5: bad hex digit in dword: value (nothing imported)"), std::string::npos) << r.err;
    EXPECT_EQ(root.read("registry.reg"), before);
}

// Exit codes: 2 for what was typed wrong or did not load, 1 for an operation that failed.
TEST_F(QorReg, ErrorsAreReported) {
    Outcome r = run({"set", "SOFTWARE\\X", "v", "REG_WORD", "1"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("unknown type"), std::string::npos);
    r = run({"set", "SOFTWARE\\X", "v", "REG_DWORD", "4294967296"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("not a 32-bit number"), std::string::npos);
    r = run({"set", "SOFTWARE\\\\X", "v", "REG_SZ", "x"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("bad key path"), std::string::npos);
    r = run({"import", root.host("missing.reg")});
    EXPECT_EQ(r.status, 2);
    r = qor_reg({"--root", root.host("nowhere"), "export"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("not a folder"), std::string::npos);
    r = run({"delete", "HKLM"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("access denied"), std::string::npos);
    EXPECT_EQ(run({}).status, 2);
    EXPECT_EQ(run({"--view", "16", "export"}).status, 2);
}

// `bytes` is compared only when `ok` is true, so the failing cases leave it empty.
struct EncodeCase {
    const char* type;
    const char* text;
    bool ok;
    std::vector<BYTE> bytes;
};

TEST(QorRegText, EncodeData) {
    const EncodeCase cases[] = {
        {"REG_SZ", "abc", true, {'a', 'b', 'c', 0}},
        {"reg_expand_sz", "%X%", true, {'%', 'X', '%', 0}},
        {"REG_MULTI_SZ", "a\\0bc", true, {'a', 0, 'b', 'c', 0, 0}},
        {"REG_MULTI_SZ", "", true, {0}},
        {"REG_DWORD", "0x10", true, {0x10, 0, 0, 0}},
        {"REG_DWORD", "4294967295", true, {0xff, 0xff, 0xff, 0xff}},
        {"REG_DWORD", "-1", false, {}},
        {"REG_DWORD", "12abc", false, {}},
        {"REG_QWORD", "0x0102030405060708", true, {8, 7, 6, 5, 4, 3, 2, 1}},
        {"REG_BINARY", "0aFF,10", true, {0x0a, 0xff, 0x10}},
        {"REG_BINARY", "abc", false, {}},
        {"REG_BINARY", "zz", false, {}},
        {"REG_NONE", "", true, {}},
    };
    for (const auto& c : cases) {
        auto type = type_from_name(c.type);
        ASSERT_TRUE(type) << c.type;
        std::vector<BYTE> out;
        std::string error;
        EXPECT_EQ(encode_data(*type, c.text, out, error), c.ok) << c.type << " " << c.text;
        if (c.ok) {
            EXPECT_EQ(out, c.bytes) << c.type << " " << c.text;
        } else {
            // A refused text must also come with a message for the user.
            EXPECT_FALSE(error.empty());
        }
    }
    EXPECT_FALSE(type_from_name("REG_WORD"));
}

TEST(QorRegText, DescribeData) {
    using qor::win::reg::Value;
    EXPECT_EQ(describe_data(Value{"", REG_SZ, {'h', 'i', 0}}), "hi");
    EXPECT_EQ(describe_data(Value{"", REG_MULTI_SZ, {'a', 0, 'b', 0, 0}}), "a\\0b");
    EXPECT_EQ(describe_data(Value{"", REG_DWORD, {0x0f, 0x27, 0, 0}}), "0x270f");
    // Two bytes are too few for a REG_DWORD, so they are shown as hex in stored order and not as a
    // number.
    EXPECT_EQ(describe_data(Value{"", REG_DWORD, {0x0f, 0x27}}), "0F27");
    EXPECT_EQ(describe_data(Value{"", REG_BINARY, {0xab, 0x01}}), "AB01");
    EXPECT_EQ(type_name(0x99), "REG_0x99");
}

}  // namespace
