// The descriptor guard and the atomic file write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "qorbase/atomic_file.h"
#include "qorbase/fd.h"
#include "qorbase/log_file.h"

namespace {

using qor::base::UniqueFd;
namespace fs = std::filesystem;

// F_GETFD only reads the descriptor flags, so the probe does not disturb an open file.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceWhenItsOwnerGoes) {
    int raw;
    {
        UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        raw = fd.get();
        UniqueFd moved(std::move(fd));
        EXPECT_FALSE(fd);
        EXPECT_EQ(moved.get(), raw);
        EXPECT_TRUE(is_open(raw));
        // Move assignment is a separate path from the move construction above, and it too must
        // keep the descriptor open.
        UniqueFd other;
        other = std::move(moved);
        EXPECT_TRUE(is_open(raw));
    }
    // The check by number works because nothing opens another descriptor in between, which could
    // reuse it.
    EXPECT_FALSE(is_open(raw));
}

TEST(UniqueFd, ReleaseHandsOnAndResetCloses) {
    UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // After release the test itself owns raw, until reset hands it back.
    int raw = fd.release();
    EXPECT_FALSE(fd.valid());
    EXPECT_TRUE(is_open(raw));
    fd.reset(raw);
    EXPECT_EQ(fd.get(), raw);
    fd.reset(raw);  // the same descriptor again is not closed under itself
    EXPECT_TRUE(is_open(raw));
    fd.reset();
    EXPECT_FALSE(is_open(raw));
    UniqueFd none(-1);
    EXPECT_FALSE(none);
}

// Gives each test its own empty directory, so entries() counts only what that test left there.
class AtomicFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name into the array, so it must be writable and not a pointer
        // to a literal.
        char tmpl[] = "/tmp/qorbase-file-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    size_t entries() { return size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator())); }
    std::string dir;
};

TEST_F(AtomicFile, ReplacesTheWholeFileWithTheModeAsked) {
    std::string path = dir + "/x.ini";
    // The longer first text would leave a tail behind if the second write merely overwrote the
    // start.
    ASSERT_EQ(qor::base::write_file_atomic(path, "old contents, longer than the new"), 0);
    // The explicit length keeps the zero byte inside: 3 + 1 + 4 = 8. Without it the string would
    // end after "new".
    std::string data("new\0data", 8);
    ASSERT_EQ(qor::base::write_file_atomic(path, data, 0600), 0);
    EXPECT_EQ(read(path), data);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask removes the file type bits and keeps the permission, set-ID and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(entries(), 1u);  // no temporary left beside it
}

TEST_F(AtomicFile, RefusalBeforeRenameLeavesTheTargetAndNoTemporary) {
    std::string path = dir + "/reg";
    ASSERT_EQ(qor::base::write_file_atomic(path, "kept"), 0);
    int seen = -1;
    // The callback gets an open descriptor and refuses by returning false; the errno it sets must
    // come back as the result.
    int rc = qor::base::write_file_atomic(path, "lost", 0644, [&](int fd) {
        seen = fd;
        errno = EIO;
        return false;
    });
    EXPECT_EQ(rc, EIO);
    EXPECT_GE(seen, 0);
    EXPECT_EQ(read(path), "kept");
    EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFile, MissingFolderIsAnError) {
    // The error number is the return value itself, not -1 with errno.
    EXPECT_EQ(qor::base::write_file_atomic(dir + "/no/such/file", "x"), ENOENT);
    EXPECT_EQ(entries(), 0u);
}

}  // namespace

namespace {

// Writers in several processes share a small limit: no file passes it, one earlier file is kept,
// and every line stays whole.
TEST(AppendLog, RollsOverAtItsLimitAcrossProcesses) {
    char tmpl[] = "/tmp/qor-log.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, path = dir + "/x.log";
    const std::string line = std::string(49, 'a') + "\n";
    constexpr int kWriters = 4, kLines = 200;
    pid_t kids[kWriters];
    for (pid_t& kid : kids) {
        kid = ::fork();
        if (kid == 0) {
            for (int i = 0; i < kLines; ++i)
                if (!qor::base::append_log(path, line, 1000)) ::_exit(1);
            ::_exit(0);
        }
    }
    for (pid_t kid : kids) {
        int status = 0;
        ASSERT_EQ(::waitpid(kid, &status, 0), kid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (const std::string& f : {path, dir + "/x.1.log"}) {
        struct stat st;
        ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
        EXPECT_LE(st.st_size, 1000) << f;
        EXPECT_EQ(st.st_size % 50, 0) << f;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
    EXPECT_EQ(fs::file_size(dir + "/x.1.log"), 1000u);  // 20 whole lines: the earlier file was full
    EXPECT_FALSE(fs::exists(dir + "/x.1.1.log"));
    EXPECT_EQ(qor::base::earlier_log_file("/r/system/qorsys.log"), "/r/system/qorsys.1.log");
    EXPECT_EQ(qor::base::earlier_log_file("/r/sys.d/debug"), "/r/sys.d/debug.1");
    fs::remove_all(dir);
}

}  // namespace
