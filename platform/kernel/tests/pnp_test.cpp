// The Plug and Play manager with a test function driver in an in-process kernel host: binding,
// AddDevice and the start with the machine's resources, properties, interfaces opened by path
// and by DOS link, a failing start, removal under an open handle, power, and leaks over cycles.
#include <gtest/gtest.h>
#include <unistd.h>
#include <windows.h>
#include <winioctl.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "qortest/inproc_host.h"
#include "qorbase/root.h"
#include "qorkrnl/hardware.h"
#include "qorkrnl/pnp.h"
#include "qormachine/machine.h"
#include "qortest/temp_root.h"

namespace {

using qor::machine::Machine;
namespace pnp = qor::kernel::pnp;

// Three root ports, an instrument below each: interrupt at descriptor 6 (with a registers window),
// at descriptor 4 (without), and none at all (its start fails).
const char* kMachine = R"({"name": "pnptest", "pci": [
  {"dev": "00.0", "id": "8086:2578", "class": "060000"},
  {"dev": "01.0", "id": "8086:2579", "class": "060400", "caps": [{"id": "pcie", "type": "root_port"}], "children": []},
  {"dev": "02.0", "id": "8086:2579", "class": "060400", "caps": [{"id": "pcie", "type": "root_port"}], "children": []},
  {"dev": "03.0", "id": "8086:2579", "class": "060400", "caps": [{"id": "pcie", "type": "root_port"}], "children": []},
  {"dev": "1f.0", "id": "8086:24d0", "class": "060100"}, {"dev": "1f.3", "id": "8086:24d3", "class": "0c0500"}],
 "instruments": [
  {"at": "01:00.0", "device": "0x4120", "slot": 3, "bar0": {"base": "0xd0000000", "size": 4096},
   "bar2": {"base": "0xd0010000", "size": 4096}, "mailbox": {"offset": 0, "length": 264},
   "bar4": {"base": "0xd0020000", "size": 4096}, "irq": 16},
  {"at": "02:00.0", "device": "0x2110", "slot": 4, "bar0": {"base": "0xd0100000", "size": 4096},
   "bar2": {"base": "0xd0110000", "size": 4096}, "mailbox": {"offset": 0, "length": 520}, "irq": 17, "latched": true},
  {"at": "03:00.0", "device": "0x2110", "slot": 5, "bar0": {"base": "0xd0200000", "size": 4096},
   "bar2": {"base": "0xd0210000", "size": 4096}, "irq": 18, "resources": ["bar0", "private", "bar2"]}]})";

// Compared as plain text with the class GUID of an interface and with the end of its path, so the
// braces and lower case matter.
constexpr const char* kRegistersGuid = "{6e0a3c52-91b7-4d2f-a8e3-5b1c07d9f264}";

