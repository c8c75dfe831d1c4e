// QORPXIeTMDu.dll in client processes of their own, on one table kept by the trigger state driver
// under qorsys, with the test system module driver standing in for a KQV20A's bridges.
#include <fcntl.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>

#include <map>
#include <set>
#include <sstream>

#include "qorpxi/testsm_root.h"
#include "qorpxi/trigmgr_table.h"
#include "qortest/trigger_state_fixture.h"

namespace qortest {
namespace {

// Starts client processes that load the trigger DLL, compares the result lines they print with the
// expected ones, and then checks what the processes left behind. The fixture writes two ini files
// describing four chassis, and each call of client starts a process and waits for its end, so what
// carries over from one call to the next is in the driver's table. The test reads that table
// through the device handle, and the bridge words through state mapped during set-up. The order of
// calls within a test matters, because session numbers and held lines stay in the table after a
// client exits.
constexpr const char* kDll = "C:\\Windows\\System32\\QORPXIeTMDu.dll";
constexpr const char* kVendor = "QOR Instruments Corporation";

// The client's own result lines; the DLL's start-up trace on standard error is left out.
std::vector<std::string> lines_of(const std::string& text) {
    // A line is kept when its first word is in this set, so "open 0 1" stays and a line beginning
    // "TRACE:" goes. A result line with a new first word has to be added here, or it disappears
    // before any comparison.
    static const std::set<std::string> ours = {"open",     "close", "reserve", "route", "clearroute",
                                               "clearall", "info",  "held",    "toggle"};
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (ours.count(line.substr(0, line.find(' ')))) out.push_back(line);
    return out;
}

class PxieSystem : public TriggerStateBooted {
protected:
    void SetUp() override {
        TriggerStateBooted::SetUp();
        // A fatal assertion in the base set-up returns only from that function, so without this
        // check the code below would go on with a root that is not ready.
        if (HasFatalFailure()) return;
        const std::string sys32 = root_.path() + "/drive_c/Windows/System32/";
        ASSERT_EQ(::symlink(TMD_DLL, (sys32 + "QORPXIeTMDu.dll").c_str()), 0);
        ASSERT_EQ(::symlink(TESTSM_DLL, (sys32 + "QORTestSM.dll").c_str()), 0);
        ASSERT_TRUE(qor::testsm::TestRoot::register_library(kVendor, "KQC100", "C:\\Windows\\System32\\QORTestSM.dll"));
        ASSERT_EQ(::mkdir((root_.path() + "/drive_c/Temp").c_str(), 0755), 0);
        sm_ = qor::testsm::map_state(root_.path(), true);
        ASSERT_NE(sm_, nullptr);
        // Chassis 1 is the model with bridges and chassis 2 a model of the same vendor without
        // them. Chassis 3 has the right model but another vendor, and chassis 4 the right vendor
        // but another model; EdgeCases expects -2 for opening either. The temporary stream is
        // closed at the end of the statement, so the file is complete before a client starts.
        std::ofstream(root_.path() + "/drive_c/Windows/pxisys.ini")
            << "[Chassis1]\nVendor=" << kVendor << "\nModel=KQV20A\n"
            << "[Chassis2]\nVendor=" << kVendor << "\nModel=KQV11A\n"
            << "[Chassis3]\nVendor=Another Maker\nModel=KQV20A\n"
            << "[Chassis4]\nVendor=" << kVendor << "\nModel=KQV30A\n";
        std::ofstream(root_.path() + "/drive_c/Windows/pxiesys.ini")
            << "[Chassis1]\nSerialNumber=SN-1\n[Chassis2]\nSerialNumber=SN-2\n"
            << "[Chassis1Slot1]\nVendor=" << kVendor << "\nModel=KQC100\nInstanceName=ctl1\nAddressInfo=testbus:0\n"
            << "[Chassis2Slot1]\nVendor=" << kVendor << "\nModel=KQC100\nInstanceName=ctl2\nAddressInfo=testbus:1\n";
    }

    // One client process running `commands` (separated by ";"); its output lines.
    std::vector<std::string> client(std::vector<std::string> commands) {
        // The program path and the DLL path go in front, so callers pass just the commands. The
        // list is taken by value, which leaves the caller's copy unchanged.
        commands.insert(commands.begin(), {PXIE_CLIENT, kDll});
        RunResult r = run(commands);
        EXPECT_EQ(r.code, 0) << r.out;
        return lines_of(r.out);
    }

