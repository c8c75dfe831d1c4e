// BACKPLANE names, the chassis the system description gives, and the statuses trigger managers'
// answers become, without the platform.
#include <gtest/gtest.h>

#include <map>

#include "backplane_rules.h"
#include "qorpxi/pxisa_trig.h"
#include "resource_name.h"
#include "slot_path.h"

namespace qor::visa {
namespace {

// An accepted name must also come back from canonical_backplane_name in upper case with its board
// written out. "pxi::12::backplane" gives no board, so it parses as board 0, chassis 12 and
// becomes "PXI0::12::BACKPLANE". Chassis 0 and 256 are refused, as are trailing letters and a
// device part such as "1-0.0".
TEST(BackplaneName, ParsesTheChassisAndNothingElse) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t board, chassis;
    } cases[] = {
        {"PXI0::1::BACKPLANE", true, 0, 1},      {"pxi::12::backplane", true, 0, 12},
        {"PXI2::3::BACKPLANE", true, 2, 3},      {"PXI0::0::BACKPLANE", false, 0, 0},
        {"PXI0::256::BACKPLANE", false, 0, 0},   {"PXI0::1::BACKPLANEX", false, 0, 0},
        {"PXI0::1-0.0::BACKPLANE", false, 0, 0}, {"PXI0::BACKPLANE", false, 0, 0},
        {"PXI0::1::INSTR", false, 0, 0},
    };
    for (const auto& c : cases) {
        const auto got = parse_pxi_backplane(c.text);
        ASSERT_EQ(got.has_value(), c.ok) << c.text;
        // The assertion above has already matched has_value() to the case, so a refused name ends
        // here and the dereferences below always have a value.
        if (!got) continue;
        EXPECT_EQ(got->board, c.board) << c.text;
        EXPECT_EQ(got->chassis, c.chassis) << c.text;
        EXPECT_EQ(canonical_backplane_name(*got),
                  "PXI" + std::to_string(c.board) + "::" + std::to_string(c.chassis) + "::BACKPLANE");
    }
    // An INSTR name is still only an INSTR name.
    EXPECT_FALSE(parse_pxi_instr("PXI0::1::BACKPLANE"));
}

// A KQV20's description as qor-setup writes it, with a bridge list that repeats and a mapping
// section that lets source line 3 drive only line 3 (9 and -1 are no lines).
std::map<std::pair<std::string, std::string>, std::string> kqv20_description() {
    // The bus list holds 2 twice and a 0, and the test below expects it to come out as segments 1,
    // 2 and 3. The five bridge entries come out as four.
    std::map<std::pair<std::string, std::string>, std::string> d = {
        {{"Chassis1", "Vendor"}, "QOR Instruments Corporation"},
        {{"Chassis1", "Model"}, "KQV20"},
        {{"Chassis1", "TriggerBusList"}, "1,2,3,2,0"},
        {{"Chassis1", "TriggerBridgeList"}, "1,2,3,4,1"},
    };
    // Each pair is one direction, source then destination, so a two-way link takes two bridges.
    // Index 2, the pair {2, 3}, becomes section Chassis1TriggerBridge3.
    const int bridges[][2] = {{1, 2}, {2, 1}, {2, 3}, {3, 2}};
    for (int b = 0; b < 4; ++b) {
        const std::string s = "Chassis1TriggerBridge" + std::to_string(b + 1);
        d[{s, "SourceTriggerBus"}] = std::to_string(bridges[b][0]);
        d[{s, "DestinationTriggerBus"}] = std::to_string(bridges[b][1]);
        d[{s, "LineMappingSpec"}] = "1";
    }
    for (int i = 0; i < 8; ++i) d[{"Chassis1LineMappingSpec1", "PXI_TRIG" + std::to_string(i)}] = std::to_string(i);
    d[{"Chassis1LineMappingSpec1", "PXI_TRIG3"}] = "3,9,-1";
    return d;
}

TEST(BackplaneChassis, SegmentsAndBridgesFromTheDescription) {
    const auto d = kqv20_description();
    // Stands in for the platform's lookup. A missing key gives an empty string, which is how
    // chassis 2, absent from the map, ends with an empty vendor.
    const auto value = [&](const std::string& section, const char* key) {
        auto it = d.find({section, key});
        return it == d.end() ? std::string() : it->second;
    };
    const ChassisDescription c = describe_chassis(1, value);
    EXPECT_EQ(c.vendor, "QOR Instruments Corporation");
    EXPECT_EQ(c.model, "KQV20");
    EXPECT_EQ(c.segments, (std::vector<int>{1, 2, 3}));
    ASSERT_EQ(c.bridges.size(), 4u);
    EXPECT_EQ(c.bridges[0].lines[3], (std::vector<int>{3}));

    struct Route {
        int from, from_line, to, to_line;
        bool drives;
    } routes[] = {
        {1, 4, 2, 4, true},  {2, 4, 1, 4, true},  {2, 0, 3, 0, true},  {3, 7, 2, 7, true},
        {1, 4, 3, 4, false},  // no bridge joins segments 1 and 3
        {1, 4, 2, 5, false},  // a bridge drives a line of the same number
        {2, 2, 2, 2, false}, {1, 8, 2, 8, false}, {4, 1, 2, 1, false}, {1, -1, 2, -1, false},
    };
    for (const auto& r : routes)
        EXPECT_EQ(bridge_drives(c, r.from, r.from_line, r.to, r.to_line), r.drives)
            << r.from << ":" << r.from_line << " -> " << r.to << ":" << r.to_line;

    // A chassis the description does not have.
    EXPECT_TRUE(describe_chassis(2, value).vendor.empty());
}

