// QORPXIeVISA.dll through its exports in processes of their own, on roots made by qor-setup (the
// instrument driver bound to the machine's instruments) and booted with qorsys: discovery and
// identifiers, sessions and handles, space information, attributes, the mapping and the block
// transfers with each of their refusals, against the real driver and the simulated windows.
#include <stdlib.h>

#include <sstream>

#include "qormachine/machine.h"
#include "qortest/machine_fixture.h"

namespace qortest {
namespace {

using Lines = std::vector<std::string>;

// Three instruments on buses 5 (64 KiB window, slot 5), 7 (no window, slot 7) and 9 (4 KiB, slot 11),
// behind root ports 01.0 to 09.0 (each port's bus is its number).
const std::string kThreeInstruments = qortest::instrument_machine("buses-5-7-9", 9, R"(
  {"at": "05:00.0", "model": "QPX-6520", "device": "0x6520", "slot": 5, "bar0": {"base": "0xd0000000", "size": 4096},
   "bar2": {"base": "0xd0010000", "size": 4096}, "mailbox": {"offset": 0, "length": 264},
   "bar4": {"base": "0xd0020000", "size": 65536}, "irq": 16},
  {"at": "07:00.0", "model": "QPX-4120", "device": "0x4120", "slot": 7, "bar0": {"base": "0xd0100000", "size": 4096},
   "bar2": {"base": "0xd0110000", "size": 4096}, "mailbox": {"offset": 0, "length": 264}, "irq": 17},
  {"at": "09:00.0", "model": "QPX-4120", "device": "0x4120", "slot": 11, "bar0": {"base": "0xd0200000", "size": 4096},
   "bar2": {"base": "0xd0210000", "size": 4096}, "mailbox": {"offset": 0, "length": 264},
   "bar4": {"base": "0xd0220000", "size": 4096}, "irq": 18})");

// A test boots one machine and then runs its cases on it, each in a fresh probe process. Session
// numbers and "@n" therefore start again in each case, while register contents written by one case
// can still be there for the next.
class PluginSystem : public qortest::MachineBooted {
protected:
    void boot(const std::string& machine_text) override {
        // The instrument driver's 5-second worker waits bound how long qorsys takes to shut down.
        ::setenv("QORPXI_CLOCK_SCALE", "100", 1);
        // This has to come after setenv, because a child process receives the environment as it
        // stands when it is started.
        MachineBooted::boot(machine_text);
    }
    // Runs the commands in one fresh process, one output line each.
    Lines probe(std::vector<std::string> commands) {
        // The probe takes the DLL as its first argument and reads commands from the second on, so
        // both go in front. The vector is passed by value, which leaves the caller's case
        // unchanged.
        commands.insert(commands.begin(), {PPI_PROBE, "C:\\Windows\\System32\\QORPXIeVISA.dll"});
        RunResult r = run(commands);
        // A refused plug-in call still exits with 0, as its status is part of the output. A
        // nonzero code means the probe itself stopped: 2 for a DLL that didn't load, 3 for a
        // missing export, 4 for peek or poke without a mapping, 5 for a bad command.
        EXPECT_EQ(r.code, 0) << r.out;
        Lines out;
        std::istringstream in(r.out);
        // The newline that ends the output adds no empty last element, so the result has exactly
        // one entry per command.
        for (std::string text; std::getline(in, text);) out.push_back(text);
        return out;
    }