class Pnp : public ::testing::Test {
protected:
    void SetUp() override {
        std::string err;
        machine_ = Machine::load_json(kMachine, &err);
        ASSERT_TRUE(machine_) << err;
        // The machine is attached before the host starts and well before enumerate, which builds
        // the device nodes from its functions.
        qor::kernel::set_hardware(machine_.get());
        ASSERT_TRUE(host_.start(QORKRNL_PNPTESTDRV_PATH));
        // Has to be in place before enumerate, which asks it for each device's binding. Only IDs
        // beginning with PCI\VEN_1B5A& get a service; the rest receive an empty binding and so no
        // function driver.
        pnp::set_resolver([](const std::string& id) {
            pnp::Binding b;
            if (id.rfind("PCI\\VEN_1B5A&", 0) == 0) {
                b.service = "qortest";
                b.class_name = "QorTest";
                b.description = "QOR test instrument";
            }
            return b;
        });
        // The tests look at the log and the device list straight after SetUp, so they rely on
        // AddDevice and the start having finished when this returns.
        pnp::enumerate();
    }
    void TearDown() override {
        // Devices are removed first, while the driver is still loaded to handle their removal.
        // Then the resolver is cleared, the host is stopped and the machine is detached, each step
        // coming after the last use of what it takes away.
        pnp::remove_all();
        pnp::set_resolver(nullptr);
        host_.stop();
        qor::kernel::set_hardware(nullptr);
    }
    // The test driver's lines, without the prefix, in order.
    std::vector<std::string> events() const {
        // Reads the whole log again on each call, so a list taken earlier does not show later
        // events.
        std::ifstream in(root_.path() + "/system/debug.log");
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            auto at = line.find("PNPTEST ");
            // Skips the 8 characters of the prefix, blank included, wherever the prefix stands in
            // the line. Debug output without it is ignored.
            if (at != std::string::npos) out.push_back(line.substr(at + 8));
        }
        return out;
    }
    bool has_event(const std::string& e) const {
        for (auto& x : events())
            if (x == e) return true;
        return false;
    }
    // Returns a copy of the test instrument on a bus, so the result stays valid after the list is
    // gone. The vendor check passes over other devices, and an empty result means that the
    // instrument has no node.
    static std::optional<pnp::DeviceInfo> device_on_bus(const std::vector<pnp::DeviceInfo>& all, uint32_t bus) {
        for (auto& d : all)
            if (d.bus_number == bus && d.instance_id.rfind("PCI\\VEN_1B5A", 0) == 0) return d;
        return std::nullopt;
    }
    // One device has several interfaces, so both the instance and the class must match. An empty
    // string means not found.
    static std::string path_of(const std::string& instance_id, const char* guid) {
        for (auto& i : pnp::interfaces())
            if (i.instance_id == instance_id && i.class_guid == guid) return i.path;
        return "";
    }
    // Declared first, so the root exists before the host is constructed and is removed only after
    // the host is destroyed.
    qortest::TempRoot root_;
    qor::kernel::test::InProcessHost host_;
    std::unique_ptr<Machine> machine_;
};

TEST_F(Pnp, EveryFunctionHasOneNodeWithWindowsIdentity) {
    const auto all = pnp::devices();
    // One node for each PCI function plus one for the root complex, which is no PCI function
    // itself. With the loop below finding each function exactly once, this leaves no room for an
    // extra node.
    ASSERT_EQ(all.size(), machine_->pci_functions().size() + 1);  // and the root complex
    EXPECT_EQ(all[0].instance_id, pnp::kRootComplexId);
    for (auto& f : machine_->pci_functions()) {
        int found = 0;
        // A node's address holds the device in the upper 16 bits and the function in the lower 16,
        // so 1f.3 is 0x001F0003. Buses repeat device numbers, hence the check on the bus as well.
        for (auto& d : all)
            if (d.enumerator == "PCI" && d.bus_number == f.address.bus &&
                d.address == (uint32_t(f.address.device) << 16 | f.address.function))
                ++found;
        EXPECT_EQ(found, 1) << qor::machine::to_string(f.address);
    }
    const auto inst = device_on_bus(all, 1);
    ASSERT_TRUE(inst);
    // The IDs run from the most to the least specific. SUBSYS joins the subsystem ID 4120 and its
    // vendor 1B5A, and the second ID drops the revision.
    EXPECT_EQ(inst->hardware_ids.at(0), "PCI\\VEN_1B5A&DEV_4120&SUBSYS_41201B5A&REV_01");
    EXPECT_EQ(inst->hardware_ids.at(1), "PCI\\VEN_1B5A&DEV_4120&SUBSYS_41201B5A");
    EXPECT_EQ(inst->compatible_ids.at(1), "PCI\\VEN_1B5A&DEV_4120");
    // The instance ID is the first hardware ID, a backslash and a part for the location. Only the
    // beginning and end of that part are checked, not its middle.
    EXPECT_EQ(inst->instance_id.rfind(inst->hardware_ids[0] + "\\4&", 0), 0u) << inst->instance_id;
    EXPECT_EQ(inst->instance_id.substr(inst->instance_id.size() - 5), "&0&00");
    EXPECT_EQ(inst->class_name, "QorTest");  // from the binding
    EXPECT_EQ(inst->service, "qortest");
    // Its parent is the root port above it, whose parent is the root complex.
    const pnp::DeviceInfo* port = nullptr;
    // The device list is flat, so the parent is found by its instance ID. The pointer refers into
    // all and is valid only as long as that list.
    for (auto& d : all)
        if (d.instance_id == inst->parent_id) port = &d;
    ASSERT_TRUE(port);
    EXPECT_EQ(port->description, "PCI Express Root Port");
    EXPECT_EQ(port->class_name, "System");
    EXPECT_EQ(port->parent_id, pnp::kRootComplexId);
    EXPECT_EQ(port->bus_number, 0u);
    // The function with ID 24D3 gets no binding from the resolver. It still has a node and a class
    // but no service, and its state stays at present since no driver was added or started for it.
    for (auto& d : all)
        if (d.hardware_ids.size() && d.hardware_ids[0].find("DEV_24D3") != std::string::npos) {
            EXPECT_EQ(d.class_name, "System");
            EXPECT_EQ(d.service, "");
            EXPECT_EQ(d.state, pnp::DeviceState::present);
        }
}

