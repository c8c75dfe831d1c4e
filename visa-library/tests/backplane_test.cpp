// BACKPLANE resources through libqorvisa's C API, in the test's process, on roots made by qor-setup
// for the shipped machines: the KQV20's lines through the trigger manager service, the KQV20A's
// through the PXI Express trigger manager; other processes (pxitrig, qor-machine, a pyvisa script)
// see and hold the same lines. Outputs start as sentinels, so what a call must not write shows.
#include <unistd.h>

#include <string>

#include "qorvisa/visa.h"
#include "qortest/shipped_root.h"

namespace qortest {
namespace {

// The full spelling, with the board and in upper case, which find and parse must report whatever
// form the caller typed.
constexpr const char* kBackplane = "PXI0::1::BACKPLANE";

// Fixture for a booted machine and one resource manager. A test calls start() first, then usually
// open(), and compares what the API returned with what line() and bridge0() read through separate
// tools.
class Backplane : public ShippedRoot {
protected:
    // A fatal assertion in here leaves this helper but not the test that called it, so each test
    // checks HasFatalFailure() straight afterwards. The environment is set before the machine
    // boots and the library opens, so both run under it.
    void start(const char* machine, bool service) {
        ::setenv("QORPXI_CLOCK_SCALE", "100", 1);
        ::unsetenv("QORVISA_PXI_PLUGINS");
        boot(machine, service);
        // After a failed boot rm_ stays 0, and TearDown then has nothing to close.
        if (HasFatalFailure()) return;
        ASSERT_EQ(viOpenDefaultRM(&rm_), VI_SUCCESS);
    }
    void TearDown() override {
        // Zero when start() failed early or when the test closed the resource manager itself;
        // closing it a second time would fail the expectation.
        if (rm_) {
            EXPECT_EQ(viClose(rm_), VI_SUCCESS);
        }
        // The base goes last, so the library has closed its sessions before the machine fixture is
        // torn down.
        ShippedRoot::TearDown();
    }
    // An open backplane with its segments set.
    ViSession open(ViInt16 source, ViInt16 destination) {
        ViSession vi = 0xDEADBEEF;
        // These are EXPECTs because a fatal assertion needs a function returning void. After a
        // failure the caller still gets vi back and its own checks fail in turn.
        EXPECT_EQ(viOpen(rm_, kBackplane, VI_NO_LOCK, 0, &vi), VI_SUCCESS);
        EXPECT_EQ(viSetAttribute(vi, VI_ATTR_PXI_SRC_TRIG_BUS, ViAttrState(source)), VI_SUCCESS);
        EXPECT_EQ(viSetAttribute(vi, VI_ATTR_PXI_DEST_TRIG_BUS, ViAttrState(destination)), VI_SUCCESS);
        return vi;
    }
    std::string label(ViSession vi) { return "VISA@" + std::to_string(::getpid()) + "." + std::to_string(vi); }
    // pxitrig's view of one line: "state owner source".
    std::string line(int segment, int line) {
        const Json j = pxitrig("probe", {"status"});
        for (const auto& l : j["lines"])
            if (l["bus"] == segment && l["line"] == line)
                return l["state"].get<std::string>() + " " + l["owner"].get<std::string>() +
                       (l["source"].is_null() ? ""
                                              : " " + std::to_string(l["source"]["bus"].get<int>()) + ":" +
                                                    std::to_string(l["source"]["line"].get<int>()));
        // Returned as text rather than raised, so the caller's comparison fails and prints the
        // whole status.
        return "no such line in " + j.dump();
    }
    std::string bridge0() {
        std::string out;
        EXPECT_EQ(machine_tool({"bridges"}, &out), 0) << out;
        // Keeps the first line, the one for bridge 0. Without a newline find gives npos and substr
        // returns the whole output.
        return out.substr(0, out.find('\n'));
    }
    RunResult pyvisa(const char* mode) {
        std::vector<std::string> command = {"/usr/bin/python3", PYVISA_BACKPLANE, LIBQORVISA, mode, QOR_MACHINE_PATH};
        // With an empty preload setting the command runs as it is. Otherwise env goes in front so
        // that the settings reach the Python process, and leak detection is off there because
        // leaks reported at exit would change the exit code that tests check.
        if (*PYVISA_PRELOAD)
            command.insert(command.begin(), {"/usr/bin/env", PYVISA_PRELOAD, "ASAN_OPTIONS=detect_leaks=0"});
        return run(command);
    }

