// Plug and Play through a real qorsys on the shipped machines, seen from this process as an
// application sees it: SetupAPI and the configuration manager (conformance tables, the buffer-size
// protocol, interfaces by class and their detail paths), a function driver bound by the registry
// at boot, removal and power from qor-machine, removal at shutdown.
#include <setupapi.h>
#include <winioctl.h>

#include <map>

#include "qormachine/machine.h"
#include "qormachine/pnp_ids.h"
#include "qortest/qorsys_fixture.h"

namespace qortest {
namespace {

using qor::machine::Machine;

// The test driver's registers-like interface class.
const GUID kRegistersClass = {0x6e0a3c52, 0x91b7, 0x4d2f, {0xa8, 0xe3, 0x5b, 0x1c, 0x07, 0xd9, 0xf2, 0x64}};
constexpr const char* kEnum = "HKLM\\SYSTEM\\CurrentControlSet\\Enum\\";

class PnpSystem : public Booted, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        auto file = qor::machine::machine_file(GetParam());
        ASSERT_TRUE(file);
        machine_ = Machine::load_file(*file);
        ASSERT_TRUE(machine_);
        std::ifstream in(*file);
        std::ofstream(root_.path() + "/machine.json") << in.rdbuf();
        ASSERT_EQ(::symlink(PNP_TEST_DRIVER_PATH,
                            (root_.path() + "/drive_c/Windows/System32/drivers/qorpnptest.sys").c_str()),
                  0);
        namespace reg = qor::win::reg;
        const std::string svc = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\qortest";
        reg::set_dword(svc, "Type", SERVICE_KERNEL_DRIVER);
        reg::set_dword(svc, "Start", SERVICE_DEMAND_START);
        reg::set_string(svc, "ImagePath", "System32\\drivers\\qorpnptest.sys", REG_EXPAND_SZ);
        // What installing the driver's INF leaves for each instrument.
        for (auto& id : qor::machine::pnp_identities(*machine_)) {
            ids_[id.instance_id] = id;
            if (id.hardware_ids[0].rfind("PCI\\VEN_1B5A&", 0) != 0) continue;
            reg::set_string(kEnum + id.instance_id, "Service", "qortest");
            reg::set_string(kEnum + id.instance_id, "Class", "QorTest");
            reg::set_string(kEnum + id.instance_id, "DeviceDesc", "QOR test instrument");
            ++instruments_;
        }
        Booted::SetUp();
    }

    std::string debug_log() const { return read_file(root_.path() + "/system/debug.log"); }

    std::unique_ptr<Machine> machine_;
    std::map<std::string, qor::machine::PnpIdentity> ids_;
    int instruments_ = 0;
};

std::string instance_id(HDEVINFO set, SP_DEVINFO_DATA& d) {
    char buf[MAX_DEVICE_ID_LEN];
    DWORD need = 0;
    if (!SetupDiGetDeviceInstanceIdA(set, &d, buf, sizeof buf, &need)) return "";
    return buf;
}

