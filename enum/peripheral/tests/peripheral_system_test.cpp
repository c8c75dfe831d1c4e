// QORPXIeP.dll in processes of its own on roots made by qor-setup (the instrument driver bound to
// the machine's instruments) and booted with qorsys: counts, names, resource strings and
// attributes of the real driver's replies, through the plain names, the decorated names and the
// ordinals.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>

#include "qormachine/machine.h"
#include "qortest/machine_fixture.h"

namespace qortest {
namespace {

using qor::machine::Machine;
using Line = std::vector<std::string>;
constexpr const char* kVendor = "QOR Instruments Corporation";
constexpr const char* kModel = "Korvamid";
// 0xDEADBEEF in decimal, the value the probe puts in its numeric outputs before a call.
const std::string kUntouched = "3735928559";

// Keeps a parsed copy of the machine description beside the booted system, so expected buses and
// slots come from the description and not from the DLL under test.
class PeripheralSystem : public qortest::MachineBooted {
protected:
    // The description is parsed before booting. If that fails, the assertion returns from here and
    // the machine is not booted.
    void boot(const std::string& machine_text) override {
        std::string err;
        machine_ = Machine::load_json(machine_text, &err);
        ASSERT_TRUE(machine_) << err;
        MachineBooted::boot(machine_text);
    }

    // Runs the commands in one fresh process; each output line split at blanks.
    std::vector<Line> probe(std::vector<std::string> commands) {
        // The probe program and the DLL path go in front, so the caller's first command lands at
        // argv[2], where the probe starts reading commands.
        commands.insert(commands.begin(), {PERIPHERAL_PROBE, "C:\\Windows\\System32\\QORPXIeP.dll"});
        RunResult r = run(commands);
        // Not fatal: the output gathered so far is still returned, and the caller's comparison
        // then shows how far the probe got.
        EXPECT_EQ(r.code, 0) << r.out;
        std::vector<Line> out;
        std::istringstream in(r.out);
        for (std::string text; std::getline(in, text);) {
            std::istringstream words(text);
            Line line;
            // Splitting at blanks keeps a resource string in one piece, as it contains none; a
            // name answer therefore gives three words: status, name and resource.
            for (std::string w; words >> w;) line.push_back(w);
            out.push_back(line);
        }
        return out;
    }

    // The instruments in the order the system enumerates them (by bus).
    std::vector<qor::machine::InstrumentInfo> instruments() const {
        auto list = machine_->instruments();
        // The DLL numbers modules in enumeration order, and the tests match module i with element
        // i of this list, so the order has to agree. Needs machine_, which boot sets.
        std::sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.address.bus < b.address.bus; });
        return list;
    }

    std::unique_ptr<Machine> machine_;
};

// The bus appears twice, in the resource address and at the end of the device path: bus 4 gives
// "PXI0::4-0.0::INSTR;" followed by the path ending in message4.
std::string resource(unsigned bus) {
    return "PXI0::" + std::to_string(bus) + "-0.0::INSTR;\\\\?\\qor-pxi-message" + std::to_string(bus);
}

// Every instrument's name, resource and attributes, through each way of binding the exports.
void expect_every_instrument(const std::vector<qor::machine::InstrumentInfo>& list,
                             const std::function<std::vector<Line>(std::vector<std::string>)>& probe) {
    // Each way of binding gets a process of its own, so no table is left over from the one before
    // and the count has to come first.
    for (const char* how : {"plain", "decorated", "ordinal"}) {
        std::vector<std::string> cmd = {"bind", how, "count", kVendor, kModel};
        std::vector<Line> want = {{"0", "ok"}, {"0", std::to_string(list.size())}};
        // Adds seven commands per instrument and their seven answers. The two lists are matched by
        // position, so a command added to one needs its answer at the same place in the other.
        for (size_t i = 0; i < list.size(); ++i) {
            const std::string n = std::to_string(i);
            const unsigned bus = list[i].address.bus;
            // Index and name are off by one: the first instrument is asked for with index 1 but is
            // called "0" in the information commands.
            cmd.insert(cmd.end(), {"name", kVendor, kModel, std::to_string(i + 1),
                                   "info", n,       "100",  "info",
                                   n,      "102",   "info", n,
                                   "0",    "info",  n,      "101",
                                   "info", n,       "103",  "info",
                                   n,      "104"});
            // In command order: the name, then attributes 100, 102, 0, 101, 103 and 104. The last
            // two both fail, but 103 leaves the sentinel while 104 writes 0.
            want.insert(want.end(), {{"0", n, resource(bus)},
                                     {"0", std::to_string(bus)},
                                     {"0", std::to_string(list[i].slot)},
                                     {"0", "1"},
                                     {"0", "1"},
                                     {"-1", kUntouched},
                                     {"-1", "0"}});
        }
        // Index 0, one past the count, a name past the table and a name that is no number.
        const std::string past = std::to_string(list.size());
        // With two instruments these are index 3 and name "2", the first values past the end on
        // each scale.
        cmd.insert(cmd.end(), {"name", kVendor, kModel, "0", "name", kVendor, kModel, std::to_string(list.size() + 1),
                               "info", past, "100", "info", "first", "100"});
        want.insert(want.end(), {{"-1", "untouched", "untouched"},
                                 {"-1", "untouched", "untouched"},
                                 {"-1", kUntouched},
                                 {"-1", kUntouched}});
        // Compares the whole output, so a missing or extra line fails as well as a wrong one.
        EXPECT_EQ(probe(cmd), want) << how;
    }
}

