// qor-machine against the machine running inside a qorsys booted on a fresh root.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "qormachine/commands.h"
#include "qormachine/json_view.h"
#include "live.h"
#include "qormachine/machine.h"
#include "qorsys/protocol.h"
#include "shell.h"

namespace {

namespace fs = std::filesystem;
using qor::machine::Machine;

// Takes a full command line and appends to out, so direct callers clear it themselves between
// runs; the fixture's tool() does that for them.
int run(const std::string& cmd, std::string* out) { return run_shell(cmd, out); }

// Reads in binary so that zero bytes and line ends survive for exact comparisons. A file that
// cannot be opened yields an empty string, which then fails the comparison with the expected dump.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A root with a machine file (or none), its qorsys running for the test's length.
class LiveMachine : public ::testing::Test {
protected:
    // Starts a qorsys on a new root; an empty text leaves out the machine file. The assertions
    // here only leave this function, not the calling test. root_ is set before the start and
    // booted_ after it, so TearDown removes the directory even if the start failed, but shuts down
    // only what came up.
    void boot(const std::string& machine_text) {
        char tmpl[] = "/tmp/qor-machine-live-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before qorsys starts and reads the root.
        if (!machine_text.empty()) std::ofstream(root_ / "machine.json") << machine_text;
        std::string out;
        ASSERT_EQ(run(std::string(QORSYS_EXE) + " --root " + root_.string() + " --detach", &out), 0) << out;
        booted_ = true;
    }
    // Shuts qorsys down before deleting the root it runs on. The shutdown check is an expectation,
    // not an assertion, so the directory is removed even when it fails.
    void TearDown() override {
        std::string out;
        if (booted_) {
            EXPECT_EQ(run(std::string(QORSYS_EXE) + " --root " + root_.string() + " --shutdown", &out), 0) << out;
        }
        if (!root_.empty()) fs::remove_all(root_);
    }
    // Runs the tool against this root, with out cleared first so it holds this run only. Because
    // --root is always passed, arguments containing --machine clash with it.
    int tool(const std::string& args, std::string* out) {
        out->clear();
        return run(std::string(QOR_MACHINE_EXE) + " --root " + root_.string() + " " + args, out);
    }
    // A word read of the chassis EEPROM with the host controller's registers, as a driver does it,
    // over the root's machine connection. Returns the final host status; word gets the data.
    uint8_t eeprom_word(qor::machine::live::Connection& c, uint16_t base, uint8_t offset, uint16_t* word) {
        using namespace qor::sys;
        qor::machine::live::Result r;
        // Writes one byte to a register given as an offset from the controller's I/O base.
        auto out = [&](unsigned reg, uint32_t v) {
            EXPECT_TRUE(c.call(kMsgMachinePortWrite, base + reg, 1, v, {}, r));
        };
        auto in = [&](unsigned reg) {
            EXPECT_TRUE(c.call(kMsgMachinePortRead, base + reg, 1, 0, {}, r));
            EXPECT_EQ(r.error, 0u);
            return uint8_t(r.value);
        };
        // Clears the result bits left by an earlier transaction; otherwise the loop below could
        // take an old result for the new one.
        out(0, 0xFE);
        // The 7-bit address moves up one bit and the low bit asks for a read, so 0x52 becomes
        // 0xA5.
        out(4, qor::machine::kEepromAddress << 1 | 1);
        out(3, offset);
        out(2, 0x4C);  // START | word data
        uint8_t s = 0;
        // Ends once the busy bit (0x01) is clear and a result bit (0x1E) is set; idle alone would
        // not prove that this transaction ended. If the tries run out, the last status is returned
        // and fails the caller's check.
        for (int i = 0; i < 5000; ++i) {
            s = in(0);
            if (!(s & 0x01) && (s & 0x1E)) break;
        }
        *word = uint16_t(in(5) | in(6) << 8);
        // Clears the status only after the data was read; s keeps the result for the caller.
        out(0, 0xFE);
        return s;
    }
    // Stays empty until the directory exists, which keeps TearDown from deleting anything when
    // mkdtemp failed.
    fs::path root_;
    bool booted_ = false;
};

// Loads the shipped machine offline. Tests boot qorsys with its source text, so this copy serves
// as the reference for what the live one should report.
std::unique_ptr<Machine> shipped() {
    auto path = qor::machine::machine_file("kqv20");
    return path ? Machine::load_file(*path) : nullptr;
}

TEST_F(LiveMachine, ShowBridgesExportsAndChanges) {
    auto m = shipped();
    ASSERT_TRUE(m);
    boot(m->source_text());
    std::string out;
    ASSERT_EQ(tool("show", &out), 0) << out;
    for (const char* want : {"machine kqv20", "SMBus host at I/O 0x0400", "0x1C = 0xff00", "GPIO 17: input",
                             "trigger bridge at 0x2c (0x58 as an 8-bit address)", "EEPROM at 0x52 (0xa4 as"})
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
    ASSERT_EQ(tool("show --json", &out), 0) << out;
    std::ostringstream offline;
    qor::machine::cli::show_json(*m, offline);
    // Byte for byte: a live machine that nobody has touched must print the same JSON as the file
    // loaded offline.
    EXPECT_EQ(out, offline.str());
    const auto j = nlohmann::json::parse(out);
    EXPECT_EQ(j["name"], "kqv20");
    EXPECT_EQ(j["smbus"]["transactions"], 0);
    EXPECT_EQ(j["smbus"]["eeprom"].size(), 256u);
    EXPECT_EQ(j["instruments"].size(), 2u);

    ASSERT_EQ(tool("bridges", &out), 0) << out;
    // 0xFF00 has all the disconnect bits set, so the starting picture has no arrows.
    EXPECT_EQ(out, qor::machine::cli::bridge_picture(0xFF00, 0xFF00));
    ASSERT_EQ(tool("set bridge 0x1c 0x0f0f", &out), 0) << out;
    ASSERT_EQ(tool("set bridge 0x1E 0x00f0", &out), 0) << out;
    ASSERT_EQ(tool("bridges", &out), 0) << out;
    EXPECT_EQ(out, qor::machine::cli::bridge_picture(0x0F0F, 0x00F0));

    ASSERT_EQ(tool("export-pci " + (root_ / "pci.txt").string(), &out), 0) << out;
    // The reference copy never saw the bridge writes, so the match also shows that they leave the
    // exports alone.
    EXPECT_EQ(slurp(root_ / "pci.txt"), m->export_pci_dump());
    ASSERT_EQ(tool("export-smbios " + (root_ / "dmi.bin").string(), &out), 0) << out;
    auto dmi = m->export_smbios_dump();
    EXPECT_EQ(slurp(root_ / "dmi.bin"), std::string(dmi.begin(), dmi.end()));

    struct Bad {
        const char* args;
        int rc;
        const char* says;
    };
    // Exit code 2 marks arguments that cannot be read or are out of range; 1 marks well-formed
    // ones that name something the machine lacks. Several rows sit one past a limit: 0x10000 for a
    // 16-bit register, 256 for the EEPROM offset, 0x100 for a byte and 0x80 for a 7-bit address.
    const Bad bad[] = {
        {"set bridge 0x20 1", 1, "0x1c and 0x1e"},
        {"set bridge 0x1c 0x10000", 2, "in range"},
        {"set eeprom 256 1", 2, "in range"},
        {"set port 0x400 0x100", 2, "in range"},  // one byte wide by default
        {"fault inject melted", 2, "unknown fault"},
        {"fault inject no_ack --address 0x80", 2, "7-bit"},
        // One address form, as show prints it: the bridge's 8-bit 0x58 is no device's 7-bit address.
        {"fault inject no_ack --address 0x58", 1, "no SMBus device at 7-bit address 0x58"},
        {"fault inject no_ack --address 0x10", 1, "trigger bridge at 0x2c (0x58 as an 8-bit address)"},
        // Numbers and addresses are whole tokens: none is read in part.
        {"remove 09:00.0x", 2, "BB:DD.F"},
        {"remove 0x9:00.0", 2, "BB:DD.F"},
        {"remove 09:00.", 2, "BB:DD.F"},
        {"set eeprom 0x10x 1", 2, "in range"},
        {"set eeprom 16 1x", 2, "in range"},
        {"fault inject no_ack --count 1.5", 2, "--count"},
        {"--machine kqv20 show", 109, ""},  // --machine and --root exclude each other
    };
    for (const auto& b : bad) {
        int rc = tool(b.args, &out);
        // 109 works as a marker in the table: that row accepts any failing exit code and its text
        // is not checked.
        if (b.rc == 109) {
            EXPECT_NE(rc, 0) << b.args;
            continue;
        }
        EXPECT_EQ(rc, b.rc) << b.args << "\n" << out;
        EXPECT_NE(out.find(b.says), std::string::npos) << b.args << "\n" << out;
    }
    ASSERT_EQ(tool("bridges", &out), 0);
    EXPECT_EQ(out, qor::machine::cli::bridge_picture(0x0F0F, 0x00F0));  // refused changes changed nothing
}

TEST_F(LiveMachine, FaultsAndEepromBytesSeenOnThePorts) {
    auto m = shipped();
    ASSERT_TRUE(m);
    boot(m->source_text());
    // Taken from the offline copy, so it keeps the original bytes while the live EEPROM is changed
    // below.
    auto image = m->eeprom_contents();
    uint16_t base = *m->smbus_io_base();
    qor::machine::live::Connection c;
    std::string error;
    ASSERT_TRUE(c.open(root_.string(), &error)) << error;

    uint16_t word = 0;
    // The mask keeps the busy bit and the four result bits, so equality with 0x02 means finished,
    // with no error bit set beside it.
    EXPECT_EQ(eeprom_word(c, base, 0x10, &word) & 0x1F, 0x02);
    EXPECT_EQ(word, uint16_t(image[0x10] | image[0x11] << 8));

    std::string out;
    ASSERT_EQ(tool("set eeprom 0x10 0x5a", &out), 0) << out;
    EXPECT_EQ(eeprom_word(c, base, 0x10, &word) & 0x1F, 0x02);
    // Only the low byte of the word changed; the high byte comes from offset 0x11, which the
    // command did not touch.
    EXPECT_EQ(word, uint16_t(0x5A | image[0x11] << 8));

    ASSERT_EQ(tool("fault inject no_ack --address 0x52 --count 1", &out), 0) << out;
    // Showing the fault does not use it up: the single count is still there for the next EEPROM
    // read.
    ASSERT_EQ(tool("show", &out), 0);
    EXPECT_NE(out.find("fault armed: no_ack at 0x52 for 1 transaction(s)"), std::string::npos) << out;
    EXPECT_EQ(eeprom_word(c, base, 0x10, &word) & 0x1F, 0x04);  // DEV_ERR
    EXPECT_EQ(eeprom_word(c, base, 0x10, &word) & 0x1F, 0x02);  // the retry succeeds

    // Nothing talks to the bridge afterwards, so this fault stays armed until the clear below
    // removes it.
    ASSERT_EQ(tool("fault inject no_ack --address 0x2c --count 1", &out), 0) << out;  // the bridge, as shown
    ASSERT_EQ(tool("show", &out), 0);
    EXPECT_NE(out.find("fault armed: no_ack at 0x2c"), std::string::npos) << out;
    ASSERT_EQ(tool("fault clear", &out), 0) << out;

    // Without an address or a count the fault applies to all transactions until cleared, which is
    // why two reads in a row fail.
    ASSERT_EQ(tool("fault inject collision", &out), 0) << out;
    EXPECT_EQ(eeprom_word(c, base, 0x10, &word) & 0x1F, 0x08);  // BUS_ERR, every device
    EXPECT_EQ(eeprom_word(c, base, 0x12, &word) & 0x1F, 0x08);
    ASSERT_EQ(tool("fault clear", &out), 0) << out;
    EXPECT_EQ(eeprom_word(c, base, 0x12, &word) & 0x1F, 0x02);
    EXPECT_EQ(word, uint16_t(image[0x12] | image[0x13] << 8));

    // Malformed requests get an error, not a dropped connection.
    qor::machine::live::Result r;
    // The call returning true means a reply arrived; the refusal is in r.error. Port 0x10000 is
    // one past the 16-bit range, and the next request asks for a width of 3 bytes.
    ASSERT_TRUE(c.call(qor::sys::kMsgMachinePortRead, 0x10000, 1, 0, {}, r));
    EXPECT_EQ(r.error, 87u);
    ASSERT_TRUE(c.call(qor::sys::kMsgMachinePortRead, 0x400, 3, 0, {}, r));
    EXPECT_EQ(r.error, 87u);
    ASSERT_TRUE(c.call(qor::sys::kMsgMachineFaultInject, 0x52, 1, 0, {}, r));  // no fault name
    EXPECT_EQ(r.error, 87u);
}

TEST_F(LiveMachine, InstrumentMessagesFaultsWindowAndRemoval) {
    auto m = Machine::load_file(*qor::machine::machine_file("kqv20"));
    ASSERT_TRUE(m);
    boot(m->source_text());
    std::string out;
    // Instruments are picked by bus number in decimal: 8 is 08:0d.0, and 10 further down is
    // 0a:0e.0.
    ASSERT_EQ(tool("instrument 8 show", &out), 0) << out;
    EXPECT_NE(out.find("instrument 08:0d.0 QPX-4120 slot 3"), std::string::npos) << out;
    EXPECT_NE(out.find("instrument word  0x00000000 (0: Idle)"), std::string::npos) << out;
    // The instrument announces its message in the mailbox (no driver takes it here).
    ASSERT_EQ(tool("instrument 8 message 0x00000077 1", &out), 0) << out;
    bool announced = false;
    // The announcement may come some time after the command returns, so the state is polled. There
    // is no sleep: starting the tool up to 200 times provides the waiting time.
    for (int i = 0; i < 200 && !announced; ++i) {
        tool("instrument 8 show", &out);
        announced = out.find("(1: Async)") != std::string::npos;
    }
    EXPECT_TRUE(announced) << out;
    // Announcing does not take the message off the queue; with no driver to fetch it, it still
    // counts as waiting.
    EXPECT_NE(out.find("waiting to send  1 message(s)"), std::string::npos) << out;
    ASSERT_EQ(tool("instrument 8 mute on", &out), 0) << out;
    ASSERT_EQ(tool("instrument 8 slow 250", &out), 0) << out;
    ASSERT_EQ(tool("instrument 8 short 100", &out), 0) << out;
    // The three settings came from separate commands and must all hold at once, none resetting
    // another.
    tool("instrument 8 show", &out);
    EXPECT_NE(out.find("mute on, slow 250 ms, short count 100"), std::string::npos) << out;
    // Refused arguments change nothing.
    for (const char* bad : {"instrument 8 message zz", "instrument 8 event", "instrument 8 mute maybe",
                            "instrument 8 short -1", "instrument 8 frobnicate", "instrument 3 show"}) {
        // The instrument commands give 1 for malformed arguments as well as for a bus without an
        // instrument, unlike the exit code 2 of the set and fault commands.
        EXPECT_EQ(tool(bad, &out), 1) << bad;
        EXPECT_NE(out.find("qor-machine: "), std::string::npos) << out;
    }
    ASSERT_EQ(tool("instrument 8 window", &out), 0) << out;
    EXPECT_EQ(out.rfind("0x0000: 00000000 00000000", 0), 0u) << out;
    // Eight 4-byte registers make 32 bytes a line, so the last line of 4096 bytes starts at 4096 -
    // 32 = 0x0FE0. For the 64 KiB window it is 65536 - 32 = 0xFFE0.
    EXPECT_NE(out.find("\n0x0fe0: "), std::string::npos);  // 4096 bytes, eight registers a line
    EXPECT_EQ(tool("instrument 10 window", &out), 0) << out;
    EXPECT_NE(out.find("\n0xffe0: "), std::string::npos);  // the 64 KiB window
    // Comes last for this instrument, since later commands on bus 8 have nothing to address.
    ASSERT_EQ(tool("instrument 8 remove", &out), 0) << out;
    EXPECT_EQ(tool("instrument 8 show", &out), 1);
    EXPECT_NE(out.find("no instrument on bus 8"), std::string::npos) << out;
    EXPECT_EQ(tool("instrument 10 show", &out), 0) << out;  // the other one stays
}

TEST_F(LiveMachine, RootWhoseMachineDoesNotLoad) {
    // boot() still expects a clean start: a machine file that does not parse must not keep qorsys
    // from running. Only the tool's commands fail, and show names the file.
    boot("{ not a machine");
    std::string out;
    EXPECT_EQ(tool("show", &out), 1);
    EXPECT_NE(out.find("machine.json"), std::string::npos) << out;
    EXPECT_EQ(tool("fault clear", &out), 1);
}

// Uses no fixture, because the root has to exist without a qorsys on it.
TEST(LiveMachineTool, NoQorsysOnTheRoot) {
    char tmpl[] = "/tmp/qor-machine-live-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::string out;
    // A root with nothing running gives 1, while leaving out --root for a command that needs a
    // live machine gives 2.
    EXPECT_EQ(run(std::string(QOR_MACHINE_EXE) + " --root " + tmpl + " show", &out), 1);
    EXPECT_NE(out.find("no qorsys is running"), std::string::npos) << out;
    out.clear();
    EXPECT_EQ(run(std::string(QOR_MACHINE_EXE) + " fault clear", &out), 2);
    EXPECT_NE(out.find("--root"), std::string::npos) << out;
    fs::remove_all(tmpl);
}

}  // namespace