TEST_P(PnpSystem, EveryPciFunctionListedOnceWithItsIdentity) {
    HDEVINFO set = SetupDiGetClassDevsA(nullptr, "PCI", nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
    ASSERT_NE(set, INVALID_HANDLE_VALUE) << GetLastError();
    std::map<std::string, int> seen;
    SP_DEVINFO_DATA d;
    DWORD i = 0;
    for (;; ++i) {
        std::memset(&d, 0xCC, sizeof d);
        d.cbSize = sizeof d;
        if (!SetupDiEnumDeviceInfo(set, i, &d)) break;
        const std::string id = instance_id(set, d);
        ASSERT_TRUE(ids_.count(id)) << id;
        const auto& want = ids_[id];
        seen[id]++;
        // Parent through the configuration manager.
        DEVINST parent = 0xdeadbeef;
        ASSERT_EQ(CM_Get_Parent(&parent, d.DevInst, 0), DWORD(CR_SUCCESS));
        char pid[MAX_DEVICE_ID_LEN];
        ASSERT_EQ(CM_Get_Device_IDA(parent, pid, sizeof pid, 0), DWORD(CR_SUCCESS));
        EXPECT_EQ(std::string(pid), want.parent_id) << id;
        DWORD bus = 0xdeadbeef, type = 0, need = 0;
        ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyA(set, &d, SPDRP_BUSNUMBER, &type, reinterpret_cast<PBYTE>(&bus),
                                                      sizeof bus, &need));
        EXPECT_EQ(type, DWORD(REG_DWORD));
        EXPECT_EQ(bus, want.bus_number) << id;
        char text[256];
        const bool instrument = want.hardware_ids[0].rfind("PCI\\VEN_1B5A&", 0) == 0;
        const std::string want_class = instrument ? "QorTest" : want.class_name;
        const std::string want_desc = instrument ? "QOR test instrument" : want.description;
        SetLastError(0);
        BOOL ok = SetupDiGetDeviceRegistryPropertyA(set, &d, SPDRP_CLASS, &type, reinterpret_cast<PBYTE>(text),
                                                    sizeof text, &need);
        if (want_class.empty()) {
            EXPECT_FALSE(ok) << id;
            EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_DATA));
        } else {
            ASSERT_TRUE(ok) << id;
            EXPECT_EQ(std::string(text), want_class);
        }
        ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyA(set, &d, SPDRP_DEVICEDESC, &type, reinterpret_cast<PBYTE>(text),
                                                      sizeof text, &need));
        EXPECT_EQ(std::string(text), want_desc);
    }
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_ITEMS));
    EXPECT_EQ(seen.size(), machine_->pci_functions().size());
    for (auto& [id, n] : seen) EXPECT_EQ(n, 1) << id;
    for (auto& f : machine_->pci_functions())
        if (f.header_type == 1)
            for (auto& [id, want] : ids_)
                if (want.pci == f.address) {
                    EXPECT_EQ(want.class_name, "System");
                    EXPECT_NE(want.description.find("PCI"), std::string::npos) << want.description;
                }
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST_P(PnpSystem, BufferSizeProtocolOfEveryCall) {
    HDEVINFO set = SetupDiGetClassDevsA(nullptr, "PCI", nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVINFO_DATA d{};
    d.cbSize = sizeof d;
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &d));
    const std::string id = instance_id(set, d);
    struct Case {
        const char* what;
        DWORD property;  // ~0: the instance ID
        DWORD size;      // of the value
    };
    const auto& want = ids_[id];
    std::string hw;
    for (auto& h : want.hardware_ids) hw += h + '\0';
    hw += '\0';
    const Case cases[] = {{"instance ID", ~0u, DWORD(id.size() + 1)},
                          {"description", SPDRP_DEVICEDESC, DWORD(want.description.size() + 1)},
                          {"hardware IDs", SPDRP_HARDWAREID, DWORD(hw.size())},
                          {"bus number", SPDRP_BUSNUMBER, 4}};
    auto call = [&](const Case& c, PBYTE buf, DWORD size, DWORD* need) {
        if (c.property == ~0u) return SetupDiGetDeviceInstanceIdA(set, &d, reinterpret_cast<PSTR>(buf), size, need);
        return SetupDiGetDeviceRegistryPropertyA(set, &d, c.property, nullptr, buf, size, need);
    };
    for (auto& c : cases) {
        DWORD need = 0xdeadbeef;
        SetLastError(0);
        EXPECT_FALSE(call(c, nullptr, 0, &need)) << c.what;
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER)) << c.what;
        EXPECT_EQ(need, c.size) << c.what;
        std::vector<uint8_t> buf(c.size + 8, 0xCC);
        need = 0xdeadbeef;
        EXPECT_FALSE(call(c, buf.data(), c.size - 1, &need)) << c.what;
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER)) << c.what;
        EXPECT_EQ(need, c.size);
        EXPECT_EQ(buf[c.size - 1], 0xCC) << c.what << ": written past the given size";
        need = 0xdeadbeef;
        EXPECT_TRUE(call(c, buf.data(), c.size, &need)) << c.what;
        EXPECT_EQ(need, c.size);
        for (size_t k = c.size; k < buf.size(); ++k) EXPECT_EQ(buf[k], 0xCC) << c.what << " canary " << k;
        EXPECT_FALSE(call(c, nullptr, 16, &need)) << c.what;
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_USER_BUFFER)) << c.what;
    }
    // A property the device lacks, a bad structure size, an index past the end.
    DWORD need = 0;
    char text[64];
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &d, SPDRP_SERVICE, nullptr, reinterpret_cast<PBYTE>(text),
                                                   sizeof text, &need));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_DATA));
    SP_DEVINFO_DATA bad{};
    bad.cbSize = sizeof bad - 1;
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &bad));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_USER_BUFFER));
    SP_DEVINFO_DATA past{};
    past.cbSize = sizeof past;
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 100000, &past));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_ITEMS));
    // The configuration manager's: too small for the terminator, exact.
    ULONG len = 0;
    ASSERT_EQ(CM_Get_Device_ID_Size(&len, d.DevInst, 0), DWORD(CR_SUCCESS));
    EXPECT_EQ(len, id.size());
    std::vector<char> idbuf(len + 4, '\x7f');
    EXPECT_EQ(CM_Get_Device_IDA(d.DevInst, idbuf.data(), len, 0), DWORD(CR_BUFFER_SMALL));
    EXPECT_EQ(CM_Get_Device_IDA(d.DevInst, idbuf.data(), len + 1, 0), DWORD(CR_SUCCESS));
    EXPECT_EQ(std::string(idbuf.data()), id);
    EXPECT_EQ(idbuf[len + 1], '\x7f');
    EXPECT_EQ(CM_Get_Device_IDA(0, idbuf.data(), len + 1, 0), DWORD(CR_INVALID_DEVNODE));
    DEVINST top = 0;
    ASSERT_EQ(CM_Get_Parent(&top, d.DevInst, 0), DWORD(CR_SUCCESS));  // the root complex
    DEVINST root = 0;
    ASSERT_EQ(CM_Get_Parent(&root, top, 0), DWORD(CR_SUCCESS));
    EXPECT_EQ(CM_Get_Parent(&top, root, 0), DWORD(CR_NO_SUCH_DEVNODE));
    SetupDiDestroyDeviceInfoList(set);
}

