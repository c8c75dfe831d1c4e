// OpenChassis on the Windows side: the description in the root's Windows directory and the test
// system module driver found through the registry, then routes through that driver.
#include <gtest/gtest.h>

#include "qorpxi/testsm_root.h"
#include "svc/line_table.h"
#include "svc/open_chassis.h"
#include "qortest/test_host.h"

namespace qor::svc {
namespace {

using qor::testsm::TestRoot;

// SetUp installs the driver DLL under root and registers it before a test body runs. host is a
// borrowed pointer to what win32_open_chassis_host() refers to. Members are destroyed in reverse
// order, so table and its records go before root.
struct Win32HostTest : testing::Test {
    TestRoot root;
    ChassisTable table;
    OpenChassisHost* host = &win32_open_chassis_host();

    void SetUp() override {
        ASSERT_NE(host, nullptr);
        const std::string dll = root.install(QORTESTSM_DLL, "QORTestSM.dll");
        // The model registered here is the text UnregisteredModuleFails looks for in the
        // description; the two must stay the same.
        ASSERT_TRUE(TestRoot::register_library("QOR Instruments Corporation", "KQE-8426", dll));
    }
};

TEST_F(Win32HostTest, OpensThroughTheRegisteredDriverWithoutTouchingTheBus) {
    root.write_windows_file("pxiesys.ini", test::kqv20_description(1, "W1", ""));
    const auto r = open_chassis(table, *host, 1);
    ASSERT_EQ(r.status, PXISA_TRIG_SUCCESS);
    auto& s = root.state();
    EXPECT_EQ(s.attaches.load(), 1);
    EXPECT_EQ(s.get_count_calls.load(), 1);
    EXPECT_EQ(s.get_name_calls.load(), 1);
    EXPECT_EQ(s.reads.load() + s.writes.load() + s.other_ops.load(), 0);
    ChassisRecord& c = *table.find(r.session);
    EXPECT_EQ(c.bridge_control->name, "TESTSM-1");
    EXPECT_EQ(c.bridge_control->address_info, "testbus:0");

    // Again: nothing is bound or asked a second time.
    EXPECT_EQ(open_chassis(table, *host, 1).session, r.session);
    EXPECT_EQ(s.get_name_calls.load(), 1);

    ASSERT_EQ(SetReservation(c, "A", Segment(2), Line(4), 1), PXISA_TRIG_SUCCESS);
    ASSERT_EQ(SetRoute(c, "A", Segment(1), Line(4), Segment(2), Line(4)), PXISA_TRIG_SUCCESS);
    // This value is checked again at the end, after the failing writes, so nothing in between may
    // change it.
    EXPECT_EQ(s.bridge0.load(), 0xEF00);
    EXPECT_EQ(std::string(s.last_name), "TESTSM-1");
    EXPECT_EQ(s.last_address.load(), 0x58);
    // From here the driver reports a fault for a write. Both the clear and the new reservation
    // must hand that status on, and bridge0 must keep its value.
    s.write_status = PXISA_TRIG_FAULTED;
    EXPECT_EQ(ClearRoute(c, "A", Segment(2), Line(4)), PXISA_TRIG_FAULTED);
    EXPECT_EQ(SetReservation(c, "A", Segment(2), Line(5), 1), PXISA_TRIG_FAULTED);
    EXPECT_EQ(s.bridge0.load(), 0xEF00);
}

TEST_F(Win32HostTest, DescriptionFiles) {
    // pxiesys.ini lacks the chassis; pxisys.ini, written as UTF-16, has it.
    root.write_windows_file("pxiesys.ini", test::kqv20_description(2, "W2"));
    std::string wide = "\xFF\xFE";
    // The braces build a two-character string, the letter and a zero byte: 'W' becomes 57 00,
    // little-endian UTF-16 as the FF FE mark announces. It works for ASCII text.
    for (char ch : test::kqv20_description(1, "W1")) wide += std::string{ch, '\0'};
    root.write_windows_file("pxisys.ini", wide);
    const auto r = open_chassis(table, *host, 1);
    ASSERT_EQ(r.status, PXISA_TRIG_SUCCESS);
    EXPECT_EQ(table.find(r.session)->segments.size(), 3u);
    // The two files describe chassis 2 and 1, so 3 is in neither.
    EXPECT_EQ(open_chassis(table, *host, 3).status, PXISA_TRIG_INVALID);
}

TEST_F(Win32HostTest, UnregisteredModuleFails) {
    std::string text = test::kqv20_description(1, "W3");
    // If the model were not in the text, find would return npos and replace would throw, so the
    // test cannot pass on an unchanged description.
    text.replace(text.find("KQE-8426"), 8, "KQE-9999");
    root.write_windows_file("pxiesys.ini", text);
    EXPECT_EQ(open_chassis(table, *host, 1).status, PXISA_TRIG_INVALID);
    EXPECT_EQ(root.state().attaches.load(), 0);
}

}  // namespace
}  // namespace qor::svc
