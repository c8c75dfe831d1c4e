// Instruments as PCI functions: what the shipped machines hold, the configuration space the loader
// builds for them, the resource order, and the loader's refusals.
#include <gtest/gtest.h>

#include "qormachine/instrument.h"
#include "support.h"

namespace qor::machine::test {
namespace {

using R = InstrumentResource;

// Checks the instruments a loaded machine reports, first as entries in the instruments() list and
// then as the dwords a driver would read from configuration space. The tests take the list as the
// expected value and use cfg32 to see that the raw bytes agree with it. A refused read is recorded
// as a failure, but the test carries on with whatever the buffer then holds. Shipped machines
// cover the normal layouts, while small JSON texts built in the last test exercise the loader,
// which returns null and fills err when it refuses one.
uint32_t cfg32(const Machine& m, PciAddress a, unsigned off) {
    uint32_t v = 0xdeadbeef;
    EXPECT_TRUE(m.pci_config_read(a, off, &v, 4));
    return v;
}

TEST(MachineInstruments, DefaultMachineHasTwoInTheChassis) {
    auto m = load_shipped("kqv20");
    ASSERT_TRUE(m);
    const auto list = m->instruments();
    ASSERT_EQ(list.size(), 2u);
    struct Want {
        PciAddress at;
        uint16_t device;
        uint8_t slot;
        uint64_t window;
        uint32_t mailbox;
    };
    // Entries are matched by index, so the order of instruments() matters as well as its contents.
    // Buses are decimal here: bus 10 is the 0a of 0a:0e.0 in the dump.
    const Want want[] = {{{8, 0x0d, 0}, 0x4120, 3, 4096, 264}, {{10, 0x0e, 0}, 0x6520, 14, 65536, 520}};
    const auto chassis = m->chassis();
    ASSERT_EQ(chassis.size(), 1u);
    for (size_t i = 0; i < 2; ++i) {
        const auto& in = list[i];
        EXPECT_EQ(in.address, want[i].at);
        EXPECT_EQ(in.vendor, kQorVendorId);
        EXPECT_EQ(in.device, want[i].device);
        EXPECT_EQ(in.slot, want[i].slot);
        ASSERT_TRUE(in.bar4);
        EXPECT_EQ(in.bar4->size, want[i].window);
        EXPECT_EQ(in.mailbox_length, want[i].mailbox);
        // Each BAR is followed by a private descriptor, so with all three BARs present the
        // interrupt is last, at index 6.
        EXPECT_EQ(in.resources, (std::vector<R>{R::bar0, R::device_private, R::bar2, R::device_private, R::bar4,
                                                R::device_private, R::interrupt}));
        // In the chassis: its bus is the secondary bus of one of the chassis' PCI segment bridges.
        bool below = false;
        // A type 1 header marks a bridge, and its secondary number is the bus directly below it.
        // The vendor test keeps any other make of bridge from satisfying the check.
        for (auto& f : m->pci_functions())
            if (f.header_type == 1 && f.secondary == in.address.bus && f.vendor == 0x12d8) below = true;
        EXPECT_TRUE(below) << to_string(in.address);
    }
}

TEST(MachineInstruments, APulledCardComesBackFresh) {
    auto m = load_shipped("kqv20");
    ASSERT_TRUE(m);
    // The address is copied out, because it has to stay usable while the card is gone from the
    // list.
    const PciAddress at = m->instruments()[0].address;
    Instrument* old = m->instrument_on_bus(at.bus);
    ASSERT_TRUE(old);
    EXPECT_FALSE(m->reinsert_pci_function(at));  // not pulled
    // Mute is changed from its initial state so that the check after reinsertion can tell a new
    // instrument from the old one put back.
    old->set_mute(true);
    ASSERT_TRUE(m->remove_pci_function(at));
    EXPECT_FALSE(m->pci_function_exists(at));
    EXPECT_EQ(m->instrument_on_bus(at.bus), nullptr);
    EXPECT_EQ(m->instruments().size(), 1u);
    ASSERT_TRUE(m->reinsert_pci_function(at));
    EXPECT_FALSE(m->reinsert_pci_function(at));  // already back
    EXPECT_TRUE(m->pci_function_exists(at));
    EXPECT_EQ(cfg32(*m, at, 0), uint32_t(0x4120) << 16 | kQorVendorId);
    ASSERT_EQ(m->instruments().size(), 2u);
    Instrument* fresh = m->instrument_on_bus(at.bus);
    ASSERT_TRUE(fresh);
    // Reinsertion builds another object, so a pointer obtained before the pull must be looked up
    // again. The old one is only compared here, not followed.
    EXPECT_NE(fresh, old);
    EXPECT_FALSE(fresh->state().mute);
    EXPECT_EQ(fresh->read32(0, kRegMailboxLength), 264u);
}

TEST(MachineInstruments, MultiAddsMoreAndOneWithoutAWindow) {
    auto m = load_shipped("multi");
    ASSERT_TRUE(m);
    const auto list = m->instruments();
    EXPECT_GT(list.size(), 2u);
    int without = 0;
    for (auto& in : list) {
        // Without BAR4 its descriptor and the private one after it drop out, which moves the
        // interrupt from index 6 to index 4.
        if (in.bar4) continue;
        ++without;
        // The interrupt then takes descriptor 4.
        ASSERT_GE(in.resources.size(), 5u);
        EXPECT_EQ(in.resources[4], R::interrupt);
    }
    EXPECT_EQ(without, 1);
    // Buses must be distinct because instrument_on_bus finds a card by its bus number alone.
    for (size_t i = 0; i < list.size(); ++i)
        for (size_t k = i + 1; k < list.size(); ++k) EXPECT_NE(list[i].address.bus, list[k].address.bus);
}

TEST(MachineInstruments, ConfigurationSpaceIsAnEndpointWithItsBarsAndInterrupt) {
    auto m = load_shipped("kqv20");
    ASSERT_TRUE(m);
    const auto in = m->instruments().at(1);
    const PciAddress a = in.address;
    EXPECT_EQ(cfg32(*m, a, 0x00), uint32_t(in.device) << 16 | kQorVendorId);
    // The low byte of this dword is the revision, so shifting it out leaves the 24-bit class code.
    // Its upper 16 bits are the 1180 shown in the dump.
    EXPECT_EQ(cfg32(*m, a, 0x08) >> 8, 0x118000u);
    EXPECT_EQ(cfg32(*m, a, 0x0C) >> 16 & 0x7F, 0u);  // header type 0
    // Whole dwords are compared, so the flag bits at the bottom of each BAR must be zero too:
    // 32-bit memory, not prefetchable.
    EXPECT_EQ(cfg32(*m, a, 0x10), uint32_t(in.bar0.base));
    EXPECT_EQ(cfg32(*m, a, 0x18), uint32_t(in.bar2.base));
    EXPECT_EQ(cfg32(*m, a, 0x20), uint32_t(in.bar4->base));
    // This would hold the upper half of the address if BAR0 were a 64-bit BAR.
    EXPECT_EQ(cfg32(*m, a, 0x14), 0u);
    EXPECT_EQ(cfg32(*m, a, 0x3C) & 0xFFFF, 0x0100u | in.irq);  // INTA, the line
    // BAR sizing as firmware does it: all ones, read the mask back, restore.
    const uint32_t ones = 0xFFFFFFFF;
    ASSERT_TRUE(m->pci_config_write(a, 0x20, &ones, 4));
    // The low four bits are flags and are masked off. A 64 KiB window leaves 0xFFFF0000, whose
    // complement is 0xFFFF, and adding one gives 65536.
    EXPECT_EQ(~(cfg32(*m, a, 0x20) & ~15u) + 1, 65536u);
    const uint32_t base = uint32_t(in.bar4->base);
    ASSERT_TRUE(m->pci_config_write(a, 0x20, &base, 4));
    EXPECT_EQ(cfg32(*m, a, 0x20), base);
    // The capability list carries a PCI Express endpoint capability.
    unsigned at = cfg32(*m, a, 0x34) & 0xFF;
    bool pcie = false;
    // A zero pointer ends the list, and the hop limit keeps a list that loops from hanging the
    // test.
    for (int hops = 0; at && hops < 16; ++hops) {
        const uint32_t head = cfg32(*m, a, at);
        // The upper half of the header is the PCI Express capabilities register. Its port type
        // lies in bits 20 to 23 of the dword, and zero means an endpoint.
        if ((head & 0xFF) == 0x10) pcie = ((head >> 20) & 0xF) == 0;
        at = head >> 8 & 0xFF;
    }
    EXPECT_TRUE(pcie);
    // The dump for lspci lists it.
    EXPECT_NE(m->export_pci_dump().find("0a:0e.0 Class 1180: Device 1b5a:6520"), std::string::npos);
}

TEST(MachineInstruments, ResourceOrderAndAbsentMailboxAreTakenFromTheFile) {
    const std::string pci = R"("pci": [{"dev": "01.0", "id": "8086:1", "class": "060400", "children": []}])";
    // The extra text goes inside the one instrument object, after "irq", so each fragment has to
    // begin with its own comma. The instrument sits on bus 1, behind the bridge at 00:01.0.
    auto file = [&](const std::string& extra) {
        return R"({"name": "t", )" + pci + R"(, "instruments": [{"at": "01:00.0", "device": "0x1", "slot": 2,
      "bar0": {"base": "0xe0000000", "size": 16}, "bar2": {"base": "0xe0001000", "size": 4096}, "irq": 5)" +
               extra + "}]}";
    };
    std::string err;
    auto m = Machine::load_json(
        file(R"(, "resources": ["bar0", "private", "bar2", "private", "private", "private", "interrupt"])"), &err);
    ASSERT_TRUE(m) << err;
    auto in = m->instruments().at(0);
    // The order is kept as given, even with private descriptors where BAR4 and its companion would
    // be.
    EXPECT_EQ(in.resources, (std::vector<R>{R::bar0, R::device_private, R::bar2, R::device_private, R::device_private,
                                            R::device_private, R::interrupt}));
    EXPECT_EQ(in.mailbox_offset, kNoMailbox);  // no "mailbox" key: none
    EXPECT_FALSE(in.bar4);
    // This offset equals kNoMailbox, so it is accepted although it lies far outside BAR2, and the
    // length is still kept.
    m = Machine::load_json(file(R"(, "mailbox": {"offset": "0xffffffff", "length": 264}, "latched": true)"), &err);
    ASSERT_TRUE(m) << err;
    in = m->instruments().at(0);
    EXPECT_EQ(in.mailbox_offset, kNoMailbox);
    EXPECT_EQ(in.mailbox_length, 264u);
    EXPECT_TRUE(in.latched);
    // The input has a space after the colon and this text has none, so json holds a rewritten form
    // and not the source text.
    EXPECT_NE(in.json.find("\"slot\":2"), std::string::npos) << in.json;