TEST_F(Pnp, AddDeviceAndStartWithTheResourcesInTheMachinesOrder) {
    // Both instruments were bound and added without an error; the bus number tells their otherwise
    // similar lines apart.
    EXPECT_TRUE(has_event("AddDevice bus=1 hwid=PCI\\VEN_1B5A&DEV_4120&SUBSYS_41201B5A&REV_01 status=0x00000000"));
    EXPECT_TRUE(has_event("AddDevice bus=2 hwid=PCI\\VEN_1B5A&DEV_2110&SUBSYS_21101B5A&REV_01 status=0x00000000"));
    // Each of the three memory windows is followed by a device-private descriptor, type 0x81, so
    // the windows sit at 0, 2 and 4 and the interrupt at 6, seven in all. A driver that takes the
    // second descriptor for the second window would be wrong.
    const std::vector<std::string> six = {"translated count=7 bus=1",
                                          "translated 0 memory 0xd0000000 4096",
                                          "translated 1 type 0x81",
                                          "translated 2 memory 0xd0010000 4096",
                                          "translated 3 type 0x81",
                                          "translated 4 memory 0xd0020000 4096",
                                          "translated 5 type 0x81",
                                          "translated 6 interrupt level=" + std::to_string(pnp::interrupt_irql(16)) +
                                              " vector=" + std::to_string(pnp::interrupt_vector(16)) + " latched=0",
                                          "START bus=1 status=0x00000000"};
    // Two windows with their private descriptors put the interrupt at index 4 of 5. The raw list
    // has the line number 17 as both level and vector, while the translated list has the values
    // the kernel assigned to that line.
    const std::vector<std::string> four = {"raw count=5 bus=2", "raw 4 interrupt level=17 vector=17 latched=1",
                                           "translated count=5 bus=2",
                                           "translated 4 interrupt level=" + std::to_string(pnp::interrupt_irql(17)) +
                                               " vector=" + std::to_string(pnp::interrupt_vector(17)) + " latched=1",
                                           "START bus=2 status=0x00000000"};
    // Checks only that each line is present. The order of the resources is still covered, because
    // the descriptor's index is part of the text.
    for (auto* want : {&six, &four})
        for (auto& e : *want) EXPECT_TRUE(has_event(e)) << e;
    const auto all = pnp::devices();
    EXPECT_EQ(device_on_bus(all, 1)->state, pnp::DeviceState::started);
    EXPECT_EQ(device_on_bus(all, 2)->state, pnp::DeviceState::started);
}

