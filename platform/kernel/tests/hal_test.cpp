// The HAL over a simulated machine, called directly.
#include <gtest/gtest.h>
#include <ntddk.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "qorbase/clock.h"
#include "qorbase/root.h"
#include "qorkrnl/hardware.h"
#include "qormachine/machine.h"

namespace {

using qor::machine::Machine;
using qor::machine::PciAddress;

// Gives null both when the machine file is not found and when it does not load, so callers must
// assert the result before using it. The clock is set only on a machine that loaded.
std::unique_ptr<Machine> load(const char* name) {
    auto path = qor::machine::machine_file(name);
    if (!path) return nullptr;
    auto m = Machine::load_file(*path);
    if (m) m->set_clock([] { return qor::base::clock::now_ns(); });
    return m;
}

ULONG slot_of(const PciAddress& a) {
    PCI_SLOT_NUMBER s;
    // Clearing the whole word first matters because only the device and function bits are assigned
    // below; the reserved bits would otherwise hold whatever was on the stack.
    s.u.AsULONG = 0;
    s.u.bits.DeviceNumber = a.device;
    s.u.bits.FunctionNumber = a.function;
    return s.u.AsULONG;
}

// The port routines take a port number in the guise of a pointer. Widening through ULONG_PTR first
// makes the integer as wide as the pointer before the cast.
PUCHAR port8(ULONG p) { return reinterpret_cast<PUCHAR>(static_cast<ULONG_PTR>(p)); }
PULONG port32(ULONG p) { return reinterpret_cast<PULONG>(static_cast<ULONG_PTR>(p)); }

class Hal : public ::testing::Test {
protected:
    void SetUp() override {
        machine_ = load("kqv20");
        ASSERT_TRUE(machine_);
        qor::kernel::set_hardware(machine_.get());
    }
    // Runs before the fixture's members are destroyed, so the kernel lets go of the machine before
    // machine_ frees it.
    void TearDown() override { qor::kernel::set_hardware(nullptr); }
    std::unique_ptr<Machine> machine_;
};

TEST(HalDetached, NoMachineMeansNoHardware) {
    // Detaches explicitly, so the result does not depend on which test ran before. Port reads then
    // give all ones in each width, as on a bus where nothing answers.
    qor::kernel::set_hardware(nullptr);
    EXPECT_EQ(READ_PORT_UCHAR(port8(0xCFC)), 0xFF);
    EXPECT_EQ(READ_PORT_USHORT(reinterpret_cast<PUSHORT>(0xCFC)), 0xFFFF);
    EXPECT_EQ(READ_PORT_ULONG(port32(0xCFC)), 0xFFFFFFFFu);
    UCHAR buf[4] = {1, 2, 3, 4};
    EXPECT_EQ(HalGetBusDataByOffset(PCIConfiguration, 0, 0, buf, 0, 4), 0u);
    GUID g = SMBIOS_DATA_GUID_INIT;
    // Starts as a non-null value, so the null check below proves that the failing open cleared the
    // pointer.
    PVOID block = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(IoWMIOpenBlock(&g, WMIGUID_QUERY, &block), STATUS_WMI_GUID_NOT_FOUND);
    EXPECT_EQ(block, nullptr);
}

TEST_F(Hal, BusDataMatchesEveryFunction) {
    auto functions = machine_->pci_functions();
    ASSERT_FALSE(functions.empty());
    for (const auto& f : functions) {
        uint8_t want[256], got[256];
        machine_->pci_config_read(f.address, 0, want, sizeof(want));
        // The fill differs from what most registers hold, so a byte the call skipped shows up in
        // the comparison with the machine's own view.
        std::memset(got, 0xA5, sizeof(got));
        ASSERT_EQ(HalGetBusData(PCIConfiguration, f.address.bus, slot_of(f.address), got, 256), 256u)
            << qor::machine::to_string(f.address);
        EXPECT_EQ(std::memcmp(want, got, 256), 0) << qor::machine::to_string(f.address);
    }
}

TEST_F(Hal, BusDataEdges) {
    auto f = machine_->pci_functions().front();
    uint8_t want[256];
    machine_->pci_config_read(f.address, 0, want, sizeof(want));
    struct Case {
        BUS_DATA_TYPE type;
        ULONG bus, offset, length, expect;
    };
    // Each row changes one thing about a good request and gives the byte count expected back. In
    // the second, 250 + 16 = 266 passes the 256-byte space, so only bytes 250 to 255 are returned,
    // which is 6.
    const Case cases[] = {
        {PCIConfiguration, f.address.bus, 0x08, 4, 4},  // class and revision
        {PCIConfiguration, f.address.bus, 250, 16, 6},  // clipped at the end of the space
        {PCIConfiguration, f.address.bus, 256, 4, 0},   // past it
        {Cmos, f.address.bus, 0, 4, 0},                 // another bus type
        {PCIConfiguration, 0x100, 0, 4, 0},             // no such bus number
        {PCIConfiguration, f.address.bus, 0, 0, 0},     // nothing asked
    };
    for (const auto& c : cases) {
        // Twice the longest request of 16 bytes, so that buf[n] below stays inside the array for
        // each case.
        uint8_t buf[32];
        std::memset(buf, 0xA5, sizeof(buf));
        ULONG n = HalGetBusDataByOffset(c.type, c.bus, slot_of(f.address), buf, c.offset, c.length);
        EXPECT_EQ(n, c.expect) << c.offset << "+" << c.length;
        if (n) {
            EXPECT_EQ(std::memcmp(buf, want + c.offset, n), 0);
        }
        // With n = 0 this looks at buf[0], so a refused request must leave the buffer wholly
        // untouched.
        EXPECT_EQ(buf[n], 0xA5);  // nothing written past what was returned
    }
    // A null buffer with a non-zero length must yield 0 bytes instead of a write through the
    // pointer.
    EXPECT_EQ(HalGetBusDataByOffset(PCIConfiguration, 0, 0, nullptr, 0, 4), 0u);
}

TEST_F(Hal, EmptySlotAndMissingBus) {
    // Device 31, function 7 is assumed vacant on bus 0; the two assertions below confirm this for
    // the loaded machine before the test relies on it.
    PciAddress empty{0, 31, 7};
    ASSERT_TRUE(machine_->pci_bus_exists(0));
    ASSERT_FALSE(machine_->pci_function_exists(empty));
    uint8_t buf[8];
    std::memset(buf, 0xA5, sizeof(buf));
    // An existing bus with an empty slot answers with 2 bytes, the invalid vendor ID 0xFFFF,
    // although 8 were asked for. A missing bus answers with 0, and callers tell the two apart by
    // this count.
    EXPECT_EQ(HalGetBusData(PCIConfiguration, 0, slot_of(empty), buf, 8), 2u);
    EXPECT_EQ(buf[0], 0xFF);
    EXPECT_EQ(buf[1], 0xFF);
    EXPECT_EQ(buf[2], 0xA5);
    uint8_t missing = 0;
    while (machine_->pci_bus_exists(missing)) ++missing;
    // The loop above stopped at the lowest bus number the machine lacks, so the test does not
    // depend on how many buses it has.
    EXPECT_EQ(HalGetBusData(PCIConfiguration, missing, 0, buf, 8), 0u);
}

TEST_F(Hal, PortsReachConfigurationMechanismOne) {
    auto f = machine_->pci_functions().back();
    uint32_t ids;
    machine_->pci_config_read(f.address, 0, &ids, 4);
    ULONG address =
        0x80000000u | ULONG(f.address.bus) << 16 | ULONG(f.address.device) << 11 | ULONG(f.address.function) << 8;
    // The address must be latched in 0xCF8 before the data port is read, since 0xCFC shows
    // whichever register was selected last. The address leaves the register bits at 0, which
    // selects the vendor and device IDs.
    WRITE_PORT_ULONG(port32(0xCF8), address);
    EXPECT_EQ(READ_PORT_ULONG(port32(0xCF8)), address);
    EXPECT_EQ(READ_PORT_ULONG(port32(0xCFC)), ids);
    // Port 0xCFE is byte 2 of the data window, so a 16-bit read there gives the upper half of the
    // register. For IDs 8086:2578 the register is 0x25788086 and this read gives 0x2578.
    EXPECT_EQ(READ_PORT_USHORT(reinterpret_cast<PUSHORT>(0xCFE)), USHORT(ids >> 16));
    // A pointer beyond the 64 KiB port space is no port.
    EXPECT_EQ(READ_PORT_UCHAR(port8(0x10000)), 0xFF);
}

TEST_F(Hal, TranslateBusAddress) {
    struct Case {
        INTERFACE_TYPE type;
        ULONG bus;
        LONGLONG address;
        ULONG space;
        BOOLEAN ok;
    };
    // Space 1 is I/O and space 0 is memory. 0xF000 passes as a port but 0x10000 is the first
    // address past the 64 KiB of ports, while a memory address such as 0xFEC00000 may lie far
    // above that. The last three rows fail on the bus number, the bus type and an unknown space.
    const Case cases[] = {
        {PCIBus, 0, 0xF000, 1, TRUE},      {PCIBus, 0, 0xFEC00000, 0, TRUE},   {Isa, 0, 0x3F8, 1, TRUE},
        {PCIBus, 0, 0x10000, 1, FALSE},  // past the I/O space
        {PCIBus, 0x1FF, 0xF000, 1, FALSE}, {MicroChannel, 0, 0x3F8, 1, FALSE}, {PCIBus, 0, 0xF000, 7, FALSE},
    };
    for (const auto& c : cases) {
        PHYSICAL_ADDRESS in, out;
        in.QuadPart = c.address;
        // The value -1 matches no address in the table, so it shows whether a failed translation
        // left the output alone.
        out.QuadPart = -1;
        ULONG space = c.space;
        EXPECT_EQ(HalTranslateBusAddress(c.type, c.bus, in, &space, &out), c.ok) << std::hex << c.address;
        if (c.ok) {
            // Bus and system addresses are the same here: a successful translation returns the
            // address and the space unchanged.
            EXPECT_EQ(out.QuadPart, c.address);
            EXPECT_EQ(space, c.space);
        } else {
            EXPECT_EQ(out.QuadPart, -1);
        }
    }
    PHYSICAL_ADDRESS in;
    in.QuadPart = 0x3F8;
    // The address space is read as well as written through its pointer, so a null one must be
    // refused.
    EXPECT_FALSE(HalTranslateBusAddress(Isa, 0, in, nullptr, &in));
}

TEST(HalClock, PerformanceCounterRunsOnTheKernelClock) {
    LARGE_INTEGER f;
    f.QuadPart = 0;
    // Read before the counter, as the lower bound for c1. The clock counts nanoseconds and the
    // counter runs at 10 MHz, so one tick is 100 ns and dividing by 100 converts between them.
    uint64_t before = qor::base::clock::now_ns();
    LARGE_INTEGER c1 = KeQueryPerformanceCounter(&f);
    EXPECT_EQ(f.QuadPart, 10'000'000);
    EXPECT_EQ(KeQueryPerformanceFrequency().QuadPart, 10'000'000);
    EXPECT_GE(c1.QuadPart, LONGLONG(before / 100));
    // The argument is in microseconds: 2000 µs is 2 ms, or 20,000 ticks of 100 ns. There is no
    // upper limit on the difference, because the thread may be delayed for longer.
    KeStallExecutionProcessor(2000);
    LARGE_INTEGER c2 = KeQueryPerformanceCounter(nullptr);
    EXPECT_GE(c2.QuadPart - c1.QuadPart, 20'000);  // at least the 2 ms stalled
    // The clock is read again after c2, so it bounds the counter from above. An offset between the
    // two clocks would break either this check or the one on c1.
    EXPECT_LE(LONGLONG(c2.QuadPart), LONGLONG(qor::base::clock::now_ns() / 100));
}

// A resource list with one full descriptor of port ranges.
struct PortList {
    std::vector<uint8_t> bytes;
    PortList(std::initializer_list<std::pair<ULONG, ULONG>> ranges) {
        // Adds the offsets up to the descriptor array and then one descriptor per range. Using
        // sizeof on the outer structs would count their built-in first descriptor too. Without
        // ranges only the headers remain.
        size_t size = offsetof(CM_RESOURCE_LIST, List) +
                      offsetof(CM_FULL_RESOURCE_DESCRIPTOR, PartialResourceList.PartialDescriptors) +
                      ranges.size() * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
        bytes.assign(size, 0);
        auto* list = reinterpret_cast<CM_RESOURCE_LIST*>(bytes.data());
        list->Count = 1;
        list->List[0].InterfaceType = Isa;
        list->List[0].PartialResourceList.Count = ULONG(ranges.size());
        auto* d = list->List[0].PartialResourceList.PartialDescriptors;
        for (auto [start, length] : ranges) {
            CM_PARTIAL_RESOURCE_DESCRIPTOR p{};
            p.Type = CmResourceTypePort;
            p.ShareDisposition = CmResourceShareDeviceExclusive;
            p.Flags = CM_RESOURCE_PORT_IO;
            p.u.Port.Start.QuadPart = start;
            p.u.Port.Length = length;
            // Copies a finished local descriptor as bytes, so filling it does not depend on how
            // the slot inside the byte vector is aligned.
            std::memcpy(d++, &p, sizeof(p));
        }
    }
    // Points into bytes, so it is valid only while this object lives and the vector is not
    // resized.
    PCM_RESOURCE_LIST list() { return reinterpret_cast<PCM_RESOURCE_LIST>(bytes.data()); }
    ULONG size() const { return ULONG(bytes.size()); }
};

// A driver object with nothing but its name set, which is enough to act as the owner of a resource
// claim.
struct FakeDriver {
    DRIVER_OBJECT obj{};
    std::u16string name;
    explicit FakeDriver(const char16_t* n) : name(n) {
        // Points into this object's own name, so a copied FakeDriver would still refer to the
        // original's string. The lengths below are in bytes, two per character, without a
        // terminator.
        obj.DriverName.Buffer = reinterpret_cast<PWCHAR>(name.data());
        obj.DriverName.Length = obj.DriverName.MaximumLength = USHORT(name.size() * 2);
    }
};

TEST(HalResources, ConflictsBetweenDriversOnly) {
    FakeDriver a(u"\\Driver\\haltest_a"), b(u"\\Driver\\haltest_b");
    // smbus covers 0xF000 to 0xF01F and beside covers 0xF020 to 0xF03F. overlapping covers 0xF01F
    // and 0xF020, so it shares exactly one port with each of them and tests both edges of a range.
    PortList smbus{{0xF000, 0x20}}, overlapping{{0xF01F, 2}}, beside{{0xF020, 0x20}}, none{};
    BOOLEAN conflict = TRUE;
    EXPECT_EQ(IoReportResourceForDetection(&a.obj, smbus.list(), smbus.size(), nullptr, nullptr, 0, &conflict),
              STATUS_SUCCESS);
    EXPECT_FALSE(conflict);
    EXPECT_EQ(
        IoReportResourceForDetection(&b.obj, overlapping.list(), overlapping.size(), nullptr, nullptr, 0, &conflict),
        STATUS_CONFLICTING_ADDRESSES);
    EXPECT_TRUE(conflict);
    // Starts right after the last port of a's claim, so adjacent ranges must not count as a
    // conflict. It also shows that b's refused report above left nothing behind that stands in its
    // way.
    EXPECT_EQ(IoReportResourceForDetection(&b.obj, beside.list(), beside.size(), nullptr, nullptr, 0, &conflict),
              STATUS_SUCCESS);
    EXPECT_FALSE(conflict);
    // The same driver reporting again replaces its claim.
    EXPECT_EQ(
        IoReportResourceForDetection(&a.obj, overlapping.list(), overlapping.size(), nullptr, nullptr, 0, &conflict),
        STATUS_CONFLICTING_ADDRESSES);  // b now holds 0xF020
    // Moves a to 0xE000. Claims belong to a driver as a whole, so reporting this list also
    // releases the ports a held at 0xF000, which b then obtains below.
    PortList low{{0xE000, 0x10}};
    EXPECT_EQ(IoReportResourceForDetection(&a.obj, low.list(), low.size(), nullptr, nullptr, 0, &conflict),
              STATUS_SUCCESS);
    EXPECT_EQ(IoReportResourceForDetection(&b.obj, smbus.list(), smbus.size(), nullptr, nullptr, 0, &conflict),
              STATUS_SUCCESS);  // a gave 0xF000 up
    // Bad lists are refused and change nothing.
    EXPECT_EQ(IoReportResourceForDetection(&a.obj, smbus.list(), smbus.size() - 1, nullptr, nullptr, 0, &conflict),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(IoReportResourceForDetection(&a.obj, smbus.list(), 0, nullptr, nullptr, 0, &conflict),
              STATUS_INVALID_PARAMETER);
    // A null list with size 0 is a valid release, so it is the missing conflict pointer that is
    // refused here.
    EXPECT_EQ(IoReportResourceForDetection(&a.obj, nullptr, 0, nullptr, nullptr, 0, nullptr), STATUS_INVALID_PARAMETER);
    // b still holds 0xF000 from its last successful report, so the same list with its right size
    // is well formed but conflicts.
    EXPECT_EQ(IoReportResourceForDetection(&a.obj, smbus.list(), smbus.size(), nullptr, nullptr, 0, &conflict),
              STATUS_CONFLICTING_ADDRESSES);
    // Empty reports give everything back.
    EXPECT_EQ(IoReportResourceForDetection(&a.obj, nullptr, 0, nullptr, nullptr, 0, &conflict), STATUS_SUCCESS);
    EXPECT_EQ(IoReportResourceForDetection(&b.obj, nullptr, 0, nullptr, nullptr, 0, &conflict), STATUS_SUCCESS);
    EXPECT_EQ(IoReportResourceForDetection(&a.obj, smbus.list(), smbus.size(), nullptr, nullptr, 0, &conflict),
              STATUS_SUCCESS);
    // Claims outlive a single call, so the last one is handed back to leave no ports taken for
    // other tests in this process.
    EXPECT_EQ(IoReportResourceForDetection(&a.obj, nullptr, 0, nullptr, nullptr, 0, &conflict), STATUS_SUCCESS);
    (void)none;
}

TEST_F(Hal, SmbiosBlockThroughWmi) {
    GUID other = SMBIOS_DATA_GUID_INIT;
    // Flipping one bit gives a GUID that differs from the SMBIOS one only in its first field, so
    // the lookup has to compare it exactly.
    other.Data1 ^= 1;
    PVOID block = nullptr;
    EXPECT_EQ(IoWMIOpenBlock(&other, WMIGUID_QUERY, &block), STATUS_WMI_GUID_NOT_FOUND);
    GUID g = SMBIOS_DATA_GUID_INIT;
    ASSERT_EQ(IoWMIOpenBlock(&g, WMIGUID_QUERY, &block), STATUS_SUCCESS);
    ASSERT_NE(block, nullptr);

    ULONG size = 0;
    // Without a buffer the call fails but stores the needed size, which the rest of the test uses
    // to size its buffers and check the node.
    EXPECT_EQ(IoWMIQueryAllData(block, &size, nullptr), STATUS_BUFFER_TOO_SMALL);
    auto want = machine_->smbios_wmi_data();
    ASSERT_GT(size, sizeof(WNODE_ALL_DATA) + want.size());

    // Room for a WNODE_TOO_SMALL and no more. The status is the same as without a buffer, but the
    // needed size is now also reported inside the node, in SizeNeeded.
    std::vector<uint8_t> small(sizeof(WNODE_TOO_SMALL), 0xEE);
    ULONG small_size = ULONG(small.size());
    EXPECT_EQ(IoWMIQueryAllData(block, &small_size, small.data()), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(small_size, size);
    WNODE_TOO_SMALL ts;
    std::memcpy(&ts, small.data(), sizeof(ts));
    EXPECT_EQ(ts.WnodeHeader.Flags & WNODE_FLAG_TOO_SMALL, ULONG(WNODE_FLAG_TOO_SMALL));
    EXPECT_EQ(ts.SizeNeeded, size);

    // Sixteen bytes more than needed: the call must lower got to the true size and leave the byte
    // behind the node as it was.
    std::vector<uint8_t> buf(size + 16, 0xEE);
    ULONG got = ULONG(buf.size());
    ASSERT_EQ(IoWMIQueryAllData(block, &got, buf.data()), STATUS_SUCCESS);
    EXPECT_EQ(got, size);
    EXPECT_EQ(buf[size], 0xEE);
    WNODE_ALL_DATA node;
    std::memcpy(&node, buf.data(), sizeof(node));
    EXPECT_EQ(node.WnodeHeader.BufferSize, size);
    EXPECT_EQ(std::memcmp(&node.WnodeHeader.Guid, &g, sizeof(g)), 0);
    EXPECT_EQ(node.InstanceCount, 1u);
    ASSERT_EQ(node.FixedInstanceSize, want.size());
    // Checked before the data is compared, so that the memcmp below stays inside the node.
    ASSERT_LE(node.DataBlockOffset + node.FixedInstanceSize, size);
    EXPECT_EQ(std::memcmp(buf.data() + node.DataBlockOffset, want.data(), want.size()), 0);
    // The instance name: an offset to a counted UTF-16 string inside the node.
    ULONG name_at;
    // Follows two steps: the node gives the offset of a table of name offsets, and its first entry
    // leads to the name of the single instance. There a 16-bit byte length comes before the
    // characters, hence the 2 in the bound below.
    std::memcpy(&name_at, buf.data() + node.OffsetInstanceNameOffsets, 4);
    USHORT name_len;
    std::memcpy(&name_len, buf.data() + name_at, 2);
    EXPECT_GT(name_len, 0);
    EXPECT_LE(name_at + 2 + name_len, size);
    // The opened block is a referenced object, so it is released once, after its last query.
    ObDereferenceObject(block);

    EXPECT_EQ(IoWMIQueryAllData(nullptr, &size, nullptr), STATUS_INVALID_PARAMETER);
    // The access mask 0x80 lacks the query right, so a known GUID is still refused.
    EXPECT_EQ(IoWMIOpenBlock(&g, 0x80, &block), STATUS_ACCESS_DENIED);
}

}  // namespace