    struct Case {
        std::string extra, reason;
    };
    // Each fragment breaks one rule. For example, 4000 + 264 = 4264 runs past the 4096 bytes of
    // BAR2, 0xe0010100 is 0x100 away from a 4096-byte boundary, and 0x10000 is one more than a
    // 16-bit vendor can hold.
    const Case cases[] = {
        {R"(, "resources": ["bar0", "bar4"])", "lacks"},
        {R"(, "resources": ["bar0", "toaster"])", "unknown resource"},
        {R"(, "mailbox": {"offset": 4000, "length": 264})", "inside BAR2"},
        {R"(, "mailbox": {"offset": 0, "length": 8})", "16 bytes"},
        {R"(, "bar4": {"base": "0xe0010000", "size": 3000})", "power of two"},
        {R"(, "bar4": {"base": "0xe0010100", "size": 4096})", "aligned"},
        {R"(, "vendor": "0x10000")", "out of range"},
    };
    for (auto& c : cases) {
        EXPECT_FALSE(Machine::load_json(file(c.extra), &err)) << c.extra;
        EXPECT_NE(err.find(c.reason), std::string::npos) << c.extra << " -> " << err;
    }
    // These instruments give an address and nothing else, so the message must name the bad address
    // even though the BARs are missing as well. 00:01.0 is the bridge itself.
    const std::string bad_at[][2] = {
        {R"({"at": "05:00.0"})", "no bus 5"},
        {R"({"at": "00:01.0"})", "taken"},
        {R"({"at": "01:00.1"})", "no function 0"},
    };
    for (auto& [inst, reason] : bad_at) {
        const std::string text = R"({"name": "t", )" + pci + R"(, "instruments": [)" + inst + "]}";
        EXPECT_FALSE(Machine::load_json(text, &err)) << inst;
        EXPECT_NE(err.find(reason), std::string::npos) << inst << " -> " << err;
    }
    // Two on one bus would share their device names.
    const std::string one = R"({"device": 2, "slot": 3, "bar0": {"base": 0, "size": 16},
                             "bar2": {"base": 4096, "size": 4096}, "irq": 6, "at": )";
    // The shared fragment stops after the "at" key so that each copy can get its own address.
    // Devices 0 and 1 are both free on bus 1, which leaves the bus rule as the expected complaint.
    const std::string two =
        R"({"name": "t", )" + pci + R"(, "instruments": [)" + one + R"("01:00.0"}, )" + one + R"("01:01.0"}]})";
    EXPECT_FALSE(Machine::load_json(two, &err)) << two;
    EXPECT_NE(err.find("one instrument per bus"), std::string::npos) << err;
}

}  // namespace
}  // namespace qor::machine::test