TEST_F(Pnp, AFailingStartLeavesTheDeviceAddedWithItsInterfacesDisabled) {
    // The resource list of this instrument in kMachine names two windows and a private descriptor
    // but no interrupt, and the driver fails its start with STATUS_UNSUCCESSFUL.
    EXPECT_TRUE(has_event("START bus=3 status=0xc0000001"));
    const auto d = device_on_bus(pnp::devices(), 3);
    ASSERT_TRUE(d);

    // AddDevice succeeded, so the device falls back to added and does not disappear; the failing
    // status is kept for inspection.
    EXPECT_EQ(d->state, pnp::DeviceState::added);
    EXPECT_EQ(d->start_status, int32_t(0xC0000001));
    int seen = 0;
    for (auto& i : pnp::interfaces())
        if (i.instance_id == d->instance_id) {
            ++seen;
            EXPECT_FALSE(i.enabled);
            // Presets a value that no open produces, so the error read below must come from this
            // CreateFileA.
            SetLastError(0xdeadbeef);
            EXPECT_EQ(CreateFileA(i.path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
                      INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND)) << i.path;
        }
    // Both interfaces remain listed although they are disabled. The count also keeps the loop from
    // passing without having checked one.
    EXPECT_EQ(seen, 2);
    // The DOS link must fail just like the interface path, or it would be a way around the
    // disabled interface.
    EXPECT_EQ(CreateFileA("\\\\?\\qorpnptest-registers3", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
}

TEST_F(Pnp, InterfacesOpenByPathAndByDosLinkWithTheReferenceString) {
    const auto d = device_on_bus(pnp::devices(), 1);
    ASSERT_TRUE(d);
    const std::string path = path_of(d->instance_id, kRegistersGuid);
    ASSERT_FALSE(path.empty());
    // The Windows form: \\?\ and the instance ID with # for \, lower case, then the class and reference.
    std::string mangled = d->instance_id;
    // Turns PCI\VEN_1B5A&DEV_4120 into pci#ven_1b5a&dev_4120, since a backslash in the instance ID
    // would split the path.
    for (char& c : mangled) c = c == '\\' ? '#' : char(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(path, "\\\\?\\" + mangled + "#" + kRegistersGuid + "\\Registers");
    for (const std::string& p :
         {path, std::string("\\\\?\\qorpnptest-registers1"), std::string("\\\\.\\qorpnptest-message1")}) {
        HANDLE h = CreateFileA(p.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << p << " " << GetLastError();
        // Preset to a value that is no bus number, so reading 1 proves that the request reached
        // the driver's device on bus 1.
        ULONG bus = 0xdeadbeef;
        DWORD n = 0;
        EXPECT_TRUE(DeviceIoControl(h, CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS), nullptr,
                                    0, &bus, sizeof bus, &n, nullptr));
        EXPECT_EQ(bus, 1u);
        CloseHandle(h);
    }
    const auto ev = events();
    int registers = 0, message = 0;
    for (auto& e : ev) {
        // Each comparison adds 0 or 1. The quoted name is the reference string the driver received
        // with the open, and it is how the driver tells the two interfaces apart.
        registers += e == "CREATE \"\\Registers\" bus=1";
        message += e == "CREATE \"\\Message\" bus=1";
    }
    // The path and the registers link each caused one create, which makes two; the message link
    // caused the single one below.
    EXPECT_EQ(registers, 2);
    EXPECT_EQ(message, 1);
}

TEST_F(Pnp, RemovalUnderAnOpenHandleClosesItAndLaterCallsFail) {
    HANDLE h = CreateFileA("\\\\?\\qorpnptest-registers2", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The arguments are bus, device and function. The call has to succeed while h is open, without
    // waiting for the client to close it.
    ASSERT_EQ(pnp::remove_device(2, 0, 0), 0);
    const auto ev = events();
    std::vector<std::string> order;
    // Keeps only the removal events of bus 2 and cuts each to its first word, so other devices and
    // details do not disturb the comparison.
    for (auto& e : ev)
        if (e.find("bus=2") != std::string::npos && (e.rfind("SURPRISE", 0) == 0 || e.rfind("CLEANUP", 0) == 0 ||
                                                     e.rfind("CLOSE", 0) == 0 || e.rfind("REMOVE", 0) == 0))
            order.push_back(e.substr(0, e.find(' ')));
    // The driver first learns that the device is gone, then sees the open file cleaned up and
    // closed, and only then gets the final remove, so no file object is left when it deletes its
    // device.
    EXPECT_EQ(order, (std::vector<std::string>{"SURPRISE_REMOVAL", "CLEANUP", "CLOSE", "REMOVE"}));
    ULONG bus = 0;
    DWORD n = 0;
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(DeviceIoControl(h, CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS), nullptr, 0,
                                 &bus, sizeof bus, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_DEVICE_REMOVED));
    // The client's handle stays valid for closing even though its device is gone.
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_FALSE(device_on_bus(pnp::devices(), 2));
    // The function is gone from the simulated machine too, which is why the second remove_device
    // below finds no such device.
    EXPECT_FALSE(machine_->pci_function_exists({2, 0, 0}));
    for (auto& i : pnp::interfaces()) EXPECT_EQ(i.path.find("dev_2110&subsys_21101b5a&rev_01#5&"), std::string::npos);
    EXPECT_EQ(CreateFileA("\\\\?\\qorpnptest-registers2", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(pnp::remove_device(2, 0, 0), int32_t(0xC000000E));  // STATUS_NO_SUCH_DEVICE
    // Only one CLEANUP and CLOSE: the handle's own close sent nothing more.
    int closes = 0;
    for (auto& e : events()) closes += e.rfind("CLOSE", 0) == 0 && e.find("bus=2") != std::string::npos;
    EXPECT_EQ(closes, 1);
}

TEST_F(Pnp, SleepAndWakeReachEveryDriverInOrder) {
    // State 4 is the deepest sleep short of hibernation and state 1 is the working state. Each
    // call returns after the drivers have logged their requests, as the log is read right after.
    ASSERT_EQ(pnp::set_system_power(4), 0);
    ASSERT_EQ(pnp::set_system_power(1), 0);
    std::vector<std::string> power;
    for (auto& e : events())
        if (e.rfind("POWER", 0) == 0) power.push_back(e);
    // Three stacks with the driver: queries (leaves first), sets, then the wake (root first).
    ASSERT_EQ(power.size(), 9u);
    // The 30 characters compared end just before the bus number. Minor 3 asks whether the system
    // may sleep and minor 2 sets the state; all three queries must come before the first set.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(power[i].substr(0, 30), "POWER minor=3 type=0 state=4 b") << power[i];
    for (int i = 3; i < 6; ++i) EXPECT_EQ(power[i].substr(0, 30), "POWER minor=2 type=0 state=4 b") << power[i];
    // Waking sends sets only, with no query before them, so nine lines are three rounds over three
    // devices. The instrument whose start failed takes part as well.
    for (int i = 6; i < 9; ++i) EXPECT_EQ(power[i].substr(0, 30), "POWER minor=2 type=0 state=1 b") << power[i];
    // Going to sleep runs from the last bus back, so bus 3 is asked first; waking runs the other
    // way and begins with bus 1.
    EXPECT_EQ(power[0].substr(power[0].size() - 5), "bus=3");
    EXPECT_EQ(power[6].substr(power[6].size() - 5), "bus=1");
    EXPECT_EQ(pnp::set_system_power(2), int32_t(0xC000000D));  // STATUS_INVALID_PARAMETER
}

TEST_F(Pnp, NothingLeaksOverManyCycles) {
    // SetUp has already enumerated once, so this is the count with all devices in place, and each
    // later cycle is measured against it.
    const size_t after_first = pnp::object_count();
    EXPECT_GT(after_first, 0u);
    for (int i = 0; i < 30; ++i) {
        pnp::remove_all();
        ASSERT_EQ(pnp::object_count(), 1u) << "cycle " << i;  // the driver's own extension stays
        pnp::enumerate();
        // Demanding the exact count in each cycle catches even one leaked object and tells in
        // which cycle it appeared.
        ASSERT_EQ(pnp::object_count(), after_first) << "cycle " << i;
    }
    // Equal counts alone would not show that the devices came back, so one of them is looked up at
    // the end.
    EXPECT_TRUE(device_on_bus(pnp::devices(), 1));
}

}  // namespace
