/*
 * Exercises driver lookup and binding against test DLLs installed and registered through a
 * TestRoot. The first test goes from registry value to path, then to bound entry points, and
 * finally calls one of them to show that the pointer reaches the driver. The second takes bind
 * through its refusals with one reused Entries.
 */
#include "qorpxi/sysmodule_binding.h"

#include <gtest/gtest.h>

#include "qorpxi/testsm_root.h"

namespace qor::sysmodule {
namespace {

using qor::testsm::TestRoot;

const char* const kVendor = "QOR Instruments Corporation";

TEST(SysmoduleBinding, FindsTheRegisteredDriverInEitherView) {
    struct Row {
        const char* what;
        // In a 64-bit build the KEY_WOW64_32KEY row is missed by the first read with view 0 and
        // found by the second; a 32-bit build finds it at once.
        REGSAM view;  // where the value is written
        bool registered;
    } rows[] = {
        {"own view", 0, true},
        {"only the 32-bit view", KEY_WOW64_32KEY, true},
        {"not registered", 0, false},
    };
    for (const auto& row : rows) {
        TestRoot root;
        const std::string dll = root.install(QORTESTSM_DLL, "QORTestSM.dll");
        if (row.registered) {
            ASSERT_TRUE(TestRoot::register_library(kVendor, "KQE-8426", dll, row.view));
        }
        EXPECT_EQ(library_path(kVendor, "KQE-8426"), row.registered ? dll : "") << row.what;
        EXPECT_EQ(library_path(kVendor, "KQE-8427"), "") << row.what;
        Entries e;
        // A junk pointer shows that bind resets its output before the lookup, so even no_library
        // leaves null here.
        e.get_count = reinterpret_cast<PFN_PXISA_SystemModule_GetCount>(0xdeadbeef);
        const BindStatus st = bind(kVendor, "KQE-8426", e);
        if (!row.registered) {
            EXPECT_EQ(st, BindStatus::no_library) << row.what;
            EXPECT_EQ(e.get_count, nullptr) << row.what;
            continue;
        }
        ASSERT_EQ(st, BindStatus::ok) << row.what;
        ASSERT_NE(e.get_count, nullptr);
        ASSERT_NE(e.get_name, nullptr);
        ASSERT_NE(e.smbus_operation, nullptr);
        EXPECT_NE(e.get_information, nullptr);
        EXPECT_NE(e.get_chassis_eeprom, nullptr);
        int32_t count = -1;
        EXPECT_EQ(e.get_count(kVendor, "KQE-8426", &count), SM_SUCCESS);
        EXPECT_EQ(count, 1);
        // One call in total: bind only resolves GetCount and does not call it.
        EXPECT_EQ(root.state().get_count_calls.load(), 1);
    }
}

TEST(SysmoduleBinding, RefusesWhatCannotBeUsed) {
    TestRoot root;
    const std::string partial = root.install(QORTESTSM_PARTIAL_DLL, "QORTestSMPartial.dll");
    ASSERT_TRUE(TestRoot::register_library(kVendor, "Partial", partial));
    ASSERT_TRUE(TestRoot::register_library(kVendor, "Missing", "C:\\Windows\\System32\\none.dll"));
    ASSERT_TRUE(TestRoot::register_library(kVendor, "Empty", ""));
    Entries e;
    EXPECT_EQ(bind(kVendor, "Partial", e), BindStatus::missing_function);
    // The entries are gathered in a local and copied out only on success, so the module handle
    // stays null although the DLL did load.
    EXPECT_EQ(e.module, nullptr);
    EXPECT_EQ(bind(kVendor, "Missing", e), BindStatus::load_failed);
    EXPECT_EQ(bind(kVendor, "Empty", e), BindStatus::no_library);
}

}  // namespace
}  // namespace qor::sysmodule
