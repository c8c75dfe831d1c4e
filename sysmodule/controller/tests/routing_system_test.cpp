// Trigger routing end to end on the shipped machines, as a user drives it: qor-setup makes a fresh
// root for the machine, qorsys boots it (loading the SMBus host driver), and pxitrig routes lines
// through the service and the client DLL (KQV20) or through the PXI Express trigger manager
// (KQV20A). After every step the bridge registers of the running machine, read with qor-machine,
// must be exactly what the routes imply, and no segment's line may have two drivers.
#include <regex>

#include "qorpxi/pxisa_eeprom.h"
#include "qorpxi/sysmodule_binding.h"
#include "qortest/shipped_root.h"

namespace qortest {
namespace {

// The two bridge registers as the running machine holds them.
struct Bridges {
    uint16_t reg1c = 0, reg1e = 0;
    bool conflict = true;
    std::string picture;
};

// What a set of routes implies for one register: the enable byte exactly, and the direction bit of
// every line the bridge passes.
struct Expect {
    uint8_t enable;     // 0 = passes
    uint8_t direction;  // of passing lines
};

void expect_register(uint16_t value, Expect want, const char* which, const std::string& step) {
    const uint8_t enable = uint8_t(value >> 8), direction = uint8_t(value);
    EXPECT_EQ(enable, want.enable) << which << " enable byte after " << step;
    EXPECT_EQ(direction & uint8_t(~enable), want.direction & uint8_t(~want.enable))
        << which << " direction of passing lines after " << step;
}

// One step of a routing sequence: its status, then the registers it must leave.
struct Step {
    const char* label;
    std::vector<std::string> args;
    int status;
    Expect bridge0, bridge1;
};

class ShippedMachine : public ShippedRoot {
protected:
    Bridges bridges() {
        Bridges b;
        const RunResult r = run({QOR_MACHINE_PATH, "--root", root_.path(), "bridges"});
        EXPECT_EQ(r.code, 0) << r.out;
        std::smatch m;
        const std::regex re(R"(register 0x1C = 0x([0-9a-f]{4})[^\n]*\nregister 0x1E = 0x([0-9a-f]{4}))");
        if (!std::regex_search(r.out, m, re)) {
            ADD_FAILURE() << "no registers in: " << r.out;
            return b;
        }
        b.reg1c = uint16_t(std::stoul(m[1], nullptr, 16));
        b.reg1e = uint16_t(std::stoul(m[2], nullptr, 16));
        b.conflict = r.out.find("CONFLICT") != std::string::npos;
        b.picture = r.out;
        return b;
    }

    void run_sequence(const std::vector<Step>& steps, bool pxie) {
        for (const Step& s : steps) {
            std::string what = s.label;
            for (const auto& a : s.args) what += " " + a;
            const Json j = pxitrig(s.label, s.args, pxie);
            EXPECT_EQ(j.value("status", 99), s.status) << what << ": " << j.dump();
            const Bridges b = bridges();
            expect_register(b.reg1c, s.bridge0, "0x1C", what);
            expect_register(b.reg1e, s.bridge1, "0x1E", what);
            EXPECT_FALSE(b.conflict) << what << "\n" << b.picture;
        }
    }

