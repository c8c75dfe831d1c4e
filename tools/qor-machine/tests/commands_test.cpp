// qor-machine's commands on shipped machines, and the executable's command line.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell.h"
#include "qormachine/commands.h"
#include "qormachine/json_view.h"

namespace qor::machine::cli {
namespace {

// Loads the shipped machine the tests below work on. If the machine file is not found, the
// expectation fails and null comes back, so each caller asserts the pointer before using it.
std::unique_ptr<Machine> kqv20() {
    auto p = machine_file("kqv20");
    EXPECT_TRUE(p);
    return p ? Machine::load_file(*p) : nullptr;
}

// Splits at newlines with getline, so a final newline adds no empty last entry.
std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The row of one trigger line in the picture.
std::string row(const std::string& picture, int line) {
    // The prefix is anchored at column 0 (rfind with position 0) and spans the number, the gap and
    // the first segment's mark, so a number elsewhere in the picture, such as in the register
    // text, cannot match.
    for (auto& l : lines_of(picture))
        if (l.rfind("    " + std::to_string(line) + "      o", 0) == 0) return l;
    // A missing row fails here with the whole picture printed, and the empty string returned then
    // fails the caller's comparison too.
    ADD_FAILURE() << "no row for line " << line << " in\n" << picture;
    return "";
}

TEST(QorMachineBridgePicture, ShowsEachLineWithItsDirectionAndConflicts) {
    // Line 1: 1 -> 2. Line 2: 2 -> 1 and 2 -> 3. Line 6: 1 -> 2 and 3 -> 2 (conflict).
    const uint16_t r1c = uint16_t(0x04 | (0xFF & ~(1 << 1 | 1 << 2 | 1 << 6)) << 8);
    const uint16_t r1e = uint16_t(0x40 | (0xFF & ~(1 << 2 | 1 << 6)) << 8);
    const std::string pic = bridge_picture(r1c, r1e);
    EXPECT_NE(pic.find("register 0x1C = 0xb904"), std::string::npos) << pic;
    EXPECT_EQ(row(pic, 0), "    0      o                  o                  o");
    EXPECT_EQ(row(pic, 1), "    1      o >>>>>>>>>>>>>>>> o                  o");
    EXPECT_EQ(row(pic, 2), "    2      o <<<<<<<<<<<<<<<< o >>>>>>>>>>>>>>>> o");
    EXPECT_EQ(row(pic, 6),
              "    6      o >>>>>>>>>>>>>>>> o <<<<<<<<<<<<<<<< o   CONFLICT: segment 2 driven by segments 1 and 3");
    int conflicts = 0;
    for (auto& l : lines_of(pic)) conflicts += l.find("CONFLICT") != std::string::npos;
    EXPECT_EQ(conflicts, 1);
}

TEST(QorMachineCommands, ShowNamesTheMachinesParts) {
    auto m = kqv20();
    ASSERT_TRUE(m);
    std::ostringstream out;
    EXPECT_EQ(show(*m, out), 0);
    const std::string s = out.str();
    for (const char* want :
         {"machine kqv20", "00:1f.3  8086:24d3  class 0c0500", "SMBus host at I/O 0x0400 (idle)", "checksum 0x",
          "(valid)", "0x1C = 0xff00", "GPIO 17: input", "KQE-8426 Embedded Controller", "PCI root buses 7 9"})
        EXPECT_NE(s.find(want), std::string::npos) << want << "\n" << s;
    // The fault is armed after the first output was taken, and no transaction runs before the
    // second, so the count shown is still the full 3.
    m->inject_smbus_fault({SmbusFault::Kind::no_ack, 0x52, 3, 0});
    std::ostringstream again;
    show(*m, again);
    EXPECT_NE(again.str().find("fault armed: no_ack at 0x52 for 3 transaction(s)"), std::string::npos) << again.str();
}

TEST(QorMachineCommands, ShowListsTheInstrumentsAndTheirJson) {
    auto m = kqv20();
    ASSERT_TRUE(m);
    std::ostringstream out;
    EXPECT_EQ(show(*m, out), 0);
    // Adjacent literals join, so these are three wanted strings: one for each instrument and one
    // for the resources.
    for (const char* want : {"08:0d.0  1b5a:4120  QPX-4120  slot 3  irq 16  mailbox 264 bytes at BAR2+0x0  window 4096 "
                             "bytes at 0xd0020000",
                             "0a:0e.0  1b5a:6520  QPX-6520  slot 14  irq 17  mailbox 520 bytes at BAR2+0x800",
                             "resources: bar0 private bar2 private bar4 private interrupt"})
        EXPECT_NE(out.str().find(want), std::string::npos) << want << "\n" << out.str();
    std::ostringstream js;
    EXPECT_EQ(show_json(*m, js), 0);
    const auto j = nlohmann::json::parse(js.str());
    // Asserted rather than expected, because the next line indexes the second instrument.
    ASSERT_EQ(j.at("instruments").size(), 2u);
    const auto& b = j.at("instruments")[1];
    // JSON gives plain numbers where the text uses hex: bus 10 and device 14 are the 0a:0e.0 of
    // the text output.
    EXPECT_EQ(b.at("bus"), 10);
    EXPECT_EQ(b.at("device"), 14);
    EXPECT_EQ(b.at("function"), 0);
    EXPECT_EQ(b.at("slot"), 14);
    EXPECT_EQ(b.at("window_length"), 65536);
    EXPECT_EQ(b.at("window_start"), 0xd0120000u);
    EXPECT_EQ(b.at("mailbox_length"), 520);
    EXPECT_EQ(b.at("interrupt"), 17);
    // An instrument without a window or mailbox says so with nulls.
    auto multi = Machine::load_file(*machine_file("multi"));
    ASSERT_TRUE(multi);
    // Counts instruments for which both window fields are null. One with only a length or only a
    // start would not count, so the two fields have to go null together.
    int nulls = 0;
    for (auto& in : instruments_json(*multi))
        nulls += in.at("window_length").is_null() && in.at("window_start").is_null();
    EXPECT_EQ(nulls, 1);
}

TEST(QorMachineCommands, ShowJsonGivesEveryAreaAsOneObject) {
    auto m = kqv20();
    ASSERT_TRUE(m);
    std::ostringstream out;
    EXPECT_EQ(show_json(*m, out), 0);
    const auto j = nlohmann::json::parse(out.str());
    EXPECT_EQ(j["name"], "kqv20");
    EXPECT_EQ(j["gpio17"], "input");
    EXPECT_EQ(j["smbus"]["host_status"], 0);
    EXPECT_EQ(j["smbus"]["transactions"], 0);
    // The EEPROM is exported as an array of byte values, which converts back to a vector for a
    // direct comparison.
    EXPECT_EQ(j["smbus"]["eeprom"].get<std::vector<uint8_t>>(), m->eeprom_contents());
    EXPECT_EQ(j["smbus"]["bridge"], (nlohmann::json{{"0x1C", 0xFF00}, {"0x1E", 0xFF00}}));
    EXPECT_EQ(j["pci"].size(), m->pci_functions().size());
    EXPECT_EQ(j["pci"][0]["address"], "00:00.0");  // in bus, device, function order
    const auto host = std::find_if(j["pci"].begin(), j["pci"].end(), [](auto& f) { return f["address"] == "00:1f.3"; });
    // Must stop the test when the function is missing, since the iterator is dereferenced next.
    ASSERT_NE(host, j["pci"].end());
    EXPECT_EQ((*host)["id"], "8086:24d3");
    EXPECT_EQ((*host)["class"], 0x0C0500);
    EXPECT_EQ(j["smbios"]["system"]["product"], "KQE-8426 Embedded Controller");
    EXPECT_EQ(j["smbios"]["baseboard"]["version"], "Rev B2");
    EXPECT_EQ(j["chassis"][0]["model"], "KQV20");

    // GPIO 17 as the driver drives it (use select, output, level), and one transaction on the bus.
    struct Step {
        uint16_t port;
        uint32_t value;
        const char* gpio17;
    };
    // The steps build on each other on one machine, so their order matters. Selecting the pin
    // (0x480) leaves it an input; clearing its bit at 0x484 makes it an output, low at first;
    // 0x48C then sets the level to high and back to low; setting the bit at 0x484 again returns it
    // to input, whatever the level register holds.
    for (const Step& st : {Step{0x480, 1u << 17, "input"}, Step{0x484, 0, "low"}, Step{0x48C, 1u << 17, "high"},
                           Step{0x48C, 0, "low"}, Step{0x484, 1u << 17, "input"}}) {
        m->port_write(st.port, 4, st.value);
        std::ostringstream again;
        show_json(*m, again);
        EXPECT_EQ(nlohmann::json::parse(again.str())["gpio17"], st.gpio17) << st.port;
        std::ostringstream text;
        show(*m, text);
        // The text view words an output differently from the JSON: "low" becomes "GPIO 17: output,
        // low", while "input" stands alone.
        const std::string line =
            std::string(st.gpio17) == "input" ? "GPIO 17: input" : std::string("GPIO 17: output, ") + st.gpio17;
        EXPECT_NE(text.str().find(line), std::string::npos) << text.str();
    }
    uint64_t now = 1'000'000;  // the bus runs on this clock only
    // The lambda holds a reference to now, so changing the variable moves the bus's time without
    // another call.
    m->set_clock([&now] { return now; });
    // The address byte is the 7-bit address shifted up with the read bit below it: 0x2C << 1 | 1 =
    // 0x59.
    m->port_write(0x404, 1, 0x59);  // read the bridge
    m->port_write(0x403, 1, 0x1C);
    // The control write starts the transaction, so it has to come after the address and command
    // registers are filled.
    m->port_write(0x402, 1, 0x4C);
    auto json_now = [&] {
        std::ostringstream text;
        show_json(*m, text);
        return nlohmann::json::parse(text.str());
    };
    // With the clock standing still the transaction cannot finish: it already counts in
    // transactions, but enters the log only at its end.
    const auto busy = json_now();
    EXPECT_EQ(busy["smbus"]["transactions"], 1);
    EXPECT_EQ(busy["smbus"]["host_status"], 0x01) << "busy right after the start";
    EXPECT_EQ(busy["smbus"]["log"].size(), 0u) << "logged before it ended";
    // Moving the clock is enough to complete the transaction; no port is read in between, so
    // producing the JSON must itself bring the bus up to date.
    now += 1'000'000;
    const auto done = json_now();
    EXPECT_EQ(done["smbus"]["host_status"], 0x02) << "done: the interrupt bit";
    ASSERT_EQ(done["smbus"]["log"].size(), 1u);
    // The bytes are listed in bus order, low byte first, so 0xFF00 reads as 0x00, 0xFF.
    EXPECT_EQ(done["smbus"]["log"][0]["returned"], (nlohmann::json{0x00, 0xFF}));

    auto lqv05 = Machine::load_file(*machine_file("lqv05"));
    ASSERT_TRUE(lqv05);
    std::ostringstream none;
    show_json(*lqv05, none);
    const auto n = nlohmann::json::parse(none.str());
    // A machine without this GPIO block still has both keys, with null values, so a reader can
    // tell "none" from "input".
    EXPECT_TRUE(n["gpio17"].is_null());
    EXPECT_TRUE(n["gpio"].is_null());
}

TEST(QorMachineCommands, ExportsRefuseAnUnwritableFile) {
    auto m = kqv20();
    ASSERT_TRUE(m);
    std::ostringstream err;
    // Opening fails because the parent directory does not exist. The export reports that through
    // its return value and the err stream.
    EXPECT_EQ(export_pci(*m, "/nonexistent-dir/x", err), 1);
    EXPECT_NE(err.str().find("cannot write"), std::string::npos);
    EXPECT_EQ(export_smbios(*m, "/nonexistent-dir/x", err), 1);
}

// Runs the built executable with the given arguments. The output is appended to out, with stderr
// mixed in, so a caller that parses or searches it clears the string first.
int run(const std::string& args, std::string* out) { return run_shell(std::string(QOR_MACHINE_EXE) + " " + args, out); }

TEST(QorMachineExecutable, CommandsAndErrors) {
    char tmpl[] = "/tmp/qor-machine-XXXXXX";
    // mkdtemp replaces the X characters in tmpl itself, so the template has to be a writable array
    // and not a literal.
    const std::filesystem::path dir = ::mkdtemp(tmpl);
    std::string out;
    EXPECT_EQ(run("--machine kqv20 bridges", &out), 0);
    EXPECT_NE(out.find("register 0x1E = 0xff00"), std::string::npos) << out;
    out.clear();
    EXPECT_EQ(run("--machine kqv20 show --json", &out), 0);
    EXPECT_EQ(nlohmann::json::parse(out).at("instruments").size(), 2u) << out;
    out.clear();
    EXPECT_EQ(run("list", &out), 0);
    EXPECT_NE(out.find("kqv20  (default)"), std::string::npos) << out;
    out.clear();
    // A machine without the bridge is not an error for this command: it says so and exits with 0.
    EXPECT_EQ(run("--machine lqv05 bridges", &out), 0);
    EXPECT_NE(out.find("no trigger-bridge device"), std::string::npos) << out;
    out.clear();
    EXPECT_EQ(run("--machine multi export-pci " + (dir / "pci").string(), &out), 0) << out;
    EXPECT_GT(std::filesystem::file_size(dir / "pci"), 1000u);
    // No --machine is given here, so the tool falls back on its default, which the list output
    // above marks as kqv20.
    EXPECT_EQ(run("export-smbios " + (dir / "dmi").string(), &out), 0) << out;
    std::ifstream dmi(dir / "dmi", std::ios::binary);
    char anchor[4] = {};
    dmi.read(anchor, 4);
    // An SMBIOS entry point starts with these four characters. The length is passed explicitly
    // because the array has no room for a terminator.
    EXPECT_EQ(std::string(anchor, 4), "_SM_");
    out.clear();
    // Each offline run is a new process that loads the machine file afresh, so the bridge holds
    // its starting value.
    EXPECT_EQ(run("--machine kqv20 show --json", &out), 0);
    EXPECT_EQ(nlohmann::json::parse(out)["smbus"]["bridge"]["0x1E"], 0xFF00) << out;
    out.clear();
    EXPECT_EQ(run("--machine no-such show", &out), 2);  // what the tool needs did not load
    EXPECT_NE(out.find("no machine \"no-such\""), std::string::npos) << out;
    out.clear();
    // An unknown command gives 2, the same exit code as a machine that cannot be found.
    EXPECT_EQ(run("frobnicate", &out), 2);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qor::machine::cli