    // Client processes started together; the output lines of each.
    std::vector<std::vector<std::string>> clients_at_once(const std::vector<std::vector<std::string>>& runs) {
        std::vector<pid_t> pids;
        std::vector<std::string> outs;
        // Every process is started before the first wait below, so that their work can overlap.
        // Each writes its standard output to a file of its own, which keeps the results apart.
        for (size_t i = 0; i < runs.size(); ++i) {
            std::vector<std::string> argv = runs[i];
            argv.insert(argv.begin(), {PXIE_CLIENT, kDll});
            std::vector<char*> p;
            // The pointers refer to the strings in argv, so they are taken after the insertion,
            // which may move those strings. The list must end in a null pointer for posix_spawn.
            for (auto& a : argv) p.push_back(a.data());
            p.push_back(nullptr);
            outs.push_back(root_.path() + "/client" + std::to_string(i) + ".out");
            posix_spawn_file_actions_t actions;
            ::posix_spawn_file_actions_init(&actions);
            ::posix_spawn_file_actions_addopen(&actions, 1, outs.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            pid_t pid = -1;
            EXPECT_EQ(::posix_spawn(&pid, p[0], &actions, nullptr, p.data(), environ), 0);
            ::posix_spawn_file_actions_destroy(&actions);
            pids.push_back(pid);
        }
        std::vector<std::vector<std::string>> result;
        // An output file is read only after its process has been waited for, so its contents are
        // final. Results keep the order of runs, whichever process ends first.
        for (size_t i = 0; i < pids.size(); ++i) {
            int status = 0;
            ::waitpid(pids[i], &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << i;
            result.push_back(lines_of(read_file(outs[i])));
        }
        return result;
    }

    TrigMgrInfo table() {
        TrigMgrInfo t;
        // The non-zero fill makes bytes that the driver did not write stand out; with a zeroed
        // buffer they would look like an empty table.
        memset(&t, 0xde, sizeof t);
        DWORD n = 0;
        EXPECT_TRUE(DeviceIoControl(dev_, IOCTL_TRIGMGR_READ_INFO, &t, sizeof t, &t, sizeof t, &n, nullptr));
        return t;
    }

    qor::testsm::State* sm_ = nullptr;
};

TEST_F(PxieSystem, SessionsAreSharedAndUniqueAcrossProcesses) {
    EXPECT_EQ(client({"open", "1", "a"}), (std::vector<std::string>{"open 0 1"}));
    // A second process opening chassis 1 as "a" gets session 1 again, although the first process
    // has ended. Label "b" gets a new number, and so does "a" on chassis 2: the label is matched
    // within a chassis, while the numbers run on across chassis.
    EXPECT_EQ(client({"open", "1", "a", ";", "open", "1", "b", ";", "open", "2", "a"}),
              (std::vector<std::string>{"open 0 1", "open 0 2", "open 0 3"}));
    TrigMgrInfo t = table();
    EXPECT_EQ(int32_t(t.chassis[0].nChassisId), 1);
    EXPECT_EQ(t.chassis[0].ucModelFlag, 1);
    EXPECT_STREQ(t.chassis[0].szSerialNumber, "SN-1");
    EXPECT_STREQ(t.chassis[0].szAddress, "testbus:0");
    EXPECT_STREQ(t.chassis[0].clients[1].szClientLabel, "b");
    EXPECT_EQ(int32_t(t.chassis[0].clients[1].nSession), 2);
    EXPECT_EQ(int32_t(t.chassis[1].nChassisId), 2);
    EXPECT_EQ(t.chassis[1].ucModelFlag, 0);
    EXPECT_EQ(int32_t(t.chassis[1].clients[0].nSession), 3);
    // Power-on bridges: no line passed.
    EXPECT_EQ(t.chassis[0].uBD0, 0x00);
    EXPECT_EQ(t.chassis[0].uBE0, 0xFF);
}

TEST_F(PxieSystem, AClosedSessionKeepsItsLines) {
    // The reserve arguments are session, segment, line and 1 to take or 0 to release. The first
    // close succeeds and the second returns -8, because the session is then already closed.
    EXPECT_EQ(client({"open", "1", "a", ";", "reserve", "1", "2", "5", "1", ";", "close", "1", ";", "close", "1"}),
              (std::vector<std::string>{"open 0 1", "reserve 0", "close 0", "close -8"}));
    EXPECT_EQ(client({"open", "1", "b", ";", "info", "2", "2", "5", ";", "reserve", "2", "2", "5", "1"}),
              (std::vector<std::string>{"open 0 2", "info 0 1 0 0 [a]", "reserve -7"}));
    EXPECT_EQ(client({"open", "1", "a", ";", "reserve", "1", "2", "5", "1"}),
              (std::vector<std::string>{"open 0 1", "reserve -5"}));
    // Opening the label again has cleared the disconnect mark in the same client slot.
    EXPECT_EQ(table().chassis[0].clients[0].ucDisconnect, 0);
}

TEST_F(PxieSystem, EdgeCases) {
    struct Row {
        std::vector<std::string> command;
        std::string expected;
    } rows[] = {
        {{"open", "0", "a"}, "open -3 -99"},
        {{"open", "1", ""}, "open -3 -99"},
        {{"open", "5", "a"}, "open -3 -99"},  // no such section: no Vendor
        {{"open", "3", "a"}, "open -2 -99"},
        {{"open", "4", "a"}, "open -2 -99"},
        {{"open", "1", "a"}, "open 0 1"},
        {{"reserve", "1", "2", "3", "1"}, "reserve 0"},
        {{"reserve", "1", "2", "3", "1"}, "reserve -5"},
        {{"reserve", "1", "2", "4", "0"}, "reserve -4"},
        {{"reserve", "1", "0", "3", "1"}, "reserve -3"},
        {{"reserve", "1", "2", "8", "1"}, "reserve -3"},
        {{"reserve", "256", "1", "1", "1"}, "reserve -3"},
        {{"reserve", "0", "1", "1", "1"}, "reserve -3"},
        {{"route", "1", "1", "3", "2", "4"}, "route -2"},
        {{"route", "1", "1", "3", "2", "3"}, "route 0"},
        {{"reserve", "1", "2", "3", "0"}, "reserve -6"},
        {{"route", "1", "2", "3", "1", "3"}, "route -2"},
        {{"reserve", "1", "3", "3", "1"}, "reserve 0"},
        {{"route", "1", "1", "3", "3", "3"}, "route 0"},  // no bridge joins 1 and 3: nothing changes
        {{"info", "1", "3", "3"}, "info 0 1 0 0 [a]"},
        {{"open", "2", "k"}, "open 0 2"},
        {{"reserve", "2", "1", "0", "1"}, "reserve 0"},
        {{"route", "2", "2", "0", "1", "0"}, "route -2"},
        {{"clearroute", "2", "1", "0"}, "clearroute -2"},
        {{"info", "2", "1", "0"}, "info 0 1 0 0 [k]"},
        {{"close", "2"}, "close 0"},
        {{"reserve", "2", "1", "1", "1"}, "reserve -8"},
        {{"clearall", "2"}, "clearall 0"},
        {{"open", "2", "k"}, "open 0 2"},
        {{"info", "2", "1", "0"}, "info 0 0 0 0 []"},
        {{"clearall", "7"}, "clearall -3"},
    };
    std::vector<std::string> args;
    std::vector<std::string> expected;
    for (const Row& r : rows) {
        // The separator goes in before each command but the first, so the client gets no empty
        // command at either end.
        if (!args.empty()) args.push_back(";");
        args.insert(args.end(), r.command.begin(), r.command.end());
        expected.push_back(r.expected);
    }
    EXPECT_EQ(client(args), expected);
}

TEST_F(PxieSystem, NoLostUpdatesBetweenProcesses) {
    // The workers use different lines of one chassis, so they share a record without competing for
    // a line. If two processes changed that record from the same old copy, the later write would
    // undo the other's change, which shows as a refusal or as a wrong line state at the end.
    constexpr int kWorkers = 4;
    std::vector<std::string> opens;
    for (int w = 0; w < kWorkers; ++w) {
        if (w) opens.push_back(";");
        opens.insert(opens.end(), {"open", "1", "w" + std::to_string(w)});
    }
    // One process opens all sessions beforehand, which fixes worker w to session w + 1 and client
    // slot w. Opened by the workers themselves, the numbers would depend on which came first.
    ASSERT_EQ(client(opens).size(), size_t(kWorkers));
    std::vector<std::vector<std::string>> runs;
    for (int w = 0; w < kWorkers; ++w)
        runs.push_back({"toggle", std::to_string(w + 1), std::to_string(17 + w), "120", std::to_string(2 * w),
                        std::to_string(2 * w + 1)});
    auto outs = clients_at_once(runs);
    TrigMgrInfo t = table();
    for (int w = 0; w < kWorkers; ++w) {
        // A worker without trouble prints a single line, the one starting with "held"; an extra
        // line means that an operation failed.
        ASSERT_EQ(outs[w].size(), 1u) << "worker " << w << " saw a refusal";
        std::set<std::string> held;
        // Skips the word "held"; what follows is a list of segment:line items, such as "2:5", that
        // the worker believes it still holds.
        std::istringstream in(outs[w][0].substr(4));
        for (std::string item; in >> item;) held.insert(item);
        const TrigClientInfo& slot = t.chassis[0].clients[w];
        ASSERT_EQ(int32_t(slot.nSession), w + 1);
        for (int seg = 1; seg <= 3; ++seg)
            for (int line = 2 * w; line <= 2 * w + 1; ++line) {
                uint8_t want = held.count(std::to_string(seg) + ":" + std::to_string(line)) ? 1 : 0;
                EXPECT_EQ(t.chassis[0].ucLineStatus[seg - 1][line], want) << w << " " << seg << ":" << line;
                EXPECT_EQ(slot.ucLineStatus[seg - 1][line], want) << w << " " << seg << ":" << line;
            }
    }
}

TEST_F(PxieSystem, RoutesProgramTheBridgesOfAKQV20A) {
    struct Case {
        int from, to;
        bool bridge0;
        int32_t routed_word, cleared_word;
        std::string info;
    } cases[] = {
        {1, 2, true, 0xF700, 0xFF08, "info 0 2 1 3 [r]"},
        {2, 1, true, 0xF708, 0xFF08, "info 0 2 2 3 [r]"},
        {2, 3, false, 0xF700, 0xFF00, "info 0 2 2 3 [r]"},
        {3, 2, false, 0xF708, 0xFF00, "info 0 2 3 3 [r]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + "->" + std::to_string(c.to));
        // Clears the table so that the open below gets session 1 in each case. It must come before
        // the bridge words are set, because clearing a chassis in use writes the bridges too.
        ASSERT_EQ(client({"clearall", "60945"}), (std::vector<std::string>{"clearall 0"}));
        sm_->bridge0 = 0xFF00;
        sm_->bridge1 = 0xFF00;
        const std::string from = std::to_string(c.from), to = std::to_string(c.to);
        EXPECT_EQ(client({"open", "1",  "r", ";", "reserve", "1", to,     "3", "1", ";", "route",
                          "1",    from, "3", to,  "3",       ";", "info", "1", to,  "3"}),
                  (std::vector<std::string>{"open 0 1", "reserve 0", "route 0", c.info}));
        // References are needed because an atomic cannot be copied. They let one set of checks
        // cover both bridges, including that the bridge not on the path stays untouched.
        std::atomic<int32_t>& changed = c.bridge0 ? sm_->bridge0 : sm_->bridge1;
        std::atomic<int32_t>& other = c.bridge0 ? sm_->bridge1 : sm_->bridge0;
        EXPECT_EQ(changed.load(), c.routed_word);
        EXPECT_EQ(other.load(), 0xFF00);
        TrigChassisInfo rec = table().chassis[0];
        // The record keeps the bridge word as two bytes: for 0xF708, the first holds 0x08 and the
        // second 0xF7.
        EXPECT_EQ(c.bridge0 ? rec.uBD0 : rec.uBD1, c.routed_word & 0xFF) << "read back into the record";
        EXPECT_EQ(c.bridge0 ? rec.uBE0 : rec.uBE1, (c.routed_word >> 8) & 0xFF);

        // Clearing a route does not release the line: its state goes from 2, routed, back to 1,
        // reserved, and the source reads 0 0.
        EXPECT_EQ(client({"clearroute", "1", to, "3", ";", "info", "1", to, "3"}),
                  (std::vector<std::string>{"clearroute 0", "info 0 1 0 0 [r]"}));
        EXPECT_EQ(changed.load(), c.cleared_word);
        EXPECT_EQ(other.load(), 0xFF00);
    }
    // The whole-table clear releases every line of each KQV20A in use, and only those.
    ASSERT_EQ(client({"open", "2", "s"}), (std::vector<std::string>{"open 0 2"}));
    // The earlier cases have already written to the bridges, so only the difference counts.
    // Chassis 2 is in use as well but has no bridges, which leaves two writes, one for each bridge
    // of chassis 1.
    int32_t writes_before = sm_->writes.load();
    EXPECT_EQ(client({"clearall", "60945"}), (std::vector<std::string>{"clearall 0"}));
    EXPECT_EQ(sm_->bridge0.load(), 0xFFFF);
    EXPECT_EQ(sm_->bridge1.load(), 0xFFFF);
    EXPECT_EQ(sm_->writes.load() - writes_before, 2);
    TrigMgrInfo t = table();
    std::vector<uint8_t> zero(sizeof t.chassis, 0);
    EXPECT_EQ(memcmp(t.chassis, zero.data(), zero.size()), 0);
}

}  // namespace
}  // namespace qortest
