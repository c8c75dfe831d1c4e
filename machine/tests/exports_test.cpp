// SMBIOS layout, the dumps that lspci and dmidecode read, and the system description files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "support.h"

namespace qor::machine::test {
namespace {

namespace fs = std::filesystem;

// A scratch directory for one test's dump or description files. It lives as long as the object, so
// a test keeps it in scope until the external tool has read the files.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp overwrites the six X's in place, so the template has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/qormachine-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        // The error_code overload reports failure without throwing, so a failed removal does not
        // escape the destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Runs cmd through the shell and returns what it prints on standard output; standard error is
// included only when cmd redirects it. *status receives the wait status from pclose, 0 for a
// normal exit with code 0. When popen fails, *status is left untouched, which is why callers start
// it at -1.
std::string run(const std::string& cmd, int* status) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    *status = ::pclose(p);
    return out;
}

// One parsed SMBIOS structure.
struct Parsed {
    // length covers the 4-byte header and the formatted fields, not the strings that follow.
    uint8_t type, length;
    uint16_t handle;
    // The formatted part with its header, so indexes here are the offsets that SMBIOS counts from
    // the start of the structure.
    std::vector<uint8_t> area;
    std::vector<std::string> strings;
    // Text of the string field at offset off. The field holds a 1-based string number, and 0 means
    // no text: a field holding 2 yields strings[1]. Both at() calls throw on a bad offset or
    // number, which fails the test instead of reading out of range.
    std::string str(unsigned off) const {
        const unsigned n = area.at(off);
        return n == 0 ? std::string() : strings.at(n - 1);
    }
};

// Walks the table with the published rules; fails the test on any malformed structure.
std::vector<Parsed> parse_smbios(const std::vector<uint8_t>& t) {
    std::vector<Parsed> out;
    size_t p = 0;
    while (p < t.size()) {
        EXPECT_LE(p + 4, t.size());
        // EXPECT_LE only records the failure and carries on, so this break is what keeps the
        // header read below inside the table.
        if (p + 4 > t.size()) break;
        // The handle is little-endian: bytes 01 00 give 0x0001.
        Parsed s{t[p], t[p + 1], uint16_t(t[p + 2] | t[p + 3] << 8), {}, {}};
        EXPECT_GE(s.length, 4);
        EXPECT_LE(p + s.length + 2, t.size());
        s.area.assign(t.begin() + long(p), t.begin() + long(p + s.length));
        size_t q = p + s.length;
        // The string set starts right after the formatted area. A NUL here means that there are no
        // strings.
        if (t[q] == 0) {
            EXPECT_EQ(t[q + 1], 0) << "a structure without strings ends with two NULs";
            q += 2;
        } else {
            // Each pass takes one string and steps over its NUL; a NUL where the next string would
            // begin ends the set. For the bytes 'M' 00 00, the first pass stores "M" and skips one
            // NUL, and the second NUL stops the loop.
            while (q < t.size() && t[q] != 0) {
                std::string str;
                while (q < t.size() && t[q] != 0) str += char(t[q++]);
                s.strings.push_back(str);
                ++q;
            }
            EXPECT_LT(q, t.size());
            ++q;  // the empty string that ends the set
        }
        out.push_back(s);
        p = q;
        // Type 127 is the end-of-table structure. Stopping here lets the check below catch bytes
        // that trail it.
        if (s.type == 127) break;
    }
    EXPECT_EQ(p, t.size()) << "nothing after the end structure";
    return out;
}

// Expects system information (type 1), baseboard (type 2) and the end marker, in that order. The
// string offsets are those of SMBIOS: 4 manufacturer, 5 product and 7 serial number in type 1, 6
// version in type 2.
TEST(MachineSmbios, TableFollowsThePublishedLayout) {
    auto m = load_shipped("kqv20");
    ASSERT_TRUE(m);
    auto s = parse_smbios(m->smbios_table());
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].type, 1);
    EXPECT_EQ(s[0].length, 0x1B);
    EXPECT_EQ(s[0].str(4), "QOR Instruments Corporation");
    EXPECT_EQ(s[0].str(5), "KQE-8426 Embedded Controller");
    EXPECT_EQ(s[0].str(7), "KQE8426-0001234");
    EXPECT_EQ(s[1].type, 2);
    EXPECT_EQ(s[1].str(6), "Rev B2");
    EXPECT_EQ(s[2].type, 127);
    EXPECT_EQ(s[2].length, 4);
    EXPECT_NE(s[0].handle, s[1].handle);
    // The WMI block carries the same table behind its 8-byte header.
    auto w = m->smbios_wmi_data();
    ASSERT_GE(w.size(), 8u);
    // Bytes 1 and 2 are the SMBIOS major and minor version, here 2.7.
    EXPECT_EQ(w[1], 2);
    EXPECT_EQ(w[2], 7);
    // Little-endian length of the table alone, without the 8 header bytes. The top byte is widened
    // to uint32_t before the shift so that it cannot run into the sign bit of int.
    const uint32_t len = w[4] | w[5] << 8 | w[6] << 16 | uint32_t(w[7]) << 24;
    EXPECT_EQ(len, m->smbios_table().size());
    EXPECT_EQ(std::vector<uint8_t>(w.begin() + 8, w.end()), m->smbios_table());
}

