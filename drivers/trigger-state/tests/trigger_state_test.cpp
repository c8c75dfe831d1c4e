// The trigger state driver loaded by qorsys on a fresh root, reached through real handles from the
// test process and from client processes.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "qorpxi/trigmgr_table.h"
#include "qortest/trigger_state_fixture.h"

namespace qortest {
namespace {

// The helpers split the two ways in: read_table uses the fixture's own handle dev_, while
// run_clients stores from separate processes, so a store that read_table sees has crossed a
// process boundary. records_whole only looks at bytes and needs no driver.
class TriggerState : public TriggerStateBooted {
protected:
    // The driver's table as a read returns it; fails the test when the read does.
    std::vector<uint8_t> read_table() {
        // The 0xde fill makes bytes the driver leaves unwritten stand out, since the tests expect
        // zeros or known stamps.
        std::vector<uint8_t> t(TRIGMGR_TABLE_SIZE, 0xde);
        // Preset to nonsense so that the size check below proves the call stored a length.
        DWORD n = 0xdeadbeef;
        EXPECT_TRUE(DeviceIoControl(dev_, IOCTL_TRIGMGR_READ_INFO, t.data(), DWORD(t.size()), t.data(), DWORD(t.size()),
                                    &n, nullptr))
            << GetLastError();
        EXPECT_EQ(n, TRIGMGR_TABLE_SIZE);
        return t;
    }

    // Runs trigger_state_client processes at once; their exit codes.
    static std::vector<int> run_clients(const std::vector<std::vector<std::string>>& args) {
        std::vector<pid_t> pids;
        // Each argv is taken by copy because the program path is put in front of it; p points into
        // that copy's strings, which must live until posix_spawn returns.
        for (auto argv : args) {
            argv.insert(argv.begin(), TRIGGER_STATE_CLIENT);
            std::vector<char*> p;
            for (auto& a : argv) p.push_back(a.data());
            p.push_back(nullptr);
            pid_t pid = -1;
            EXPECT_EQ(::posix_spawn(&pid, p[0], nullptr, nullptr, p.data(), environ), 0);
            pids.push_back(pid);
        }
        // Waiting starts only after every client has been spawned; waiting inside the first loop
        // would run them one after another and remove the overlap the concurrency test needs.
        std::vector<int> codes;
        for (pid_t pid : pids) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            // A client killed by a signal gets 128 plus the signal number, so signal 9 gives 137
            // and can't pass for a clean exit.
            codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
        return codes;
    }