TEST_F(PeripheralSystem, TheDefaultMachinesInstrumentsThroughEveryName) {
    boot_shipped("kqv20");
    const auto list = instruments();
    // Fixes the number independently of the DLL. It also stops the test from passing on an empty
    // list, for which no instrument would be checked.
    ASSERT_EQ(list.size(), 2u);
    expect_every_instrument(list, [&](auto c) { return probe(c); });
}

TEST_F(PeripheralSystem, MultiCountsEveryInstrument) {
    boot_shipped("multi");
    const auto list = instruments();
    // More than two, so this run covers positions that the two-instrument machine does not have.
    ASSERT_GT(list.size(), 2u);
    expect_every_instrument(list, [&](auto c) { return probe(c); });
}

// Two instruments on buses 4 and 9, behind root ports 01.0 to 09.0 (each port's bus is its number).
const std::string kBuses4And9 = qortest::instrument_machine("buses-4-9", 9, R"(
  {"at": "04:00.0", "model": "QPX-4120", "device": "0x4120", "slot": 5, "bar0": {"base": "0xd0000000", "size": 4096},
   "bar2": {"base": "0xd0010000", "size": 4096}, "mailbox": {"offset": 0, "length": 264},
   "bar4": {"base": "0xd0020000", "size": 4096}, "irq": 16},
  {"at": "09:00.0", "model": "QPX-6520", "device": "0x6520", "slot": 11, "bar0": {"base": "0xd0100000", "size": 4096},
   "bar2": {"base": "0xd0110000", "size": 4096}, "mailbox": {"offset": 2048, "length": 520},
   "bar4": {"base": "0xd0120000", "size": 65536}, "irq": 17})");

TEST_F(PeripheralSystem, InstrumentsOnBuses4And9) {
    boot(kBuses4And9);
    // Expected values are written out here instead of being taken from the description. Instrument
    // "1" is the one on bus 9 in slot 11, and neither number equals its position, so an answer of
    // the position in place of the bus or slot would show.
    const auto got = probe({"count", kVendor, kModel, "name", kVendor, kModel, "1",    "name", kVendor, kModel,
                            "2",     "info",  "1",    "102",  "info",  "1",    "100",  "info", "1",     "0",
                            "info",  "1",     "101",  "info", "1",     "103",  "info", "1",    "104"});
    const std::vector<Line> want = {{"0", "2"},
                                    {"0", "0", "PXI0::4-0.0::INSTR;\\\\?\\qor-pxi-message4"},
                                    {"0", "1", "PXI0::9-0.0::INSTR;\\\\?\\qor-pxi-message9"},
                                    {"0", "11"},
                                    {"0", "9"},
                                    {"0", "1"},
                                    {"0", "1"},
                                    {"-1", kUntouched},
                                    {"-1", "0"}};
    EXPECT_EQ(got, want);
}

// The module table lives as long as its process, and each case is probed in a new one. That is
// what makes "before any count" true, and it keeps a table built in one case out of the next.
TEST_F(PeripheralSystem, RefusalsAndNoTableYet) {
    boot_shipped("kqv20");
    struct Case {
        const char* what;
        std::vector<std::string> commands;
        std::vector<Line> answers;
    } cases[] = {
        {"wrong vendor or model leaves the count alone",
         {"count", "QOR Instruments Corp", kModel, "count", kVendor, "korvamid", "count", kVendor, "Korvamid "},
         {{"-1", kUntouched}, {"-1", kUntouched}, {"-1", kUntouched}}},
        {"name and information before any count",
         {"name", kVendor, kModel, "1", "info", "0", "100", "info", "0", "104"},
         {{"-1", "untouched", "untouched"}, {"-1", kUntouched}, {"-1", kUntouched}}},
        {"a refused count builds no table",
         {"count", kVendor, "KQV20", "name", kVendor, kModel, "1"},
         {{"-1", kUntouched}, {"-1", "untouched", "untouched"}}},
        {"names need the vendor and model too",
         {"count", kVendor, kModel, "name", kVendor, "KQV20", "1", "name", "QOR", kModel, "1"},
         {{"0", "2"}, {"-1", "untouched", "untouched"}, {"-1", "untouched", "untouched"}}},
    };
    // In the last case the count succeeds and builds a table, so the two refusals after it come
    // from the vendor and model check and not from a lack of entries.
    for (const auto& c : cases) EXPECT_EQ(probe(c.commands), c.answers) << c.what;
}

// Finding nothing is a success with count 0, unlike a refused count, which answers -1 and leaves
// the sentinel. The name and information calls then fail because no scan has filled the table.
TEST_F(PeripheralSystem, AMachineWithoutInstrumentsCountsNoneAndBuildsNoTable) {
    boot_shipped("kqv20a");
    EXPECT_EQ(probe({"count", kVendor, kModel, "name", kVendor, kModel, "1", "info", "0", "100"}),
              (std::vector<Line>{{"0", "0"}, {"-1", "untouched", "untouched"}, {"-1", kUntouched}}));
}

}  // namespace
}  // namespace qortest