TEST(MachineSmbios, EmptyTextsAreStringNumberZeroAndAMissingBaseboardIsLeftOut) {
    const char* text = R"({"name": "bare", "smbios": {"system": {"manufacturer": "M", "product": ""}}})";
    std::string err;
    auto m = Machine::load_json(text, &err);
    ASSERT_TRUE(m) << err;
    auto s = parse_smbios(m->smbios_table());
    // Only the system structure and the end marker: no type 2 appears without baseboard data.
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].type, 1);
    // The empty product takes string number 0 and adds nothing to the string set, so "M" stays the
    // only string.
    EXPECT_EQ(s[0].area[5], 0);
    EXPECT_EQ(s[0].strings, std::vector<std::string>{"M"});
    EXPECT_EQ(s[1].type, 127);
}

TEST(MachineSmbios, DmidecodeReadsTheDump) {
    // CMake's find_program leaves a value ending in NOTFOUND when the tool is absent, so the test
    // is skipped there rather than failed.
    if (std::string(QOR_DMIDECODE).find("NOTFOUND") != std::string::npos) GTEST_SKIP() << "dmidecode is not installed";
    for (const char* name : {"kqv20", "lqv05"}) {
        auto m = load_shipped(name);
        ASSERT_TRUE(m);
        TempDir dir;
        const auto file = (dir.path / "dmi.bin").string();
        const auto bytes = m->export_smbios_dump();
        // The stream is a temporary, destroyed at the end of this statement. The file is therefore
        // flushed and closed before dmidecode opens it.
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        int status = -1;
        const std::string out = run(std::string(QOR_DMIDECODE) + " --from-dump " + file + " 2>&1", &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("SMBIOS 2.7 present."), std::string::npos) << out;
        EXPECT_NE(out.find("3 structures occupying"), std::string::npos) << out;
        // Standard error is merged into out, so a checksum complaint shows up here even if
        // dmidecode still exits with 0.
        EXPECT_EQ(out.find("checksum"), std::string::npos) << out;
        auto s = parse_smbios(m->smbios_table());
        EXPECT_NE(out.find("Product Name: " + s[0].str(5)), std::string::npos) << out;
        EXPECT_NE(out.find("Version: " + s[1].str(6)), std::string::npos) << out;
        EXPECT_NE(out.find("End Of Table"), std::string::npos) << out;
    }
    // A system UUID keeps the text of the machine file.
    auto m = load_shipped("kqv20");
    TempDir dir;
    const auto file = (dir.path / "dmi.bin").string();
    const auto bytes = m->export_smbios_dump();
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    int status = -1;
    const std::string out = run(std::string(QOR_DMIDECODE) + " --from-dump " + file + " -s system-uuid 2>&1", &status);
    // From SMBIOS 2.6 on, the first three UUID fields are stored little-endian, so 5b2e6a4c lies
    // in the table as 4c 6a 2e 5b. dmidecode swaps them back, and the text matches only if the
    // export used that order. The whole output is compared, so an extra warning fails too.
    EXPECT_EQ(out, "5b2e6a4c-8426-4d0e-9c1a-0000000a0001\n");
}