// A bus belongs to the chassis with the highest root bus strictly below it. For bus 14 the roots
// below are 7 and 9, so 9 decides and the answer is chassis 1; for 26 it is 17, chassis 2. Bus 7
// is itself a root with nothing lower, so it gives -1.
TEST(BackplaneChassis, AnInstrumentsBusLiesBehindTheNearestRootBelowIt) {
    std::vector<ChassisDescription> chassis(3);
    chassis[0].number = 1;
    chassis[0].root_buses = {7, 9};
    chassis[1].number = 2;
    chassis[1].root_buses = {15, 17};
    // The number differs from the index plus one here, so bus 28 shows that the result is the
    // chassis number and not a position in the vector.
    chassis[2].number = 4;
    chassis[2].root_buses = {27};
    const std::pair<int, int> cases[] = {{8, 1}, {10, 1}, {14, 1}, {16, 2}, {26, 2}, {28, 4}, {7, -1}, {3, -1}};
    for (const auto& [bus, want] : cases) EXPECT_EQ(chassis_of_bus(chassis, bus), want) << bus;
}

// The last field of the instance id is read as hex, with the device in the upper five bits and the
// function in the lower three. 70 is 112, so device 14, function 0; FB is 251, so device 31,
// function 3. Without the PCI prefix, hex digits or the & fields there is no result.
TEST(SlotPath, FromTheInstanceIdsOfTheDeviceTree) {
    EXPECT_EQ(pci_devfn("PCI\\VEN_1B5A&DEV_6520&SUBSYS_65201B5A&REV_01\\11&0A1B2C3D&0&70"),
              (std::pair<unsigned, unsigned>(14, 0)));
    EXPECT_EQ(pci_devfn("PCI\\VEN_8086&DEV_24D3\\3&11583659&0&FB"), (std::pair<unsigned, unsigned>(31, 3)));
    EXPECT_FALSE(pci_devfn("ACPI\\PNP0A08\\0"));
    EXPECT_FALSE(pci_devfn("PCI\\VEN_8086&DEV_24D3\\3&11583659&0&XY"));
    EXPECT_FALSE(pci_devfn("PCI\\VEN_8086&DEV_24D3\\0"));
    // Function 0 is left out of the text, so {1, 0} becomes "1" while {31, 3} keeps its function
    // as "31.3".
    EXPECT_EQ(slot_path_text({{1, 0}, {0, 0}, {31, 3}}), "1,0,31.3");
}

TEST(BackplaneStatus, TriggerAnswersBecomeTheClosestVisaStatus) {
    struct Case {
        int32_t trigger;
        ViStatus visa;
    } cases[] = {
        {PXISA_TRIG_SUCCESS, VI_SUCCESS},
        {PXISA_TRIG_NOT_COMPLETED, VI_ERROR_SYSTEM_ERROR},
        {PXISA_TRIG_NO_ROUTE, VI_ERROR_INV_SETUP},
        {PXISA_TRIG_INVALID, VI_ERROR_INV_PARAMETER},
        {PXISA_TRIG_NOT_RESERVED, VI_ERROR_INV_SETUP},
        {PXISA_TRIG_ALREADY_RESERVED, VI_ERROR_LINE_IN_USE},
        {PXISA_TRIG_ROUTED, VI_ERROR_LINE_IN_USE},
        {PXISA_TRIG_OTHER_LABEL, VI_ERROR_RSRC_LOCKED},
        {PXISA_TRIG_FAULTED, VI_ERROR_SYSTEM_ERROR},
        {-99, VI_ERROR_SYSTEM_ERROR},
    };
    // Several trigger answers share one VISA status, and a number outside the list, such as -99,
    // becomes the system error.
    for (const auto& c : cases) EXPECT_EQ(trigger_visa_status(c.trigger), c.visa) << c.trigger;
    EXPECT_STREQ(trigger_status_meaning(PXISA_TRIG_OTHER_LABEL), "the line is held by another label");
    // The label joins a process id and a session number, so two sessions of one process hold lines
    // under different owners.
    EXPECT_EQ(backplane_label(4242, 7), "VISA@4242.7");
}

}  // namespace
}  // namespace qor::visa
