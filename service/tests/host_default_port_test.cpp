// The default port, 9999, shared with every other test that needs it (a ctest resource lock).
#include "qortest/service_fixture.h"

namespace qor::svc::test {
namespace {

using HostDefaultPort = ServiceTest;

// The absent case has to come first: a Port value written by a later case stays in the registry.
// -5 is stored as the DWORD 4294967291.
TEST_F(HostDefaultPort, AbsentZeroOrNegativePortListensOn9999) {
    if (port_open(9999)) GTEST_SKIP() << "port 9999 is taken by something outside this test";
    struct Case {
        const char* name;
        std::optional<DWORD> value;
    } cases[] = {{"absent", std::nullopt}, {"zero", 0u}, {"negative", static_cast<DWORD>(-5)}};
    bool installed = false;
    for (const auto& c : cases) {
        if (c.value) set_dword("Port", *c.value);
        // One installation serves the three cases; later rounds just start it again.
        if (!installed) {
            install_and_start();
            installed = true;
        } else {
            command({"/start"});
            ASSERT_TRUE(eventually([&] { return state() == SERVICE_RUNNING; })) << c.name;
        }
        EXPECT_TRUE(eventually([&] { return answers(9999); })) << c.name;
        stop_and_wait();
        // Waiting for the port to close keeps the next round from being answered by this one.
        EXPECT_TRUE(eventually([&] { return !port_open(9999); })) << c.name;
    }
}

}  // namespace
}  // namespace qor::svc::test