// Every function of every shipped machine, as the real lspci shows it from our dump.
TEST(MachinePciDump, LspciReadsEveryShippedMachine) {
    if (std::string(QOR_LSPCI).find("NOTFOUND") != std::string::npos) GTEST_SKIP() << "lspci is not installed";
    const auto names = machine_names();
    for (const char* want : {"kqv20", "kqv20a", "kqv11a", "lqv05", "multi"})
        EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
    for (const auto& name : names) {
        auto m = load_shipped(name);
        ASSERT_TRUE(m) << name;
        TempDir dir;
        const auto file = (dir.path / "pci.dump").string();
        std::ofstream(file) << m->export_pci_dump();
        int status = -1;
        const std::string listing = run(std::string(QOR_LSPCI) + " -F " + file + " -n 2>/dev/null", &status);
        ASSERT_EQ(status, 0) << name;
        std::ostringstream expect;
        for (auto& f : m->pci_functions()) {
            char line[96];
            // Builds the line that lspci -n prints. The shift drops the programming interface
            // byte: class code 0x060400 becomes 0604.
            std::snprintf(line, sizeof line, "%s %04x: %04x:%04x", to_string(f.address).c_str(), f.class_code >> 8,
                          f.vendor, f.device);
            expect << line << "\n";
        }
        // Drop the revision suffix and compare line by line.
        std::istringstream got(listing);
        std::string l, trimmed;
        while (std::getline(got, l)) trimmed += l.substr(0, l.find(" (rev")) + "\n";
        // The whole text is compared, so pci_functions() must also list the functions in the order
        // lspci prints them.
        EXPECT_EQ(trimmed, expect.str()) << name;

        // Bridges: lspci reports the bus numbers we gave.
        const std::string verbose = run(std::string(QOR_LSPCI) + " -F " + file + " -v 2>/dev/null", &status);
        for (auto& f : m->pci_functions()) {
            // Only a type 1 header, a PCI-to-PCI bridge, has the three bus numbers.
            if (f.header_type != 1) continue;
            char bus[96];
            std::snprintf(bus, sizeof bus, "Bus: primary=%02x, secondary=%02x, subordinate=%02x", f.primary,
                          f.secondary, f.subordinate);
            EXPECT_NE(verbose.find(bus), std::string::npos) << name << " " << to_string(f.address);
        }
    }
}

TEST(MachinePciDump, LspciDecodesTheSwitchLinks) {
    if (std::string(QOR_LSPCI).find("NOTFOUND") != std::string::npos) GTEST_SKIP() << "lspci is not installed";
    auto m = load_shipped("kqv20");
    ASSERT_TRUE(m);
    TempDir dir;
    const auto file = (dir.path / "pci.dump").string();
    std::ofstream(file) << m->export_pci_dump();
    int status = -1;
    // The link lines appear only at -vv; -s limits the output to one function, so a match cannot
    // come from another port.
    const std::string up = run(std::string(QOR_LSPCI) + " -F " + file + " -vv -s 01:00.0 2>/dev/null", &status);
    EXPECT_NE(up.find("Express (v2) Upstream Port"), std::string::npos) << up;
    EXPECT_NE(up.find("LnkCap:\tPort #0, Speed 2.5GT/s, Width x8"), std::string::npos) << up;
    const std::string down = run(std::string(QOR_LSPCI) + " -F " + file + " -vv -s 02:00.0 2>/dev/null", &status);
    EXPECT_NE(down.find("Express (v2) Downstream Port"), std::string::npos) << down;
    EXPECT_NE(down.find("LnkSta:\tSpeed 2.5GT/s, Width x4"), std::string::npos) << down;
    const std::string tree = run(std::string(QOR_LSPCI) + " -F " + file + " -t 2>/dev/null", &status);
    // Read from the left: a bridge leads to buses 07 to 08, and device 00.0 on bus 07 is itself a
    // bridge to bus 08.
    EXPECT_NE(tree.find("-[07-08]----00.0-[08]"), std::string::npos) << tree;
}

// Returns section, then key, then value. Values keep their quotes, so tests can tell a quoted text
// from a bare number.
std::map<std::string, std::map<std::string, std::string>> parse_ini(const std::string& text) {
    std::map<std::string, std::map<std::string, std::string>> out;
    std::istringstream in(text);
    std::string line, section;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (line.front() == '[') {
            // For "[Chassis1]" the bracket is found at 9, so 8 characters are taken from position
            // 1.
            section = line.substr(1, line.find(']') - 1);
            EXPECT_EQ(out.count(section), 0u) << "section given twice: " << section;
            // Creates the entry even if no key follows, so that an empty section still counts and
            // a repeat of it is noticed.
            out[section];
            continue;
        }
        const auto eq = line.find(" = ");
        EXPECT_NE(eq, std::string::npos) << line;
        out[section][line.substr(0, eq)] = line.substr(eq + 3);
    }
    return out;
}