TEST_P(PnpSystem, InterfacesByClassOpenByDetailPathAndDosLink) {
    HDEVINFO set = SetupDiGetClassDevsA(&kRegistersClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    int found = 0;
    for (DWORD i = 0;; ++i) {
        SP_DEVICE_INTERFACE_DATA ifd{};
        ifd.cbSize = sizeof ifd;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &kRegistersClass, i, &ifd)) {
            EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_ITEMS));
            break;
        }
        ++found;
        EXPECT_EQ(ifd.Flags, DWORD(SPINT_ACTIVE));
        DWORD need = 0;
        EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &ifd, nullptr, 0, &need, nullptr));
        ASSERT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
        std::vector<uint8_t> buf(need + 8, 0xCC);
        auto detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buf.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &ifd, detail, need - 1, nullptr, nullptr));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
        SP_DEVINFO_DATA owner{};
        owner.cbSize = sizeof owner;
        ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &ifd, detail, need, nullptr, &owner));
        for (size_t k = need; k < buf.size(); ++k) EXPECT_EQ(buf[k], 0xCC);
        const std::string path = detail->DevicePath;
        EXPECT_EQ(path.rfind("\\\\?\\pci#ven_1b5a&dev_", 0), 0u) << path;
        EXPECT_NE(path.find("#{6e0a3c52-91b7-4d2f-a8e3-5b1c07d9f264}\\Registers"), std::string::npos) << path;
        DWORD bus = 0;
        ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyA(set, &owner, SPDRP_BUSNUMBER, nullptr,
                                                      reinterpret_cast<PBYTE>(&bus), sizeof bus, &need));
        const std::string dos = "\\\\?\\qorpnptest-registers" + std::to_string(bus);
        for (const std::string& p : {path, dos}) {
            HANDLE h = CreateFileA(p.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(h, INVALID_HANDLE_VALUE) << p << " " << GetLastError();
            DWORD got = 0xdeadbeef, n = 0;
            EXPECT_TRUE(DeviceIoControl(h, CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS),
                                        nullptr, 0, &got, sizeof got, &n, nullptr));
            EXPECT_EQ(got, bus);
            CloseHandle(h);
        }
    }
    EXPECT_EQ(found, instruments_);
    SetupDiDestroyDeviceInfoList(set);
    EXPECT_NE(debug_log().find("PNPTEST CREATE \"\\Registers\""), std::string::npos);
}

TEST_P(PnpSystem, RemovalPowerAndShutdownFromTheTools) {
    const auto inst = machine_->instruments().at(0);
    char bdf[16];
    std::snprintf(bdf, sizeof bdf, "%02x:%02x.%x", inst.address.bus, inst.address.device, inst.address.function);
    auto r = run({QOR_MACHINE_EXE, "--root", root_.path(), "power", "sleep"});
    ASSERT_EQ(r.code, 0) << r.out;
    r = run({QOR_MACHINE_EXE, "--root", root_.path(), "power", "wake"});
    ASSERT_EQ(r.code, 0) << r.out;
    const std::string log = debug_log();
    const auto q = log.find("PNPTEST POWER minor=3 type=0 state=4");
    const auto s = log.find("PNPTEST POWER minor=2 type=0 state=4");
    const auto w = log.find("PNPTEST POWER minor=2 type=0 state=1");
    ASSERT_NE(q, std::string::npos) << log;
    EXPECT_LT(q, s);
    EXPECT_LT(s, w);
    EXPECT_NE(w, std::string::npos);

    r = run({QOR_MACHINE_EXE, "--root", root_.path(), "remove", bdf});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(debug_log().find("PNPTEST REMOVE bus=" + std::to_string(inst.address.bus)), std::string::npos);
    HDEVINFO set = SetupDiGetClassDevsA(&kRegistersClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    int left = 0;
    SP_DEVICE_INTERFACE_DATA ifd{};
    ifd.cbSize = sizeof ifd;
    while (SetupDiEnumDeviceInterfaces(set, nullptr, &kRegistersClass, DWORD(left), &ifd)) ++left;
    EXPECT_EQ(left, instruments_ - 1);
    SetupDiDestroyDeviceInfoList(set);
    r = run({QOR_MACHINE_EXE, "--root", root_.path(), "remove", bdf});
    EXPECT_EQ(r.code, 1) << r.out;

    shut_down();
    const std::string after = debug_log();
    for (auto& other : machine_->instruments())
        if (!(other.address == inst.address)) {
            const std::string rm = "PNPTEST REMOVE bus=" + std::to_string(other.address.bus);
            EXPECT_NE(after.find(rm), std::string::npos) << rm;
        }
    EXPECT_NE(after.find("PNPTEST Unload devices=0"), std::string::npos) << after;
}

INSTANTIATE_TEST_SUITE_P(Shipped, PnpSystem, ::testing::Values("kqv20", "multi"));

}  // namespace
}  // namespace qortest