    // The line table as pxitrig shows it: (state, owner, source "bus:line" or "").
    std::string line_state(int bus, int line, bool pxie) {
        const Json j = pxitrig("viewer", {"status"}, pxie);
        for (const auto& row : j.value("lines", Json::array()))
            if (row["segment"] == bus && row["line"] == line) {
                std::string src = row["source"].is_null() ? ""
                                                          : std::to_string(row["source"]["segment"].get<int>()) + ":" +
                                                                std::to_string(row["source"]["line"].get<int>());
                return row["state"].get<std::string>() + "/" + row["owner"].get<std::string>() + "/" + src;
            }
        return "(none)";
    }
};

constexpr Expect kIdle{0xFF, 0x00};

// The routing sequence both trigger managers must get right on a KQV20-style chassis: line 4 from
// segment 1 to 2 and on to 3, a route back that would give segment 2 two drivers (refused), the
// routes undone, then the other way (3 to 2 to 1), and a clear.
std::vector<Step> routing_sequence() {
    return {
        {"A", {"reserve", "2", "4"}, 0, kIdle, kIdle},
        {"A", {"route", "1", "4", "2", "4"}, 0, {0xEF, 0x00}, kIdle},
        {"A", {"reserve", "3", "4"}, 0, {0xEF, 0x00}, kIdle},
        {"A", {"route", "2", "4", "3", "4"}, 0, {0xEF, 0x00}, {0xEF, 0x00}},
        {"B", {"reserve", "2", "4"}, -7, {0xEF, 0x00}, {0xEF, 0x00}},
        {"A", {"unroute", "3", "4"}, 0, {0xEF, 0x00}, kIdle},
        {"A", {"unroute", "2", "4"}, 0, kIdle, kIdle},
        {"A", {"route", "3", "4", "2", "4"}, 0, kIdle, {0xEF, 0x10}},
        {"A", {"reserve", "1", "4"}, 0, kIdle, {0xEF, 0x10}},
        {"A", {"route", "2", "4", "1", "4"}, 0, {0xEF, 0x10}, {0xEF, 0x10}},
        {"A", {"reserve", "2", "6"}, 0, {0xEF, 0x10}, {0xEF, 0x10}},
        {"A", {"route", "1", "6", "2", "6"}, 0, {0xAF, 0x10}, {0xEF, 0x10}},
        {"A", {"clear"}, 0, kIdle, kIdle},
    };
}

TEST_F(ShippedMachine, Kqv20RoutesThroughTheServiceReachTheBridges) {
    boot("kqv20", true);
    if (HasFatalFailure()) return;
    run_sequence(routing_sequence(), false);
}

TEST_F(ShippedMachine, Kqv20RouteThatWouldGiveALineTwoDriversIsRefused) {
    boot("kqv20", true);
    if (HasFatalFailure()) return;
    run_sequence(
        {
            {"A", {"reserve", "2", "5"}, 0, kIdle, kIdle},
            {"A", {"route", "1", "5", "2", "5"}, 0, {0xDF, 0x00}, kIdle},
            {"A", {"reserve", "1", "5"}, 0, {0xDF, 0x00}, kIdle},
            // Segment 1 line 5 already feeds segment 2 over the same bridge.
            {"A", {"route", "2", "5", "1", "5"}, -6, {0xDF, 0x00}, kIdle},
            {"A", {"reserve", "3", "5"}, 0, {0xDF, 0x00}, kIdle},
            {"A", {"route", "2", "5", "3", "5"}, 0, {0xDF, 0x00}, {0xDF, 0x00}},
            {"A", {"clear"}, 0, kIdle, kIdle},
        },
        false);
    EXPECT_EQ(line_state(1, 5, false), "not reserved//");
}

TEST_F(ShippedMachine, Kqv20aRoutesThroughThePxieTriggerManagerReachTheBridges) {
    boot("kqv20a", false);
    if (HasFatalFailure()) return;
    run_sequence(routing_sequence(), true);
}

TEST_F(ShippedMachine, SmbusFaultDuringARouteFailsTheCallAndLeavesTheLineReserved) {
    boot("kqv20", true);
    if (HasFatalFailure()) return;
    ASSERT_EQ(pxitrig("A", {"reserve", "2", "3"})["status"], 0);
    RunResult r = run({QOR_MACHINE_PATH, "--root", root_.path(), "fault", "inject", "no_ack", "--address", "0x2c"});
    ASSERT_EQ(r.code, 0) << r.out;
    const Json failed = pxitrig("A", {"route", "1", "3", "2", "3"});
    EXPECT_EQ(failed.value("status", 0), -1) << failed.dump();  // the driver's -1, passed through
    EXPECT_EQ(line_state(2, 3, false), "reserved/A/");
    r = run({QOR_MACHINE_PATH, "--root", root_.path(), "fault", "clear"});
    ASSERT_EQ(r.code, 0) << r.out;
    const Bridges b = bridges();
    expect_register(b.reg1c, kIdle, "0x1C", "the failed route");
    EXPECT_FALSE(b.conflict);
    // The chassis is not left faulted: the same route now goes through.
    EXPECT_EQ(pxitrig("A", {"route", "1", "3", "2", "3"})["status"], 0);
    expect_register(bridges().reg1c, {0xF7, 0x00}, "0x1C", "the route after the fault");
    EXPECT_EQ(line_state(2, 3, false), "routed/A/1:3");
}

TEST_F(ShippedMachine, Lqv05BindsTheChassisDriverThroughTheRegistry) {
    boot("lqv05", false);
    if (HasFatalFailure()) return;
    EXPECT_EQ(qor::sysmodule::library_path(kVendor, "LQV05"), "C:\\Windows\\System32\\ZNDPXIeSMu.dll");
    qor::sysmodule::Entries e;
    ASSERT_EQ(qor::sysmodule::bind(kVendor, "LQV05", e), qor::sysmodule::BindStatus::ok);
    int32_t count = -1;
    EXPECT_EQ(e.get_count(kVendor, "LQV05", &count), 0);
    EXPECT_EQ(count, 1);
    char name[256] = {}, address[256] = {};
    EXPECT_EQ(e.get_name(kVendor, "LQV05", 1, name, address), 0);
    EXPECT_STREQ(name, "LQV05");
    EXPECT_STREQ(address, "SMBus1");
    ASSERT_NE(e.get_chassis_eeprom, nullptr);
    uint8_t image[256];
    EXPECT_EQ(e.get_chassis_eeprom(name, address, image), 0);
    EXPECT_TRUE(qor::sysmodule::eeprom_valid(image));
    // The controller's driver is not registered on this machine.
    EXPECT_EQ(qor::sysmodule::library_path(kVendor, "KQE-8426"), "");
}

}  // namespace
}  // namespace qortest
