// Both trigger managers on booted roots of the shipped machines while the chassis SMBus fails
// (qor-machine's fault injection at the bridge device): every call that could not complete says
// so and names the bus, the bridges keep one driver per line and drive what the managers report,
// and once the faults are cleared the same calls succeed.
#include <cctype>
#include <regex>

#include "qorpxi/pxisa_trig.h"
#include "qortest/shipped_root.h"

namespace qortest {
namespace {

class PxitrigBusFault : public ShippedRoot {
protected:
    void fault(std::vector<std::string> args) {
        args.insert(args.begin(), "fault");
        std::string out;
        ASSERT_EQ(machine_tool(args, &out), 0) << out;
    }
    void inject(const std::string& kind, int count) {
        fault({"inject", kind, "--address", "0x2c", "--count", std::to_string(count)});
    }
    // The two bridge registers as the machine holds them, and whether a line has two drivers.
    std::pair<std::string, std::string> registers(bool* conflict = nullptr) {
        std::string out;
        EXPECT_EQ(machine_tool({"bridges"}, &out), 0) << out;
        std::smatch m0, m1;
        std::regex_search(out, m0, std::regex("register 0x1C = (0x[0-9A-Fa-f]{4})"));
        std::regex_search(out, m1, std::regex("register 0x1E = (0x[0-9A-Fa-f]{4})"));
        if (conflict) *conflict = out.find("CONFLICT") != std::string::npos;
        auto upper = [](std::string s) {
            for (size_t i = 2; i < s.size(); ++i) s[i] = char(std::toupper(static_cast<unsigned char>(s[i])));
            return s;
        };
        return {m0.size() > 1 ? upper(m0[1].str()) : "", m1.size() > 1 ? upper(m1[1].str()) : ""};
    }
    // state and source ("seg:line", empty when not routed) of one line as the manager reports it.
    std::pair<std::string, std::string> line(const std::string& label, int bus, int n, bool pxie) {
        const Json t = pxitrig(label, {"status"}, pxie);
        for (const auto& l : t.value("lines", Json::array()))
            if (l["bus"] == bus && l["line"] == n) {
                const std::string source = l["source"].is_object()
                                               ? std::to_string(l["source"]["bus"].get<int>()) + ":" +
                                                     std::to_string(l["source"]["line"].get<int>())
                                               : "";
                return {l["state"].get<std::string>(), source};
            }
        ADD_FAILURE() << t.dump();
        return {};
    }
    static constexpr const char* kNoAnswer = "the chassis' SMBus did not answer (system module status -1)";
};

TEST_F(PxitrigBusFault, ServiceCallsThatDidNotReachTheBridgesFailAndChangeNothing) {
    boot("kqv20", true);
    if (HasFatalFailure()) return;
    // One failed read used to be taken as 0xFF00 and written back, dropping line 4's route.
    ASSERT_EQ(pxitrig("A", {"reserve", "2", "4"})["status"], 0);
    ASSERT_EQ(pxitrig("A", {"route", "1", "4", "2", "4"})["status"], 0);
    ASSERT_EQ(pxitrig("A", {"reserve", "2", "5"})["status"], 0);
    inject("failed", 1);
    EXPECT_EQ(pxitrig("A", {"route", "1", "5", "2", "5"})["status"], -1);
    EXPECT_EQ(registers().first, "0xEF00");
    EXPECT_EQ(line("A", 2, 5, false).first, "reserved");
    EXPECT_EQ(pxitrig("A", {"route", "1", "5", "2", "5"})["status"], 0);
    EXPECT_EQ(registers().first, "0xCF00");

    // Failed reads used to make a clear see nothing to clear, and a route no conflict.
    ASSERT_EQ(pxitrig("A", {"reserve", "2", "6"})["status"], 0);
    ASSERT_EQ(pxitrig("A", {"route", "3", "6", "2", "6"})["status"], 0);
    inject("failed", 2);
    EXPECT_EQ(pxitrig("A", {"clear"})["status"], -1);
    EXPECT_EQ(pxitrig("B", {"reserve", "2", "6"})["status"], PXISA_TRIG_OTHER_LABEL);
    inject("failed", 2);
    EXPECT_EQ(pxitrig("B", {"route", "1", "6", "2", "6"})["status"], PXISA_TRIG_NOT_RESERVED);
    bool conflict = true;
    registers(&conflict);
    EXPECT_FALSE(conflict);
    EXPECT_EQ(line("B", 2, 6, false), (std::pair<std::string, std::string>{"routed", "3:6"}));

    // A device that stops answering: unroute and clear fail, name the bus, and free nothing.
    inject("no_ack", 0);
    const Json unroute = pxitrig("A", {"unroute", "2", "4"});
    EXPECT_EQ(unroute["status"], -1);
    EXPECT_NE(unroute["meaning"].get<std::string>().find(kNoAnswer), std::string::npos) << unroute.dump();
    EXPECT_EQ(pxitrig("A", {"clear"})["status"], -1);
    fault({"clear"});
    EXPECT_EQ(line("A", 2, 4, false), (std::pair<std::string, std::string>{"routed", "1:4"}));
    EXPECT_EQ(pxitrig("A", {"unroute", "2", "4"})["status"], 0);
    EXPECT_EQ(pxitrig("A", {"clear"})["status"], 0);
    EXPECT_EQ(registers(), (std::pair<std::string, std::string>{"0xFF00", "0xFF00"}));
    ASSERT_EQ(pxitrig("B", {"reserve", "2", "6"})["status"], 0);
    EXPECT_EQ(pxitrig("B", {"route", "1", "6", "2", "6"})["status"], 0);
    registers(&conflict);
    EXPECT_FALSE(conflict);

    // Another process holds the chassis SMBus mutex: the driver's time-out (-7) used to reach the
    // user as "held by another label".
    HANDLE mutex = CreateMutexA(nullptr, FALSE, "Global\\KELRIN_PXI_CHASSIS_SMBUS_SHARED_MUTEX");
    ASSERT_NE(mutex, nullptr);
    ASSERT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0);
    const Json held = pxitrig("B", {"unroute", "2", "6"});
    EXPECT_EQ(held["status"], -1);
    EXPECT_EQ(held["meaning"], "the call did not complete: the chassis' SMBus did not answer (system module status -7)")
        << held.dump();
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    EXPECT_EQ(pxitrig("B", {"unroute", "2", "6"})["status"], 0);
}

TEST_F(PxitrigBusFault, PxieCallsThatDidNotReachTheBridgesFailAndStoreNothing) {
    boot("kqv20a", false);
    if (HasFatalFailure()) return;
    // A write that did not reach the bridge used to be reported routed, then from "0:0".
    ASSERT_EQ(pxitrig("A", {"reserve", "2", "4"}, true)["status"], 0);
    inject("failed", 3);
    const Json failed = pxitrig("A", {"route", "1", "4", "2", "4"}, true);
    EXPECT_EQ(failed["status"], -1) << failed.dump();
    fault({"clear"});
    EXPECT_EQ(line("A", 2, 4, true), (std::pair<std::string, std::string>{"reserved", ""}));
    inject("no_ack", 0);
    const Json silent = pxitrig("A", {"route", "1", "4", "2", "4"}, true);
    EXPECT_EQ(silent["status"], -1);
    EXPECT_NE(silent["meaning"].get<std::string>().find(kNoAnswer), std::string::npos) << silent.dump();
    fault({"clear"});
    EXPECT_EQ(pxitrig("A", {"route", "1", "4", "2", "4"}, true)["status"], 0);
    EXPECT_EQ(line("A", 2, 4, true), (std::pair<std::string, std::string>{"routed", "1:4"}));
    EXPECT_EQ(pxitrig("A", {"unroute", "2", "4"}, true)["status"], 0);

    // A clear that did not reach the bridge used to be stored as done: B's route then made two
    // drivers, and B's line was reported fed from segment 3.
    ASSERT_EQ(pxitrig("A", {"route", "3", "4", "2", "4"}, true)["status"], 0);
    inject("failed", 5);
    EXPECT_EQ(pxitrig("A", {"unroute", "2", "4"}, true)["status"], -1);
    // B is new to the chassis: its open reads the bridges and fails with them.
    EXPECT_EQ(pxitrig("B", {"route", "1", "4", "2", "4"}, true)["status"], -1);
    fault({"clear"});
    EXPECT_EQ(line("A", 2, 4, true), (std::pair<std::string, std::string>{"routed", "3:4"}));
    EXPECT_EQ(pxitrig("A", {"unroute", "2", "4"}, true)["status"], 0);
    EXPECT_EQ(pxitrig("A", {"release", "2", "4"}, true)["status"], 0);
    ASSERT_EQ(pxitrig("B", {"reserve", "2", "4"}, true)["status"], 0);
    EXPECT_EQ(pxitrig("B", {"route", "1", "4", "2", "4"}, true)["status"], 0);
    bool conflict = true;
    EXPECT_EQ(registers(&conflict).second.substr(0, 4), "0xFF");
    EXPECT_FALSE(conflict);
    EXPECT_EQ(line("B", 2, 4, true), (std::pair<std::string, std::string>{"routed", "1:4"}));
}

}  // namespace
}  // namespace qortest