    // Every chassis record of the table is filled with one byte; false and the first mixed record
    // otherwise.
    static bool records_whole(const std::vector<uint8_t>& t, int* torn = nullptr) {
        for (int r = 0; r < TRIGMGR_MAX_CHASSIS; ++r) {
            const uint8_t* rec = t.data() + TRIGMGR_HEADER_SIZE + r * TRIGMGR_RECORD_SIZE;
            // Comparing each byte with the first finds a mix of two stamps, but not which store
            // was meant to win; the callers check that separately.
            for (size_t i = 1; i < TRIGMGR_RECORD_SIZE; ++i)
                if (rec[i] != rec[0]) {
                    if (torn) *torn = r;
                    return false;
                }
        }
        return true;
    }
};

TEST_F(TriggerState, FreshReadGivesTheWholeTableZeroed) {
    auto t = read_table();
    EXPECT_EQ(t, std::vector<uint8_t>(TRIGMGR_TABLE_SIZE, 0));
}

TEST_F(TriggerState, AWriteChangesOnlyItsRecordAndNoHeaderWord) {
    // Stored by other processes, with garbage header words; the model is what the table must hold.
    std::vector<uint8_t> model(TRIGMGR_TABLE_SIZE, 0);
    // The model is kept across the rounds, so each read also checks that the earlier records
    // survived. The order covers a middle, the first and the last record.
    for (int index : {3, 0, 9}) {
        SCOPED_TRACE(index);
        ASSERT_EQ(run_clients({{"write", std::to_string(index), std::to_string(10 + index), "1"}}),
                  std::vector<int>{0});
        // The client turns stamp 10 + index into that value plus one: index 3 sends 13 and stores
        // 14, which is 11 + 3.
        std::memset(model.data() + TRIGMGR_HEADER_SIZE + index * TRIGMGR_RECORD_SIZE, 11 + index, TRIGMGR_RECORD_SIZE);
        EXPECT_EQ(read_table(), model);
    }
}

TEST_F(TriggerState, RejectedRequestsFailAndChangeNothing) {
    // Puts non-zero bytes (stamp 40 stores 41) into record 4, so a rejected request that cleared
    // the table would be noticed.
    ASSERT_EQ(run_clients({{"write", "4", "40", "1"}}), std::vector<int>{0});
    const auto before = read_table();
    struct Case {
        const char* what;
        DWORD code;
        DWORD in_len;
        DWORD out_len;
        uint32_t index;
    };
    // Index 2 is a valid record, so the rows that use it can only be refused for their code or
    // length. The last two rows have full lengths and a bad index.
    const Case cases[] = {
        {"unknown code", 0x22000C, TRIGMGR_TABLE_SIZE, TRIGMGR_TABLE_SIZE, 2},
        {"code 0", 0x220000, TRIGMGR_TABLE_SIZE, TRIGMGR_TABLE_SIZE, 2},
        {"other device type", 0x230004, TRIGMGR_TABLE_SIZE, TRIGMGR_TABLE_SIZE, 2},
        {"short read", IOCTL_TRIGMGR_READ_INFO, TRIGMGR_TABLE_SIZE, TRIGMGR_TABLE_SIZE - 1, 2},
        {"read without output", IOCTL_TRIGMGR_READ_INFO, TRIGMGR_TABLE_SIZE, 0, 2},
        {"short write", IOCTL_TRIGMGR_WRITE_CHASSIS, TRIGMGR_TABLE_SIZE - 1, TRIGMGR_TABLE_SIZE, 2},
        {"write index 10", IOCTL_TRIGMGR_WRITE_CHASSIS, TRIGMGR_TABLE_SIZE, TRIGMGR_TABLE_SIZE, 10},
        {"write index -1", IOCTL_TRIGMGR_WRITE_CHASSIS, TRIGMGR_TABLE_SIZE, TRIGMGR_TABLE_SIZE, 0xFFFFFFFFu},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A write wrongly let through would fill its record with 0x5a, which differs from the
        // table read before.
        std::vector<uint8_t> in(TRIGMGR_TABLE_SIZE, 0x5a), out(TRIGMGR_TABLE_SIZE, 0xde);
        // Overwrites bytes 8 to 11 of the request, the third 32-bit header word, with the index
        // under test.
        std::memcpy(in.data() + 8, &c.index, sizeof(c.index));
        DWORD n = 0xdeadbeef;
        EXPECT_FALSE(DeviceIoControl(dev_, c.code, in.data(), c.in_len, out.data(), c.out_len, &n, nullptr));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
        // A refused request must leave the caller's buffer alone too, so no part of the table
        // leaks out with an error.
        EXPECT_EQ(out, std::vector<uint8_t>(TRIGMGR_TABLE_SIZE, 0xde));
        EXPECT_EQ(read_table(), before);
    }
}

// Four clients store into record 5 while a thread reads the whole table. Their stamp ranges are
// 1-60, 61-120, 121-180 and 181-240, so no two writers share a byte value and a mix of two stores
// always shows.
TEST_F(TriggerState, ConcurrentWritersFromSeveralProcessesNeverTearARecord) {
    constexpr int kWriters = 4, kStores = 60;
    std::vector<std::vector<std::string>> args;
    for (int w = 0; w < kWriters; ++w)
        args.push_back({"write", "5", std::to_string(w * kStores), std::to_string(kStores)});
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, torn_reads{0};
    std::thread reader([&] {
        // The reader opens its own handle instead of sharing dev_ with the main thread.
        HANDLE h = open_device();
        std::vector<uint8_t> t(TRIGMGR_TABLE_SIZE);
        while (!done && h != INVALID_HANDLE_VALUE) {
            DWORD n = 0;
            if (DeviceIoControl(h, IOCTL_TRIGMGR_READ_INFO, t.data(), DWORD(t.size()), t.data(), DWORD(t.size()), &n,
                                nullptr)) {
                ++reads;
                if (!records_whole(t)) ++torn_reads;
            }
        }
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    });
    auto codes = run_clients(args);
    // Set only after all clients have exited, so the reader runs for as long as stores can happen;
    // it must be joined before the counters are judged.
    done = true;
    reader.join();
    EXPECT_EQ(codes, std::vector<int>(kWriters, 0));
    // Without one successful read, the zero count of torn reads would prove nothing.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(torn_reads.load(), 0);
    auto t = read_table();
    int torn = -1;
    EXPECT_TRUE(records_whole(t, &torn)) << "record " << torn;
    // The last store of some writer, none other.
    uint8_t last = t[TRIGMGR_HEADER_SIZE + 5 * TRIGMGR_RECORD_SIZE];
    std::vector<uint8_t> lasts;
    // The final stamps are 60, 120, 180 and 240; for writer 3 that is (180 + 59) % 255 + 1. Which
    // writer finishes last is left open.
    for (int w = 0; w < kWriters; ++w) lasts.push_back(uint8_t((w * kStores + kStores - 1) % 255 + 1));
    EXPECT_NE(std::find(lasts.begin(), lasts.end(), last), lasts.end()) << int(last);
}

TEST_F(TriggerState, HandlesComeAndGoWithoutTouchingTheTable) {
    ASSERT_EQ(run_clients({{"write", "7", "70", "1"}}), std::vector<int>{0});
    auto before = read_table();
    std::vector<HANDLE> handles;
    // All five handles are open together, beside dev_, before the first one is closed.
    for (int i = 0; i < 5; ++i) {
        handles.push_back(open_device());
        EXPECT_NE(handles.back(), INVALID_HANDLE_VALUE);
    }
    for (HANDLE h : handles) CloseHandle(h);
    EXPECT_EQ(read_table(), before);
}

TEST_F(TriggerState, StopUnloadsAndBootLoadsItAgainEmpty) {
    // Leaves a non-zero record behind, so the zeroed table at the end shows that the contents did
    // not outlive the unload.
    ASSERT_EQ(run_clients({{"write", "1", "10", "1"}}), std::vector<int>{0});
    CloseHandle(dev_);
    // Cleared at once so that the member doesn't keep naming a closed handle if an assertion below
    // ends the test early.
    dev_ = INVALID_HANDLE_VALUE;
    SERVICE_STATUS st;
    ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &st)) << GetLastError();
    // With the driver stopped, its device can't be opened any more.
    EXPECT_EQ(open_device(), INVALID_HANDLE_VALUE);
    CloseServiceHandle(service_);
    service_ = nullptr;
    shut_down();
    boot();
    // The old handle is gone, so the table has to be read through a new one; the test itself asks
    // for no service start in between.
    dev_ = open_device();
    ASSERT_NE(dev_, INVALID_HANDLE_VALUE) << "the driver is not started at boot";
    EXPECT_EQ(read_table(), std::vector<uint8_t>(TRIGMGR_TABLE_SIZE, 0));
}

}  // namespace
}  // namespace qortest