    struct Case {
        const char* what;
        // The probe's words in one flat list; each command takes its own fixed or optional
        // arguments from it, so a missing word shifts everything after it.
        std::vector<std::string> commands;
        // One line per command, in order; statuses are in hex, but counts, session numbers and
        // 16-bit attribute values are decimal.
        Lines answers;
    };
    void expect_cases(const std::vector<Case>& cases) {
        // Whole vectors are compared, so a missing or extra line fails as well as a wrong one. A
        // failed case doesn't stop those after it.
        for (const auto& c : cases) EXPECT_EQ(probe(c.commands), c.answers) << c.what;
    }
};

TEST_F(PluginSystem, NoInstrumentAndMaximumZero) {
    boot_shipped("kqv20a");
    // The probe allocates one entry more than the maximum, so a maximum of 0 still prints one
    // pair, which must keep its sentinels. A maximum of 0 succeeds here because the count is 0
    // too. The failed open must replace its session sentinel with 0.
    expect_cases({
        {"lazily", {"ids", "0"}, {"0 0 deadbeef/beef"}},
        {"initialized", {"init", "ids", "0", "open", "0", "5", "0", "0"}, {"0", "0 0 deadbeef/beef", "bfff0078 0"}},
    });
}

TEST_F(PluginSystem, DeviceListIdentifiersAndOpen) {
    boot(kThreeInstruments);
    // With a maximum of 2 the call still reports 3 but must leave the two entries it had room for
    // alone. With "noflags" the probe passes a null flag array, so its own array prints beef
    // beside valid identifiers. In the open case, 0x10005 would find bus 5 if the part were cut to
    // 16 bits.
    expect_cases({
        {"maximum 2 of three: the count, nothing filled",
         {"ids", "2"},
         {"bfff0083 3 deadbeef/beef deadbeef/beef deadbeef/beef"}},
        {"every identifier in list order, each flagged",
         {"ids", "3", "ids", "4", "noflags"},
         {"0 3 500000000/1 700000000/1 900000000/1 deadbeef/beef",
          "0 3 500000000/beef 700000000/beef 900000000/beef deadbeef/beef deadbeef/beef"}},
        {"open by the four identifier parts",
         {"open", "0", "5",    "0", "0", "open", "5", "0",    "0", "0",       "open", "0", "6",
          "0",    "0", "open", "0", "5", "0",    "1", "open", "0", "0x10005", "0",    "0"},
         {"0 1", "bfff0078 0", "bfff0078 0", "bfff0078 0", "bfff0078 0"}},
    });
}

TEST_F(PluginSystem, SpaceInfo) {
    boot(kThreeInstruments);
    // Space 6 is refused, while spaces 2 and 0 succeed and report nothing present; in all three
    // the sentinels must become zeros. The bus-7 instrument answers for space 4 in the same way,
    // successful but absent, yet map, read and write on that space are refused with bfff004e. In
    // the last case no session was opened, so handle 1 is unknown.
    expect_cases({
        {"spaces 4, 2 and 6 of the 64 KiB window",
         {"open", "0", "5", "0", "0", "space", "@0", "4", "space", "@0", "2", "space", "@0", "6", "space", "@0", "0"},
         {"0 1", "0 1 d0020000 10000", "0 0 0 0", "bfff004e 0 0 0", "0 0 0 0"}},
        {"an instrument without a window",
         {"open", "0", "7", "0", "0", "space", "@0",    "4",  "map", "@0", "4", "0", "4", "read", "@0",
          "0",    "4", "0", "4", "1", "1",     "write", "@0", "0",   "4",  "0", "4", "1", "7"},
         {"0 1", "0 0 0 0", "bfff004e null", "bfff004e deadbeef canary=ok", "bfff004e"}},
        {"unknown session", {"space", "1", "4"}, {"bfff000e 0 0 0"}},
    });
}

TEST_F(PluginSystem, Attributes) {
    boot(kThreeInstruments);
    // Taken from the simulated machine's own constant, so the expected value follows what the
    // instruments present; decimal, as the probe prints it.
    const std::string vendor = std::to_string(qor::machine::kQorVendorId);
    // The probe's buffer starts as "untouched", and 28277 is 0x6E75, its first two bytes "un" read
    // as a little-endian number: the sign that a refused call wrote nothing. "rest-untouched"
    // means the third byte is still 't', so a 16-bit value didn't spill over. The last attribute
    // read uses the raw handle 1, which is the same session as "@0".
    expect_cases({
        {"every attribute of the bus-9 instrument",
         {"open",       "0",    "9",          "0",          "0",    "attr",       "@0",         "0x3FFF00D9",
          "attr",       "@0",   "0x3FFF00DF", "attr",       "@0",   "0x3FFF00E8", "attr",       "@0",
          "0x3FFF001E", "attr", "@0",         "0x3FFF0246", "attr", "@0",         "0xBFFF0072", "text",
          "attr",       "@0",   "0xBFFF0077", "text",       "attr", "@0",         "0xBFFF0207", "text",
          "attr",       "@0",   "0x3FFF0205", "attr",       "1",    "0x3FFF00E8"},
         {"0 1", "0 " + vendor + " rest-untouched", "0 1 rest-untouched", "0 11 rest-untouched", "0 0 rest-untouched",
          "0 0 rest-untouched", "0 QOR Instruments Corporation", "0 Korvamid", "bfff001d untouched",
          "bfff001d 28277 rest-untouched", "0 11 rest-untouched"}},
        {"unknown session", {"attr", "7", "0x3FFF00E8"}, {"bfff000e 28277 rest-untouched"}},
    });
}

TEST_F(PluginSystem, MapTwiceUnmapMapAgain) {
    boot(kThreeInstruments);
    // The probe keeps an address after unmapping it, so the second unmap sends the same one again
    // and gets bfff0057 because nothing is mapped any more. Among the refused maps, 0x10000 with
    // size 0 is accepted and leaves a mapping in place; the next row, whose offset and size wrap
    // to 4, must still report its size and not the mapping. A second map in the same session gives
    // bfff0080, but one from another session gives bfff0000 until the first session closes.
    expect_cases({
        {"map, map, unmap, unmap, map",
         {"open", "0", "5",     "0",     "0",  "map",   "@0", "4",   "0",  "0x100", "map", "@0",
          "4",    "0", "0x100", "unmap", "@0", "unmap", "@0", "map", "@0", "4",     "0",   "0x10000"},
         {"0 1", "0 set", "bfff0080 null", "0", "bfff0057", "0 set"}},
        {"refused maps, in order",
         {"open", "0",   "5",       "0",   "0",   "map",     "@0",     "2",    "0",
          "4",    "map", "@0",      "6",   "0",   "4",       "map",    "@0",   "4",
          "2",    "4",   "map",     "@0",  "4",   "0x10004", "0",      "map",  "@0",
          "4",    "0",   "6",       "map", "@0",  "4",       "0xFFFC", "8",    "map",
          "@0",   "4",   "0x10000", "0",   "map", "@0",      "4",      "0x10", "0xFFFFFFFFFFFFFFF4",
          "map",  "9",   "4",       "0",   "4",   "unmap",   "9"},
         {"0 1", "bfff004e null", "bfff004e null", "bfff0051 null", "bfff0051 null", "bfff007b null", "bfff007b null",
          "0 set", "bfff007b null", "bfff000e null", "bfff000e"}},
        {"unmapping sends the address value given; the driver unmaps the window it handed out",
         {"open",   "0",   "5",  "0", "0", "map", "@0",      "4",  "0", "4",       "unmapat", "@0",
          "0x1234", "map", "@0", "4", "0", "4",   "unmapat", "@0", "0", "unmapat", "@0",      "0"},
         {"0 1", "0 set", "0", "0 set", "0", "bfff0057"}},
        {"a second session's map while the first holds the driver's one mapping",
         {"open", "0",   "5",  "0", "0", "open", "0",     "5",  "0",   "0",  "map", "@0", "4", "0",
          "4",    "map", "@1", "4", "0", "4",    "close", "@0", "map", "@1", "4",   "0",  "4"},
         {"0 1", "0 2", "0 set", "bfff0000 null", "0", "0 set"}},
    });
}

TEST_F(PluginSystem, TheMappingIsTheDriversWindow) {
    boot(kThreeInstruments);
    // Three routes reach the same registers: the mapping, block transfers, and the driver's
    // controls on a handle of the probe's own. What one route writes, another reads back. Had the
    // address pointed at offset 0x100, peek at 0x108 would read register 0x208 and miss the value
    // written by iowrite. The accesses at 0 and 0xFFFC lie outside the requested 0x100 bytes and
    // work because the whole window is mapped.
    expect_cases({
        {"mapped at offset 0x100: the address is the window's start, both ways round",
         {"open", "0",     "5",      "0",          "0",    "map",     "@0",     "4",      "0x100",      "0x100",
          "poke", "@0",    "0",      "0x1234abcd", "read", "@0",      "0",      "4",      "0",          "4",
          "1",    "1",     "ioread", "5",          "0",    "iowrite", "5",      "0x108",  "0x5a5a0001", "peek",
          "@0",   "0x108", "write",  "@0",         "0",    "4",       "0xFFFC", "4",      "1",          "0x77",
          "peek", "@0",    "0xFFFC", "poke",       "@0",   "0x20",    "0x99",   "ioread", "5",          "0x20"},
         {"0 1", "0 set", "0", "0 1234abcd canary=ok", "0 1234abcd", "0 5a5a0001", "0 5a5a0001", "0", "0 77", "0",
          "0 99"}},
    });
}

TEST_F(PluginSystem, BlockTransfers) {
    boot(kThreeInstruments);
    // An increment of 4 still steps by one register: from 0x44 it reads 0x44 and 0x48, giving 2
    // and 3. With increment 0 the values 1 to 4 all go to 0x80, so 4 remains and 0x84 keeps its
    // 98. The huge count prints no values because the probe then allocates only the canary. At
    // 0x10000, increment 0 passes the length rule that refuses increment 1, and the write then
    // fails with bfff0038; a write without values succeeds there.
    expect_cases({
        {"consecutive registers each way",
         {"open", "0",    "5",    "0",  "0", "write", "@0",   "0", "4", "0x40", "4",    "1",  "1",
          "2",    "3",    "read", "@0", "0", "4",     "0x40", "4", "1", "3",    "read", "@0", "0",
          "4",    "0x44", "4",    "4",  "2", "read",  "@0",   "0", "4", "0x40", "4",    "1",  "0"},
         {"0 1", "0", "0 1 2 3 canary=ok", "0 2 3 canary=ok", "0 canary=ok"}},
        {"increment 0 writes four values to one register",
         {"open",  "0",    "5", "0", "0",    "write", "@0", "0", "4", "0x80", "4", "1",    "0x99", "0x98",
          "write", "@0",   "0", "4", "0x80", "4",     "0",  "1", "2", "3",    "4", "read", "@0",   "0",
          "4",     "0x80", "4", "1", "2",    "read",  "@0", "0", "4", "0x80", "4", "0",    "3"},
         {"0 1", "0", "0", "0 4 98 canary=ok", "0 4 4 4 canary=ok"}},
        {"refusals in their order, nothing read",
         {"open", "0",  "5",      "0", "0",       "read", "@0", "1",
          "4",    "0",  "4",      "1", "1",                           // flag bit 0
          "read", "@0", "2",      "4", "0",       "4",    "1",  "1",  // flag bit 1
          "read", "@0", "0x100",  "3", "0",       "3",    "1",  "1",  // flag bit 8 before space and width
          "read", "@0", "0x8000", "4", "0",       "4",    "1",  "1",  // flag bit 15
          "read", "@0", "0",      "2", "0",       "4",    "1",  "1",  // space
          "read", "@0", "0",      "4", "0",       "2",    "1",  "1",  // width 2
          "read", "@0", "0",      "4", "6",       "1",    "1",  "1",  // width 1 before the offset
          "read", "@0", "0",      "4", "0",       "8",    "1",  "1",  // width 8
          "read", "@0", "0",      "4", "0",       "3",    "1",  "1",  // width 3
          "read", "@0", "0",      "4", "0x10001", "4",    "1",  "1",  // beyond the window before alignment
          "read", "@0", "0",      "4", "6",       "4",    "1",  "1",  // unaligned
          "read", "@0", "0",      "4", "0x10000", "4",    "1",  "1",  // the block beyond the window
          "read", "@0", "0",      "4", "0xFFFC",  "4",    "1",  "2",
          "read", "@0", "0",      "4", "0",       "4",    "1",  "0x4000000000000001",  // 4 x count wraps to 4
          "read", "3",  "0",      "4", "0",       "4",    "1",  "1"},                  // unknown session
         {"0 1", "bfff0078 deadbeef canary=ok", "bfff0078 deadbeef canary=ok", "bfff0078 deadbeef canary=ok",
          "bfff0078 deadbeef canary=ok", "bfff004e deadbeef canary=ok", "bfff0076 deadbeef canary=ok",
          "bfff0076 deadbeef canary=ok", "bfff0076 deadbeef canary=ok", "bfff0052 deadbeef canary=ok",
          "bfff0051 deadbeef canary=ok", "bfff0070 deadbeef canary=ok", "bfff0083 deadbeef canary=ok",
          "bfff0083 deadbeef deadbeef canary=ok", "bfff0083 canary=ok", "bfff000e deadbeef canary=ok"}},
        {"accepted edges: other flag bits, the last register, one register beyond the window's length",
         {"open",    "0",    "5",    "0",      "0",     "write", "@0",     "0x10004", "4",       "0xFFFC", "4",
          "1",       "0x31", "read", "@0",     "4",     "4",     "0xFFFC", "4",       "1",       "1",      "read",
          "@0",      "0",    "4",    "0xFFFC", "4",     "0",     "5",      "write",   "@0",      "0",      "4",
          "0x10000", "4",    "0",    "1",      "write", "@0",    "0",      "4",       "0x10000", "4",      "1"},
         {"0 1", "0", "0 31 canary=ok", "0 31 31 31 31 31 canary=ok", "bfff0038", "0"}},
    });
}

TEST_F(PluginSystem, HandlesLazyInitializationAndTheRest) {
    boot(kThreeInstruments);
    // Numbers aren't reused: after session 1 closes, the next open returns 3, and numbering goes
    // on across the last finalize. The lazy case has three finalize calls for two init calls, all
    // returning 0, and listing and opening work again afterwards. The interrupt calls give
    // bfff0067 for the unknown handle 12345 just as for a live session, so that status says
    // nothing about whether the handle is valid.
    expect_cases({
        {"the second and third sessions keep distinct handles; a closed one is unknown",
         {"open",  "0",    "5", "0",     "0",  "open",  "0",     "9",     "0",     "0",  "close",
          "@0",    "open", "0", "5",     "0",  "0",     "close", "@0",    "space", "@1", "4",
          "space", "@2",   "4", "close", "@1", "close", "@2",    "close", "@2"},
         {"0 1", "0 2", "0", "0 3", "bfff000e", "0 1 d0220000 1000", "0 1 d0020000 10000", "0", "0", "bfff000e"}},
        {"a window still mapped is released when its session closes",
         {"open", "0",    "5", "0", "0", "map", "@0",  "4",  "0", "4", "close",
          "@0",   "open", "0", "5", "0", "0",   "map", "@1", "4", "0", "4"},
         {"0 1", "0 set", "0", "0 2", "0 set"}},
        {"lazy initialization before init and after the last finalize",
         {"open", "0",    "9",   "0", "0",    "init", "init", "fini", "open", "0",    "9",   "0", "0",
          "fini", "fini", "ids", "3", "open", "0",    "7",    "0",    "0",    "init", "ids", "1"},
         {"0 1", "0", "0", "0", "0 2", "0", "0", "0 3 500000000/1 700000000/1 900000000/1 deadbeef/beef", "0 3", "0",
          "bfff0083 3 deadbeef/beef deadbeef/beef"}},
        {"interrupts and terminate",
         {"open", "0", "5", "0", "0", "intr", "@0", "intr", "12345", "terminate", "@0"},
         {"0 1", "bfff0067 bfff0067 bfff0067", "bfff0067 bfff0067 bfff0067", "bfff0081"}},
    });
}

}  // namespace
}  // namespace qortest