    ViSession rm_ = 0;
};

TEST_F(Backplane, Kqv20IsListedOpenedMappedAndUnmappedThroughTheService) {
    start("kqv20", true);
    if (HasFatalFailure()) return;
    ViFindList list = 0;
    ViUInt32 count = 0;
    char desc[VI_FIND_BUFLEN] = "";
    // The pattern narrows the search to the one backplane; the wider "?*" below must count it
    // along with the instruments.
    ASSERT_EQ(viFindRsrc(rm_, "?*::BACKPLANE", &list, &count, desc), VI_SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_STREQ(desc, kBackplane);
    EXPECT_EQ(viClose(list), VI_SUCCESS);
    ASSERT_EQ(viFindRsrc(rm_, "?*", &list, &count, desc), VI_SUCCESS);
    EXPECT_EQ(count, 3u);  // the two instruments, then the backplane
    EXPECT_EQ(viClose(list), VI_SUCCESS);
    ViUInt16 type = 0, num = 0;
    char cls[VI_FIND_BUFLEN] = "", expanded[VI_FIND_BUFLEN] = "";
    EXPECT_EQ(viParseRsrcEx(rm_, "pxi::1::backplane", &type, &num, cls, expanded, nullptr), VI_SUCCESS);
    EXPECT_STREQ(cls, "BACKPLANE");
    EXPECT_STREQ(expanded, kBackplane);

    ViSession vi = 0;
    ASSERT_EQ(viOpen(rm_, kBackplane, VI_NO_LOCK, 0, &vi), VI_SUCCESS);
    auto text = [&](ViAttr a) {
        char t[VI_FIND_BUFLEN] = "untouched";
        EXPECT_EQ(viGetAttribute(vi, a, t), VI_SUCCESS) << std::hex << a;
        return std::string(t);
    };
    auto i16 = [&](ViAttr a) {
        ViInt16 v = 0x5A5A;
        EXPECT_EQ(viGetAttribute(vi, a, &v), VI_SUCCESS) << std::hex << a;
        return v;
    };
    EXPECT_EQ(text(VI_ATTR_RSRC_CLASS), "BACKPLANE");
    EXPECT_EQ(text(VI_ATTR_RSRC_NAME), kBackplane);
    EXPECT_EQ(text(VI_ATTR_MANF_NAME), kVendor);
    EXPECT_EQ(text(VI_ATTR_MODEL_NAME), "KQV20");
    EXPECT_EQ(i16(VI_ATTR_PXI_CHASSIS), 1);
    // A fresh session has no segments chosen, and -1 stands for that. Mapping in this state is
    // refused as a setup error, not as a bad line.
    EXPECT_EQ(i16(VI_ATTR_PXI_SRC_TRIG_BUS), -1);
    EXPECT_EQ(i16(VI_ATTR_PXI_DEST_TRIG_BUS), -1);
    // Unset segments: nothing to map between.
    EXPECT_EQ(viMapTrigger(vi, VI_TRIG_TTL0 + 4, VI_TRIG_TTL0 + 4, VI_NULL), VI_ERROR_INV_SETUP);
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_PXI_SRC_TRIG_BUS, 1), VI_SUCCESS);
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_PXI_DEST_TRIG_BUS, 2), VI_SUCCESS);
    EXPECT_EQ(i16(VI_ATTR_PXI_DEST_TRIG_BUS), 2);
    // The chassis number comes from the resource name, so it can be read but not set.
    EXPECT_EQ(viSetAttribute(vi, VI_ATTR_PXI_CHASSIS, 2), VI_ERROR_ATTR_READONLY);

    ASSERT_EQ(viMapTrigger(vi, VI_TRIG_TTL0 + 4, VI_TRIG_TTL0 + 4, VI_NULL), VI_SUCCESS);
    EXPECT_EQ(line(2, 4), "routed " + label(vi) + " 1:4");
    EXPECT_EQ(bridge0(), "register 0x1C = 0xef00   (bridge 0, segments 1-2)");
    // Mapping the same pair again succeeds with its own status and adds no second mapping. One
    // unmap therefore frees the line, and the next unmap finds nothing mapped.
    EXPECT_EQ(viMapTrigger(vi, VI_TRIG_TTL0 + 4, VI_TRIG_TTL0 + 4, VI_NULL), VI_SUCCESS_TRIG_MAPPED);
    EXPECT_EQ(viUnmapTrigger(vi, VI_TRIG_TTL0 + 4, VI_TRIG_TTL0 + 4), VI_SUCCESS);
    EXPECT_EQ(line(2, 4), "not reserved ");
    EXPECT_EQ(bridge0(), "register 0x1C = 0xff00   (bridge 0, segments 1-2)");
    EXPECT_EQ(viUnmapTrigger(vi, VI_TRIG_TTL0 + 4, VI_TRIG_TTL0 + 4), VI_ERROR_TRIG_NMAPPED);
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