TEST(MachineSystemDescription, Kqv20HasChassisSlotBridgesAndMappings) {
    auto m = load_shipped("kqv20");
    ASSERT_TRUE(m);
    // Looking up a missing section or key with [] inserts an empty string, so an absent entry
    // fails its comparison instead of throwing.
    auto ini = parse_ini(system_description_text(*m));
    EXPECT_EQ(ini["Chassis1"]["Vendor"], "\"QOR Instruments Corporation\"");
    EXPECT_EQ(ini["Chassis1"]["Model"], "\"KQV20\"");
    EXPECT_EQ(ini["Chassis1"]["SerialNumber"], "\"KQV20-000101\"");
    EXPECT_EQ(ini["Chassis1"]["TriggerBusList"], "\"1,2,3\"");
    EXPECT_EQ(ini["Chassis1"]["TriggerBridgeList"], "\"1,2,3,4\"");
    EXPECT_EQ(ini["Chassis1Slot1"]["Model"], "\"KQE-8426\"");
    EXPECT_EQ(ini["Chassis1Slot1"]["InstanceName"], "\"KQE-8426_1\"");
    EXPECT_EQ(ini["Chassis1Slot1"]["AddressInfo"], "\"QORSMBUS::0::31::3::0\"");
    // Each instrument's slot: its PCI place and the trigger bus of that slot (slots 1-6, 7-12, 13-18).
    EXPECT_EQ(ini["Chassis1Slot1"]["TriggerBus"], "1");
    EXPECT_EQ(ini["Chassis1Slot3"]["PCIBusNumber"], "8");
    EXPECT_EQ(ini["Chassis1Slot3"]["PCIDeviceNumber"], "13");
    EXPECT_EQ(ini["Chassis1Slot3"]["TriggerBus"], "1");
    EXPECT_EQ(ini["Chassis1Slot14"]["TriggerBus"], "3");
    // Source and destination of bridges 1 to 4. Each direction between neighbouring buses is an
    // entry of its own, so b = 3 takes dirs[2], from bus 2 to bus 3.
    const std::pair<int, int> dirs[] = {{1, 2}, {2, 1}, {2, 3}, {3, 2}};
    for (int b = 1; b <= 4; ++b) {
        auto& s = ini["Chassis1TriggerBridge" + std::to_string(b)];
        EXPECT_EQ(s["SourceTriggerBus"], std::to_string(dirs[b - 1].first));
        EXPECT_EQ(s["DestinationTriggerBus"], std::to_string(dirs[b - 1].second));
        // The number refers to the section Chassis1LineMappingSpec1, checked below, which maps
        // each of the eight lines to itself.
        EXPECT_EQ(s["LineMappingSpec"], "1");
    }
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(ini["Chassis1LineMappingSpec1"]["PXI_TRIG" + std::to_string(i)], "\"" + std::to_string(i) + "\"");
    // count() is used because [] would create the section it is looking for.
    EXPECT_EQ(ini.count("Chassis2"), 0u);
}

TEST(MachineSystemDescription, MultiDescribesEveryChassisAndWritesBothFiles) {
    auto m = load_shipped("multi");
    ASSERT_TRUE(m);
    TempDir dir;
    std::string err;
    ASSERT_TRUE(write_system_description(*m, dir.path.string(), &err)) << err;
    std::ifstream a(dir.path / "pxisys.ini"), b(dir.path / "pxiesys.ini");
    std::stringstream sa, sb;
    sa << a.rdbuf();
    sb << b.rdbuf();
    // Both files must hold the same text, so parsing one of them is enough for the checks below.
    EXPECT_EQ(sa.str(), sb.str());
    auto ini = parse_ini(sa.str());
    EXPECT_EQ(ini["Chassis2"]["Model"], "\"KQV20A\"");
    EXPECT_EQ(ini["Chassis3"]["Model"], "\"KQV11A\"");
    // A chassis without trigger bridges still has the key, with a quoted empty list; a missing key
    // would give an empty string without quotes.
    EXPECT_EQ(ini["Chassis3"]["TriggerBridgeList"], "\"\"");
    EXPECT_EQ(ini["Chassis4"]["Model"], "\"LQV05\"");
    EXPECT_EQ(ini["Chassis4Slot1"]["AddressInfo"], "\"SMBus1\"");
    // Only chassis 1 holds the controller; the others' slot 1 holds a link module.
    EXPECT_EQ(ini["Chassis1Slot1"]["Model"], "\"KQE-8426\"");
    for (const char* sec : {"Chassis2Slot1", "Chassis3Slot1", "Chassis5Slot1"})
        EXPECT_EQ(ini[sec]["Model"], "\"KQL-8301\"") << sec;
    // The target directory must already exist: the call fails instead of creating it, and the
    // error text names the path.
    EXPECT_FALSE(write_system_description(*m, (dir.path / "missing").string(), &err));
    EXPECT_NE(err.find("missing"), std::string::npos);
}

}  // namespace
}  // namespace qor::machine::test
