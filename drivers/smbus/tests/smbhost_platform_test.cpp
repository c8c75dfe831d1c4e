// smbhost64 on machines other than the default one: the other chipset marker, no chipset at all,
// SMBIOS without a baseboard or a product, switches with four, two or no downstream ports.
#include <algorithm>
#include <array>
#include <functional>

#include "smbhost_fixture.h"

namespace qortest {
namespace {

// kqv20.json: pci[1] is the root port whose child is the controller's switch (upstream port) with
// its four downstream ports; pci[2] the 0x2448 marker at 1e.0; pci[4] the SMBus host at 1f.3.
json& switch_upstream(json& m) { return m["pci"][1]["children"][0]; }

// One test machine: a shipped file and the edit made to its JSON before the setup runs. The name
// becomes part of the test's name, where GoogleTest accepts only letters, digits and underscores,
// and it must be unique within its instantiation.
struct Variant {
    const char* name;
    std::string machine;                // shipped machine to start from
    // Null leaves the shipped machine as it is; the SmbhostOn constructor checks for that before
    // calling.
    std::function<void(json&)> change;  // what the test machine does differently
};

// Lets GoogleTest print the variant's name in failure messages instead of the object's raw bytes.
std::ostream& operator<<(std::ostream& os, const Variant& v) { return os << v.name; }
std::string variant_name(const ::testing::TestParamInfo<Variant>& info) { return info.param.name; }

// Boots the machine its Variant describes. Each suite below derives its own empty class from this
// one, so that its variants run only with its own tests.
class SmbhostOn : public SmbhostBooted, public ::testing::WithParamInterface<Variant> {
protected:
    // The JSON has to be complete here, because SetUp writes it to a file and hands that file to
    // qor-setup before booting. Since machine_json_ is set for each variant, machine_name_ plays
    // no part in these suites.
    SmbhostOn() {
        machine_json_ = shipped_machine(GetParam().machine);
        if (GetParam().change) GetParam().change(*machine_json_);
    }
};

// ---- Platform strings ----

struct Strings {
    std::string product, serial, board_version, manufacturer;
};

class PlatformStrings : public SmbhostOn {};

// The expected texts come from the running machine's own state, not from literals, so one body
// serves all the variants.
TEST_P(PlatformStrings, AreTheTextsTheSmbiosTablesHold) {
    const json smbios = state()["smbios"];
    auto text = [&](const char* structure, const char* key) {
        // A machine without the structure shows it as null. The expected text is then empty, and
        // its expected length is 1 for the terminator.
        return smbios[structure].is_null() ? std::string() : smbios[structure][key].get<std::string>();
    };
    const Strings want{text("system", "product"), text("system", "serial"), text("baseboard", "version"),
                       text("system", "manufacturer")};
    SMBHOST_PLATFORM_STRINGS s;
    // The 0xC5 fill keeps a text or length the driver failed to write from passing as an empty
    // one.
    std::memset(&s, 0xC5, sizeof(s));
    ASSERT_EQ(control(IOCTL_SMBHOST_GET_PLATFORM_STRINGS, s).error, 0u);
    EXPECT_EQ(std::string(s.productName), want.product);
    EXPECT_EQ(s.productNameLength, want.product.size() + 1);
    EXPECT_EQ(std::string(s.serialNumber), want.serial);
    EXPECT_EQ(s.serialNumberLength, want.serial.size() + 1);
    EXPECT_EQ(std::string(s.baseboardVersion), want.board_version);
    EXPECT_EQ(s.baseboardVersionLength, want.board_version.size() + 1);
    EXPECT_EQ(std::string(s.manufacturer), want.manufacturer);
    EXPECT_EQ(s.manufacturerLength, want.manufacturer.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(Smbios, PlatformStrings,
                         ::testing::Values(Variant{"WithoutABaseboardStructure", "kqv20",
                                                   [](json& m) { m["smbios"]["baseboard"] = nullptr; }},
                                           Variant{"WithProductStringNumberZero", "kqv20",
                                                   [](json& m) { m["smbios"]["system"]["product"] = ""; }},
                                           Variant{"WithATextLongerThanItsBuffer", "kqv20",
                                                   [](json& m) {
                                                       // 127 characters and the terminator fill the
                                                       // 128-byte buffer exactly. This is the longest
                                                       // serial that comes back whole, so it can still be
                                                       // compared with the machine's own text.
                                                       m["smbios"]["system"]["serial"] = std::string(127, 'S');
                                                   }}),
                         variant_name);

// A text longer than its 128-byte buffer is cut to 127 characters and its terminator.
class LongStrings : public SmbhostOn {};
TEST_P(LongStrings, AreCutToTheirBuffer) {
    SMBHOST_PLATFORM_STRINGS s;
    ASSERT_EQ(control(IOCTL_SMBHOST_GET_PLATFORM_STRINGS, s).error, 0u);
    // Reads a fixed 127 characters instead of stopping at a zero, so a missing terminator shows up
    // in the next check and not as an overrun here.
    EXPECT_EQ(std::string(s.serialNumber, 127), std::string(127, 'L'));
    EXPECT_EQ(s.serialNumber[127], 0);
    // The length describes the text after the cut: 128, not the 201 that the full serial and its
    // terminator would need.
    EXPECT_EQ(s.serialNumberLength, 128u);
}
INSTANTIATE_TEST_SUITE_P(Smbios, LongStrings,
                         ::testing::Values(Variant{
                             "Serial200", "kqv20",
                             [](json& m) { m["smbios"]["system"]["serial"] = std::string(200, 'L'); }}),
                         variant_name);

// ---- The link table ----

class LinkTable : public SmbhostOn {};

// Bus numbers are compared with the running machine, where they appear per function, and link
// widths with the JSON it was started from. Both lists hold the ports in the same order, so index
// i means the same port in each.
TEST_P(LinkTable, ListsTheSwitchsDownstreamPorts) {
    // What the machine says: every function of the switch after the upstream port, in scan order.
    struct Want {
        uint16_t secondary, subordinate;
    };
    std::vector<Want> want;
    bool upstream_seen = false;
    const json machine = state();
    for (const auto& f : machine["pci"]) {
        if (f["id"] != "111d:806e") continue;
        // The upstream port and the downstream ports share one id. The upstream port is met first,
        // since the others sit on the bus behind it, so the first match is skipped.
        if (!upstream_seen) {
            upstream_seen = true;
            continue;
        }
        want.push_back({f["buses"]["secondary"].get<uint16_t>(), f["buses"]["subordinate"].get<uint16_t>()});
    }
    SMBHOST_LINK_TABLE t;
    std::memset(&t, 0xC5, sizeof(t));
    auto r = control(IOCTL_SMBHOST_GET_LINKS, t);
    // With no downstream port to report, the request fails instead of returning a table with a
    // count of 0.
    if (want.empty()) {
        EXPECT_EQ(r.error, DWORD(ERROR_INVALID_PARAMETER));
        return;
    }
    ASSERT_EQ(r.error, 0u);
    // The whole table is returned whatever the count, so callers have to go by the count and not
    // by the number of bytes.
    EXPECT_EQ(r.returned, SMBHOST_LINK_TABLE_SIZE);
    ASSERT_EQ(t.count, want.size());
    const auto& ports = switch_upstream(*machine_json_)["children"];
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(t.entries[i].secondaryBus, want[i].secondary);
        EXPECT_EQ(t.entries[i].subordinateBus, want[i].subordinate);
        EXPECT_EQ(t.entries[i].maxLinkWidth, ports[i]["caps"][0]["max_width"].get<uint16_t>());
        // A port whose JSON gives no width is expected to report a negotiated width of 0.
        EXPECT_EQ(t.entries[i].negotiatedLinkWidth, ports[i]["caps"][0].value("width", 0));
    }
    // Entries past the count keep the caller's bytes, so each 16-bit field there still reads
    // 0xC5C5.
    for (size_t i = want.size(); i < SMBHOST_TABLE_ENTRIES; ++i)
        EXPECT_EQ(t.entries[i].secondaryBus, 0xC5C5) << "entry " << i << " past the count was written";
}

INSTANTIATE_TEST_SUITE_P(Switch, LinkTable,
                         ::testing::Values(Variant{"FourDownstreamPorts", "kqv20",
                                                   [](json& m) {
                                                       // Makes the negotiated width of the second port
                                                       // differ from its maximum, so that swapping the two
                                                       // fields or the ports would be noticed.
                                                       switch_upstream(m)["children"][1]["caps"][0]["width"] = 1;
                                                   }},
                                           Variant{"TwoDownstreamPorts", "kqv20",
                                                   [](json& m) {
                                                       auto& ports = switch_upstream(m)["children"];
                                                       // The later port goes first, because erasing an
                                                       // element shifts those after it: with port 2 gone,
                                                       // index 3 would lie past the end of the array.
                                                       ports.erase(3);
                                                       ports.erase(2);
                                                       ports[1]["caps"][0]["width"] = 2;
                                                   }},
                                           Variant{"NoSwitch", "kqv20",
                                                   [](json& m) {
                                                       // The switch becomes another maker's bridge: nothing to report,
                                                       // the load still works.
                                                       std::function<void(json&)> rename = [&](json& f) {
                                                           // The lookup has a default, so a function without an
                                                           // id is passed over instead of raising an error.
                                                           if (f.value("id", "") == "111d:806e") f["id"] = "111d:8039";
                                                           if (f.contains("children"))
                                                               for (auto& c : f["children"]) rename(c);
                                                       };
                                                       // The switch sits below a root port, not at the top
                                                       // level, so the renaming has to follow the children.
                                                       // The lambda can call itself because it captures the
                                                       // std::function that holds it by reference.
                                                       for (auto& f : m["pci"]) rename(f);
                                                   }}),
                         variant_name);

// ---- The other chipset marker, and hosts behind markers ----

class Chipset3800 : public SmbhostOn {};

// The marker's register 0x58 holds 0x401 and the reported base is 0x400, so bit 0 is not part of
// the address. Transfers and the EEPROM read must still work, and GPIO 17 has to stay an input
// even after the EEPROM read.
TEST_P(Chipset3800, TakesTheIoBaseFromTheMarkerAndHasNoGpio) {
    uint32_t base = 0xdeadbeef;
    ASSERT_EQ(control(IOCTL_SMBHOST_GET_IO_BASE, base).error, 0u);
    EXPECT_EQ(base, 0x0400u) << "no kind bit on the 0x3800 path";
    EXPECT_EQ(state()["gpio17"], "input") << "the 0x3800 path has no GPIO base";
    // The request goes in with a count of 0, so the 2 checked below was set by the driver for the
    // word it read.
    SMBHOST_REQUEST r = request(SMBHOST_READ_WORD, 0x58, 0x1C);
    ASSERT_EQ(control(IOCTL_SMBHOST_TRANSFER, r).error, 0u);
    EXPECT_EQ(r.count, 2u);
    uint8_t image[SMBHOST_EEPROM_SIZE];
    ASSERT_EQ(control(IOCTL_SMBHOST_READ_EEPROM, image).error, 0u);
    EXPECT_EQ(state()["gpio17"], "input");
}

INSTANTIATE_TEST_SUITE_P(Marker, Chipset3800,
                         ::testing::Values(Variant{"Marker25A1", "kqv20",
                                                   [](json& m) {
                                                       m["pci"][2]["id"] = "8086:25a1";
                                                       // Replaces the marker's whole config entry with an
                                                       // object of one register; nlohmann reads the inner
                                                       // pair of strings as a key and its value.
                                                       m["pci"][2]["config"] = {{"0x58", "0x00000401"}};
                                                   }}),
                         variant_name);

class HostList : public SmbhostOn {};

// A marker arms the scan for one SMBus function, and further ones are passed over until another
// marker is met. Selector 1 asks for this list, while selector 0 succeeds with an empty one.
TEST_P(HostList, ListsTheFirstSmbusFunctionAfterEachMarker) {
    struct Case {
        uint32_t selector;
        std::vector<std::array<uint16_t, 3>> hosts;
    };
    // The expected list hangs on the variant's name, so renaming that variant means changing this
    // string too.
    const bool two_markers = std::string(GetParam().name) == "SecondMarkerAndHost";
    const Case cases[] = {
        {1, two_markers ? std::vector<std::array<uint16_t, 3>>{{0, 0x1e, 4}, {0, 0x1f, 3}}
                        : std::vector<std::array<uint16_t, 3>>{{0, 0x1f, 3}}},
        {0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selector);
        SMBHOST_CONTROLLER_TABLE t;
        std::memset(&t, 0xC5, sizeof(t));
        // One field carries the selector in and the number of hosts out, so it has to be set again
        // for each case, after the fill.
        t.selectorOrCount = c.selector;
        ASSERT_EQ(control(IOCTL_SMBHOST_GET_CONTROLLERS, t).error, 0u);
        ASSERT_EQ(t.selectorOrCount, c.hosts.size());
        for (size_t i = 0; i < c.hosts.size(); ++i) {
            EXPECT_EQ(t.entries[i].bus, c.hosts[i][0]);
            EXPECT_EQ(t.entries[i].device, c.hosts[i][1]);
            EXPECT_EQ(t.entries[i].function, c.hosts[i][2]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Marker, HostList,
    ::testing::Values(Variant{"TwoSmbusFunctionsAfterOneMarker", "kqv20",
                              [](json& m) {
                                  // This function at 1f.4 comes after the host at 1f.3 with no
                                  // marker in between, so only 1f.3 is expected in the list.
                                  m["pci"].push_back({{"dev", "1f.4"}, {"id", "8086:24d4"}, {"class", "0c0500"}});
                              }},
                      Variant{"SecondMarkerAndHost", "kqv20",
                              [](json& m) {
                                  // An SMBus function at 1e.4 right after the marker at 1e.0, and a second marker at
                                  // 1f.2 that arms the list again for 1f.3.
                                  m["pci"].push_back({{"dev", "1e.4"}, {"id", "8086:24d4"}, {"class", "0c0500"}});
                                  // In address order the scan now meets marker 1e.0, host 1e.4,
                                  // marker 1f.2 and host 1f.3, which gives two entries. Appending
                                  // to the array is enough, as the expected order follows the
                                  // addresses and not the position in the file.
                                  m["pci"].push_back({{"dev", "1f.2"}, {"id", "8086:2448"}, {"class", "060401"}});
                              }}),
    variant_name);

// ---- Machines without the hardware: the load fails, qorsys goes on ----

class WithoutHardware : public SmbhostOn {
protected:
    // The device never appears on these machines, so SetUp must not try to open it; its check of
    // the handle would end the test before the body ran.
    WithoutHardware() { open_device_ = false; }
};

// The failure has to show in three places: the device name is absent, the service is stopped with
// an error code, and the log holds the driver's status. The last two checks tell a living process
// from one that still answers requests.
TEST_P(WithoutHardware, TheLoadFailsVisiblyAndQorsysKeepsRunning) {
    EXPECT_EQ(open_device(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    const SERVICE_STATUS st = service_status();
    EXPECT_EQ(st.dwCurrentState, DWORD(SERVICE_STOPPED));
    EXPECT_EQ(st.dwWin32ExitCode, DWORD(ERROR_FILE_NOT_FOUND));  // STATUS_NO_SUCH_DEVICE
    EXPECT_NE(read_file(root_.path() + "/system/qorsys.log").find("status 0xc000000e"), std::string::npos);
    EXPECT_TRUE(process_alive(daemon_pid_));
    EXPECT_FALSE(state().is_null()) << "qorsys stopped serving";
}

INSTANTIATE_TEST_SUITE_P(Load, WithoutHardware,
                         ::testing::Values(Variant{"Lqv05WithoutAChipsetMarker", "lqv05", nullptr},
                                           Variant{"Kqv20WithoutTheMarker", "kqv20",
                                                   [](json& m) { m["pci"].erase(2); }},
                                           Variant{"Kqv20WithoutAnSmbusFunction", "kqv20",
                                                   [](json& m) {
                                                       // Index 4 is the SMBus host in the shipped file. The
                                                       // marker at index 2 stays, so here the scan finds
                                                       // its marker but no SMBus function after it.
                                                       m["pci"].erase(4);
                                                       m.erase("smbus");
                                                   }}),
                         variant_name);

}  // namespace
}  // namespace qortest