TEST_F(Backplane, BadLinesSegmentsAndCallsAreRefusedBeforeTheTriggerManager) {
    start("kqv20", true);
    if (HasFatalFailure()) return;
    const ViSession vi = open(1, 2);
    struct Case {
        ViInt16 source_segment, destination_segment, source, destination;
        ViUInt16 mode;
        ViStatus status;
    } cases[] = {
        {1, 2, 8, 8, VI_NULL, VI_ERROR_INV_LINE},
        {1, 2, -1, 4, VI_NULL, VI_ERROR_INV_LINE},
        {1, 2, 4, 5, VI_NULL, VI_ERROR_INV_SETUP},  // a bridge drives the line of the same number
        {1, 3, 4, 4, VI_NULL, VI_ERROR_INV_SETUP},  // no bridge joins segments 1 and 3
        {2, 2, 4, 4, VI_NULL, VI_ERROR_INV_SETUP},
        {1, 4, 4, 4, VI_NULL, VI_ERROR_INV_SETUP},  // the chassis has three segments
        {1, 2, 4, 4, 1, VI_ERROR_INV_MODE},
    };
    // One session serves the whole table, so both segments are set anew for each row. Setting
    // destination 4 succeeds although the chassis has three segments; the map call is what refuses
    // it.
    for (const auto& c : cases) {
        ASSERT_EQ(viSetAttribute(vi, VI_ATTR_PXI_SRC_TRIG_BUS, ViAttrState(c.source_segment)), VI_SUCCESS);
        ASSERT_EQ(viSetAttribute(vi, VI_ATTR_PXI_DEST_TRIG_BUS, ViAttrState(c.destination_segment)), VI_SUCCESS);
        EXPECT_EQ(viMapTrigger(vi, c.source, c.destination, c.mode), c.status)
            << c.source_segment << ":" << c.source << " -> " << c.destination_segment << ":" << c.destination;
    }
    // Unlike segment 4, segment 0 is refused as soon as it is set.
    EXPECT_EQ(viSetAttribute(vi, VI_ATTR_PXI_SRC_TRIG_BUS, 0), VI_ERROR_NSUP_ATTR_STATE);
    EXPECT_EQ(line(2, 4), "not reserved ");  // nothing reached the service

    // Entries pair up by index: 1:0 is good, 2:9 has a bad line and 5:0 a bad segment. The first
    // bad pair decides both the status and the reported index, here 1.
    const ViInt16 buses[] = {1, 2, 5}, lines[] = {0, 9, 0};
    ViInt16 failed = 77;
    EXPECT_EQ(viPxiReserveTriggers(vi, 2, buses, lines, &failed), VI_ERROR_INV_LINE);
    EXPECT_EQ(failed, 1);
    const ViInt16 bad_bus[] = {1, 5}, good_lines[] = {0, 0};
    EXPECT_EQ(viPxiReserveTriggers(vi, 2, bad_bus, good_lines, &failed), VI_ERROR_INV_PARAMETER);
    EXPECT_EQ(failed, 1);
    // With a count of zero there is no pair to blame, so the index becomes -1.
    EXPECT_EQ(viPxiReserveTriggers(vi, 0, buses, lines, &failed), VI_ERROR_INV_PARAMETER);
    EXPECT_EQ(failed, -1);
    // The pair 1:0 was valid in both refused calls, yet it must not stay reserved.
    EXPECT_EQ(line(1, 0), "not reserved ");

    // Trigger calls belong to backplane sessions.
    ViSession instrument = 0;
    ASSERT_EQ(viOpen(rm_, "PXI0::10-0.0::INSTR", VI_NO_LOCK, 0, &instrument), VI_SUCCESS);
    EXPECT_EQ(viMapTrigger(instrument, 4, 4, VI_NULL), VI_ERROR_NSUP_OPER);
    // A number that is no open session gives a different error from an open session of the wrong
    // kind, such as the instrument above or the resource manager below.
    EXPECT_EQ(viMapTrigger(vi + 1000, 4, 4, VI_NULL), VI_ERROR_INV_OBJECT);
    EXPECT_EQ(viUnmapTrigger(rm_, 4, 4), VI_ERROR_NSUP_OPER);
    EXPECT_EQ(viClose(instrument), VI_SUCCESS);
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

TEST_F(Backplane, AnotherLabelsLineIsLockedAndAFailedMapLeavesNothingBehind) {
    start("kqv20", true);
    if (HasFatalFailure()) return;
    const ViSession vi = open(1, 2);
    // The map below starts at 1:5 but must own its destination 2:5, which now belongs to another
    // label.
    ASSERT_EQ(pxitrig("scope", {"reserve", "2", "5"})["status"], 0);
    EXPECT_EQ(viMapTrigger(vi, 5, 5, VI_NULL), VI_ERROR_RSRC_LOCKED);
    char desc[VI_FIND_BUFLEN] = "";
    EXPECT_EQ(viStatusDesc(vi, VI_ERROR_RSRC_LOCKED, desc), VI_SUCCESS);
    // The session's description adds the trigger manager's own number and meaning to the VISA
    // status, since several trigger answers can share one VISA code.
    EXPECT_NE(std::string(desc).find("Trigger manager status -7: the line is held by another label."),
              std::string::npos)
        << desc;
    EXPECT_EQ(line(2, 5), "reserved scope");

    // Bridge 0 drives line 6 downward for another label; driving it upward too is a conflict, and
    // the destination the map reserved for it is released again.
    ASSERT_EQ(pxitrig("scope", {"reserve", "1", "6"})["status"], 0);
    ASSERT_EQ(pxitrig("scope", {"route", "2", "6", "1", "6"})["status"], 0);
    EXPECT_EQ(viMapTrigger(vi, 6, 6, VI_NULL), VI_ERROR_LINE_IN_USE);
    EXPECT_EQ(line(2, 6), "not reserved ");
    // The refused map must leave the other label's route as it was.
    EXPECT_EQ(line(1, 6), "routed scope 2:6");
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

TEST_F(Backplane, ReservationsAreAllOrNoneAndCloseReleasesEverything) {
    start("kqv20", true);
    if (HasFatalFailure()) return;
    const ViSession vi = open(1, 2);
    ASSERT_EQ(pxitrig("scope", {"reserve", "3", "1"})["status"], 0);
    // The first pair is free and the second is held by "scope". The call must fail at index 1 and
    // leave 1:1 unreserved, although that line was available.
    const ViInt16 refused_buses[] = {1, 3}, refused_lines[] = {1, 1};
    ViInt16 failed = 77;
    EXPECT_EQ(viPxiReserveTriggers(vi, 2, refused_buses, refused_lines, &failed), VI_ERROR_RSRC_LOCKED);
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(line(1, 1), "not reserved ");

    const ViInt16 buses[] = {1, 2, 3}, lines[] = {0, 0, 0};
    EXPECT_EQ(viPxiReserveTriggers(vi, 3, buses, lines, &failed), VI_SUCCESS);
    for (int s = 1; s <= 3; ++s) EXPECT_EQ(line(s, 0), "reserved " + label(vi)) << s;
    // A line the session holds is routed onto without a second reservation, and stays held after.
    ASSERT_EQ(viMapTrigger(vi, 0, 0, VI_NULL), VI_SUCCESS);
    ASSERT_EQ(viUnmapTrigger(vi, 0, 0), VI_SUCCESS);
    EXPECT_EQ(line(2, 0), "reserved " + label(vi));
    ASSERT_EQ(viMapTrigger(vi, 4, 4, VI_NULL), VI_SUCCESS);

    // Closing the resource manager closes the session, which gives back every line and bridge.
    EXPECT_EQ(viClose(rm_), VI_SUCCESS);
    // Keeps TearDown from closing the same resource manager again.
    rm_ = 0;
    for (int s = 1; s <= 3; ++s) EXPECT_EQ(line(s, 0), "not reserved ") << s;
    EXPECT_EQ(line(2, 4), "not reserved ");
    EXPECT_EQ(bridge0(), "register 0x1C = 0xff00   (bridge 0, segments 1-2)");
    // Closing releases what the session's own label holds, so the line reserved by "scope" stays.
    EXPECT_EQ(line(3, 1), "reserved scope");
}

// Debian's pyvisa, in a process of its own, against the line this process holds.
TEST_F(Backplane, APyvisaSessionInAnotherProcessIsRefusedTheLineThisOneHolds) {
    start("kqv20", true);
    if (HasFatalFailure()) return;
    const ViSession vi = open(1, 2);
    // The line must be held before the script starts, because the refusal it expects depends on
    // it.
    ASSERT_EQ(viMapTrigger(vi, 4, 4, VI_NULL), VI_SUCCESS);
    const RunResult r = pyvisa("refused");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("pyvisa backplane ok"), std::string::npos) << r.out;
    // The other process's attempt must change neither the owner nor the source of the route.
    EXPECT_EQ(line(2, 4), "routed " + label(vi) + " 1:4");
    EXPECT_EQ(line(2, 3), "not reserved ");
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

// A process that ends without closing leaves its label's lines held; the label names the process,
// so pxiinfo releases them once it is gone.
TEST_F(Backplane, ALeakedSessionsLabelIsReleasedAfterItsProcess) {
    start("kqv20", true);
    if (HasFatalFailure()) return;
    const RunResult r = pyvisa("leak");
    ASSERT_NE(r.out.find("pyvisa backplane ok"), std::string::npos) << r.out;
    const std::string held = line(2, 4);
    // The owner's process id belongs to the finished script and is not known here, so the prefix
    // is compared and not a full label. rfind from position 0 matches at the start of the text
    // alone.
    ASSERT_EQ(held.rfind("routed VISA@", 0), 0u) << held;
    // Runs after the script has returned, since the release depends on the process named in the
    // label being gone.
    const RunResult released = run({PXIINFO_PATH, "--root", root_.path(), "release", "--all-leaked"});
    EXPECT_EQ(released.code, 0) << released.out;
    EXPECT_EQ(line(2, 4), "not reserved ");
    EXPECT_EQ(bridge0(), "register 0x1C = 0xff00   (bridge 0, segments 1-2)");
}

TEST_F(Backplane, APyvisaSessionRoutesOnAKqv20aThroughThePxiExpressTriggerManager) {
    // Booted without the service, so the script's mapping has to work through the other trigger
    // manager. The exit code and the closing text carry the whole result.
    start("kqv20a", false);
    if (HasFatalFailure()) return;
    const RunResult r = pyvisa("map");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("pyvisa backplane ok"), std::string::npos) << r.out;
}

TEST_F(Backplane, AChassisWithoutATriggerManagerHasNoBackplane) {
    start("lqv05", false);
    if (HasFatalFailure()) return;
    ViFindList list = 0xDEADBEEF;
    ViUInt32 count = 0xDEADBEEF;
    char desc[VI_FIND_BUFLEN] = "untouched";
    // A search that finds nothing must still write the count, turning the sentinel into 0.
    EXPECT_EQ(viFindRsrc(rm_, "?*::BACKPLANE", &list, &count, desc), VI_ERROR_RSRC_NFOUND);
    EXPECT_EQ(count, 0u);
    ViSession vi = 0xDEADBEEF;
    EXPECT_EQ(viOpen(rm_, kBackplane, VI_NO_LOCK, 0, &vi), VI_ERROR_RSRC_NFOUND);
    // A failed open overwrites the handle with VI_NULL, so the map call at the end of this test is
    // refused as an invalid object.
    EXPECT_EQ(vi, ViSession(VI_NULL));
    EXPECT_EQ(viOpen(rm_, "PXI0::2::BACKPLANE", VI_NO_LOCK, 0, &vi), VI_ERROR_RSRC_NFOUND);
    EXPECT_EQ(viMapTrigger(vi, 4, 4, VI_NULL), VI_ERROR_INV_OBJECT);
}

}  // namespace
}  // namespace qortest
