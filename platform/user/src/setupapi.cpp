// SetupAPI and the configuration manager: each device information set is a snapshot of the
// running system's device tree and interfaces, taken from qorsys over a Pnp connection. DEVINST
// numbers are this process's own, one per instance ID, kept for the life of the process.
#include <setupapi.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "qorbase/text.h"
#include "qorbase/fd.h"
#include "module_common.h"
#include "qorsys/protocol_pnp.h"
#include "qorsys/wire.h"
#include "service_link.h"

namespace {

using qor::sys::PnpDevice;
using qor::sys::PnpInterface;
using qor::win::guarded;
using qor::win::iequals;

constexpr uint32_t kSetMagic = 0x53564544;  // 'DEVS'

// What an HDEVINFO points to. The vectors are filled before the set is entered in g.sets and stay
// unchanged after, so the positions stored in the callers' Reserved fields remain valid until the
// set is destroyed.
struct DeviceSet {
    uint32_t magic = kSetMagic;
    std::vector<PnpDevice> devices;
    std::vector<PnpInterface> interfaces;  // those the set holds, in the system's order
};

// Instance IDs by DEVINST (index + 1), and each one's parent as last seen.
struct DevInsts {
    // Guards all fields here and the contents of every registered set. It is not recursive, so
    // code running under on_set must not take it again.
    std::mutex lock;
    std::vector<std::string> ids;
    std::map<std::string, DEVINST> by_id;  // upper-case ID
    std::map<DEVINST, std::string> parent;
    // The live handles; one that is not in here is refused before it is dereferenced.
    std::set<DeviceSet*> sets;
} g;

using qor::base::to_upper;

// Returns the number of an instance ID, giving out a new one on first sight. Numbers start at 1,
// so 0 is never valid. If "PCI\A" comes first and gets 1, "pci\a" later also yields 1, and ids
// keeps the first spelling.
DEVINST intern(const std::string& id) {  // g.lock held
    auto [it, fresh] = g.by_id.emplace(to_upper(id), DEVINST(g.ids.size() + 1));
    if (fresh) g.ids.push_back(id);
    return it->second;
}

// Reads the braced text form. "{00000001-0002-0003-0405-060708090a0b}" gives Data1 = 1, Data2 = 2,
// Data3 = 3 and Data4 = 04 05 up to 0b. On failure out is all zeros, which fill_devinfo relies on
// for a device without a readable class.
bool parse_guid(const std::string& s, GUID& out) {
    std::memset(&out, 0, sizeof out);
    unsigned d1 = 0, d2 = 0, d3 = 0, b[8] = {};
    // Three leading fields and eight bytes make 11 conversions; fewer means the text is no GUID.
    if (std::sscanf(s.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3],
                    &b[4], &b[5], &b[6], &b[7]) != 11)
        return false;
    out.Data1 = d1;
    out.Data2 = uint16_t(d2);
    out.Data3 = uint16_t(d3);
    for (int i = 0; i < 8; ++i) out.Data4[i] = uint8_t(b[i]);
    return true;
}

// A bytewise compare works because GUID has no padding: 4 + 2 + 2 + 8 = 16 bytes.
bool same_guid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The system's devices and interfaces; false with the last error set.
bool take_snapshot(std::vector<PnpDevice>& devices, std::vector<PnpInterface>& interfaces) {
    // The whole exchange runs without g.lock, so a slow reply does not hold up calls on existing
    // sets. The lock is taken below, so the caller must not hold it.
    qor::base::UniqueFd conn(qor::win::svc::connect_as(qor::sys::ConnKind::Pnp));
    int fd = conn.get();
    if (!conn) {
        ::SetLastError(ERROR_NOT_READY);
        return false;
    }
    qor::sys::PnpRequest req{0};
    qor::sys::Frame reply;
    uint32_t error = 0;
    bool ok = qor::sys::send_frame(fd, qor::sys::kMsgPnpSnapshot, &req, sizeof req) &&
              qor::sys::recv_frame(fd, reply) && reply.type == qor::sys::kMsgPnpReply &&
              qor::sys::decode_pnp(reply.payload, error, devices, interfaces);
    conn.reset();
    // Two kinds of failure: an exchange that broke down or did not decode gives ERROR_GEN_FAILURE,
    // while an error reported by qorsys itself is passed on as it is.
    if (!ok) {
        ::SetLastError(ERROR_GEN_FAILURE);
        return false;
    }
    if (error) {
        ::SetLastError(error);
        return false;
    }
    std::lock_guard lock(g.lock);
    for (auto& d : devices) {
        DEVINST self = intern(d.instance_id);
        if (!d.parent_id.empty()) {
            // The parent gets a number too, even if it is not among the devices, so CM_Get_Parent
            // can name it. A device with no parent ID gets no entry in g.parent.
            intern(d.parent_id);
            g.parent[self] = d.parent_id;
        }
    }
    return true;
}

// Looks the pointer up in g.sets before anything reads through it, so a stale or foreign handle
// gives null.
DeviceSet* set_of(HDEVINFO h) {  // g.lock held
    auto* s = static_cast<DeviceSet*>(h);
    if (!h || h == INVALID_HANDLE_VALUE || !g.sets.count(s)) return nullptr;
    return s;
}

BOOL fail(DWORD error) {
    ::SetLastError(error);
    return FALSE;
}

// Runs body on the set behind h with the lock held; ERROR_INVALID_HANDLE for anything else.
template <class F>
BOOL on_set(HDEVINFO h, F body) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        std::lock_guard lock(g.lock);
        DeviceSet* set = set_of(h);
        if (!set) return fail(ERROR_INVALID_HANDLE);
        return body(set);
    });
}

// The device a SP_DEVINFO_DATA names within a set; null with the last error set.
const PnpDevice* device_of(DeviceSet* set, PSP_DEVINFO_DATA data) {
    if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
        ::SetLastError(ERROR_INVALID_USER_BUFFER);
        return nullptr;
    }
    // Reserved is the device's position plus 1, written by fill_devinfo. A zeroed structure is
    // thus refused, and in a set of 3 devices the values 1 to 3 are valid.
    if (data->Reserved < 1 || data->Reserved > set->devices.size()) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return &set->devices[data->Reserved - 1];
}

// index is the position in the set's devices, which device_of later gets back from Reserved.
// cbSize is the caller's and stays untouched.
void fill_devinfo(const PnpDevice& d, size_t index, PSP_DEVINFO_DATA out) {  // g.lock held
    parse_guid(d.class_guid, out->ClassGuid);
    out->DevInst = intern(d.instance_id);
    out->Reserved = index + 1;
}

// The buffer-size protocol of the SetupAPI calls: the size needed always; the data only when it
// fits; ERROR_INSUFFICIENT_BUFFER otherwise.
BOOL give(const void* data, DWORD size, PBYTE buffer, DWORD buffer_size, PDWORD required) {
    // Written before the checks, so a first call with no buffer and size 0 fails with
    // ERROR_INSUFFICIENT_BUFFER but still learns the size. Callers pass a size above 0, so a null
    // buffer does not get as far as the copy.
    if (required) *required = size;
    if (!buffer && buffer_size) return fail(ERROR_INVALID_USER_BUFFER);
    if (buffer_size < size) return fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, data, size);
    return TRUE;
}

// Each string ends in a NUL and one more closes the list: "A" and "BC" give 2 + 3 + 1 = 6 bytes.
// An empty list gives a single NUL, not an empty string.
std::string multi_sz(const std::vector<std::string>& list) {
    std::string out;
    for (auto& s : list) out += s + '\0';
    return out + '\0';
}

}  // namespace

// Takes a fresh snapshot and keeps the devices that pass the filters. A result with no devices is
// still a valid handle, which the caller must give to SetupDiDestroyDeviceInfoList.
QORWIN_API HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* class_guid, PCSTR enumerator, HWND, DWORD flags) {
    return guarded<HDEVINFO>(INVALID_HANDLE_VALUE, [&]() -> HDEVINFO {
        const bool all = flags & DIGCF_ALLCLASSES;
        const bool interfaces = flags & DIGCF_DEVICEINTERFACE;
        // Without DIGCF_ALLCLASSES the class is compared below, so it must be given.
        if (!class_guid && !all) {
            ::SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        auto set = std::make_unique<DeviceSet>();
        std::vector<PnpDevice> devices;
        std::vector<PnpInterface> ifaces;
        if (!take_snapshot(devices, ifaces)) return INVALID_HANDLE_VALUE;
        const std::string en = enumerator ? enumerator : "";
        for (auto& d : devices) {
            // The enumerator argument may name an enumerator or one full instance ID; null or
            // empty lets all devices through.
            if (!en.empty() && !iequals(en, d.enumerator) && !iequals(en, d.instance_id)) continue;
            // With DIGCF_DEVICEINTERFACE, class_guid is an interface class and is compared with
            // the device's interfaces; otherwise it is the device's setup class. DIGCF_PRESENT has
            // an effect only in the first case.
            if (interfaces) {
                // Devices that expose an interface of the class (enabled ones with DIGCF_PRESENT).
                bool exposes = false;
                for (auto& i : ifaces) {
                    GUID g2;
                    if (!iequals(i.instance_id, d.instance_id) || ((flags & DIGCF_PRESENT) && !i.enabled)) continue;
                    if (!all && !(parse_guid(i.class_guid, g2) && same_guid(g2, *class_guid))) continue;
                    exposes = true;
                    // The outer loop runs over devices, so the set's interfaces are grouped by
                    // device. A device with two matching interfaces adds both but is itself added
                    // once.
                    set->interfaces.push_back(i);
                }
                if (!exposes) continue;
            } else if (!all) {
                GUID g2;
                if (!parse_guid(d.class_guid, g2) || !same_guid(g2, *class_guid)) continue;
            }
            set->devices.push_back(d);
        }
        // Locked only now, since take_snapshot takes the same lock. Once in g.sets, the set
        // belongs to the handle.
        std::lock_guard lock(g.lock);
        DeviceSet* raw = set.release();
        g.sets.insert(raw);
        return raw;
    });
}

QORWIN_API BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO h) {
    return on_set(h, [&](DeviceSet* set) -> BOOL {
        // Taken out of g.sets under the lock before it is freed, so a second destroy finds nothing
        // and fails with ERROR_INVALID_HANDLE.
        g.sets.erase(set);
        delete set;
        return TRUE;
    });
}

QORWIN_API BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO h, DWORD index, PSP_DEVINFO_DATA data) {
    return on_set(h, [&](DeviceSet* set) -> BOOL {
        if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
        // Callers count index up from 0 until this error ends the enumeration.
        if (index >= set->devices.size()) return fail(ERROR_NO_MORE_ITEMS);
        fill_devinfo(set->devices[index], index, data);
        return TRUE;
    });
}

// Picks a text or a number for the property, then hands it to give. type and required are written
// only if the device has the property.
QORWIN_API BOOL WINAPI SetupDiGetDeviceRegistryPropertyA(HDEVINFO h, PSP_DEVINFO_DATA data, DWORD property, PDWORD type,
                                                         PBYTE buffer, DWORD size, PDWORD required) {
    return on_set(h, [&](DeviceSet* set) -> BOOL {
        const PnpDevice* d = device_of(set, data);
        if (!d) return FALSE;
        std::string text;
        DWORD kind = REG_SZ;
        DWORD number = 0;
        switch (property) {
        case SPDRP_DEVICEDESC: text = d->description; break;
        case SPDRP_HARDWAREID:
            // An empty list must stay an empty text: multi_sz would turn it into one NUL, which
            // would pass the test for a missing property below.
            text = d->hardware_ids.empty() ? "" : multi_sz(d->hardware_ids);
            kind = REG_MULTI_SZ;
            break;
        case SPDRP_COMPATIBLEIDS:
            text = d->compatible_ids.empty() ? "" : multi_sz(d->compatible_ids);
            kind = REG_MULTI_SZ;
            break;
        case SPDRP_SERVICE: text = d->service; break;
        case SPDRP_CLASS: text = d->class_name; break;
        case SPDRP_CLASSGUID: text = d->class_guid; break;
        case SPDRP_MFG: text = d->manufacturer; break;
        case SPDRP_LOCATION_INFORMATION: text = d->location; break;
        case SPDRP_PHYSICAL_DEVICE_OBJECT_NAME: text = d->pdo_name; break;
        case SPDRP_ENUMERATOR_NAME: text = d->enumerator; break;
        case SPDRP_BUSNUMBER:
            kind = REG_DWORD;
            number = d->bus_number;
            break;
        case SPDRP_ADDRESS:
            kind = REG_DWORD;
            number = d->address;
            break;
        case SPDRP_UI_NUMBER:
            kind = REG_DWORD;
            number = d->ui_number;
            break;
        case SPDRP_LEGACYBUSTYPE:
            kind = REG_DWORD;
            number = 5;
            break;  // PCIBus
        // An unknown property leaves the text empty and so ends in ERROR_INVALID_DATA, like one
        // the device lacks.
        default: break;
        }
        const bool is_number = kind == REG_DWORD;
        if (!is_number && text.empty()) {
            ::SetLastError(ERROR_INVALID_DATA);  // the device has no such property
            return FALSE;
        }
        // The root complex is no PCI function: it has no bus-relative address.
        if (is_number && d->enumerator != "PCI" && property != SPDRP_BUSNUMBER) return fail(ERROR_INVALID_DATA);
        if (type) *type = kind;
        if (is_number) return give(&number, sizeof number, buffer, size, required);
        // The closing NUL counts in the size, so "NIC" needs 4 bytes. A multi-string already
        // carries its own.
        if (kind == REG_SZ) text += '\0';
        return give(text.data(), DWORD(text.size()), buffer, size, required);
    });
}

QORWIN_API BOOL WINAPI SetupDiGetDeviceInstanceIdA(HDEVINFO h, PSP_DEVINFO_DATA data, PSTR buffer, DWORD size,
                                                   PDWORD required) {
    return on_set(h, [&](DeviceSet* set) -> BOOL {
        const PnpDevice* d = device_of(set, data);
        if (!d) return FALSE;
        // The size includes the closing NUL, unlike that of CM_Get_Device_ID_Size.
        return give(d->instance_id.c_str(), DWORD(d->instance_id.size() + 1), reinterpret_cast<PBYTE>(buffer), size,
                    required);
    });
}

QORWIN_API BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO h, PSP_DEVINFO_DATA device, const GUID* interface_class,
                                                   DWORD index, PSP_DEVICE_INTERFACE_DATA data) {
    return on_set(h, [&](DeviceSet* set) -> BOOL {
        if (!interface_class) return fail(ERROR_INVALID_PARAMETER);
        if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
        const PnpDevice* only = nullptr;
        // A device narrows the search to its own interfaces; an invalid one fails with the error
        // set by device_of.
        if (device && !(only = device_of(set, device))) return FALSE;
        DWORD seen = 0;
        for (size_t k = 0; k < set->interfaces.size(); ++k) {
            const PnpInterface& i = set->interfaces[k];
            GUID g2;
            if (!parse_guid(i.class_guid, g2) || !same_guid(g2, *interface_class)) continue;
            if (only && !iequals(only->instance_id, i.instance_id)) continue;
            // index counts matches only, while Reserved below stores the position in the whole
            // list. With matches at positions 0 and 3, index 1 skips the first and gives Reserved
            // = 4.
            if (seen++ != index) continue;
            data->InterfaceClassGuid = g2;
            data->Flags = i.enabled ? SPINT_ACTIVE : 0;
            data->Reserved = k + 1;
            return TRUE;
        }
        ::SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    });
}

// Normally called twice: first with no buffer to learn the size, then with one that fits. The
// interface is found again through the Reserved value from SetupDiEnumDeviceInterfaces.
QORWIN_API BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO h, PSP_DEVICE_INTERFACE_DATA data,
                                                        PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD size,
                                                        PDWORD required, PSP_DEVINFO_DATA device) {
    return on_set(h, [&](DeviceSet* set) -> BOOL {
        if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) || data->Reserved < 1 ||
            data->Reserved > set->interfaces.size()) {
            ::SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        const PnpInterface& i = set->interfaces[data->Reserved - 1];
        // Counted from the path's offset, not from the structure's size, which already includes
        // room for the start of the path. With an offset of 4, a path of 10 characters needs 4 +
        // 10 + 1 = 15 bytes.
        const DWORD need = DWORD(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + i.path.size() + 1);
        if (required) *required = need;
        if (detail && detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A))
            return fail(ERROR_INVALID_USER_BUFFER);
        if (!detail && size) return fail(ERROR_INVALID_USER_BUFFER);
        // A null detail always ends here at the latest: its size must be 0, and need is at least
        // 1. The copy below therefore has a buffer.
        if (size < need) return fail(ERROR_INSUFFICIENT_BUFFER);
        // Reached only once the buffer fits, so the call that asks for the size leaves device
        // untouched.
        if (device) {
            if (device->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
            for (size_t k = 0; k < set->devices.size(); ++k)
                if (iequals(set->devices[k].instance_id, i.instance_id)) fill_devinfo(set->devices[k], k, device);
        }
        std::memcpy(detail->DevicePath, i.path.c_str(), i.path.size() + 1);
        return TRUE;
    });
}

QORWIN_API CONFIGRET WINAPI CM_Get_Parent(PDEVINST parent, DEVINST device, ULONG flags) {
    return guarded<CONFIGRET>(CR_FAILURE, [&]() -> CONFIGRET {
        if (!parent) return CR_INVALID_POINTER;
        *parent = 0;
        if (flags) return CR_INVALID_FLAG;
        std::lock_guard lock(g.lock);
        // Numbers are positions in g.ids plus 1, so everything from 1 to the current count is
        // known.
        if (device < 1 || device > g.ids.size()) return CR_INVALID_DEVNODE;
        auto it = g.parent.find(device);
        // The number is known but no parent was recorded, as for the root of the tree.
        if (it == g.parent.end()) return CR_NO_SUCH_DEVNODE;
        *parent = intern(it->second);
        return CR_SUCCESS;
    });
}

QORWIN_API CONFIGRET WINAPI CM_Get_Device_IDA(DEVINST device, PSTR buffer, ULONG length, ULONG flags) {
    return guarded<CONFIGRET>(CR_FAILURE, [&]() -> CONFIGRET {
        if (!buffer) return CR_INVALID_POINTER;
        if (flags) return CR_INVALID_FLAG;
        std::lock_guard lock(g.lock);
        if (device < 1 || device > g.ids.size()) return CR_INVALID_DEVNODE;
        const std::string& id = g.ids[device - 1];
        // The NUL needs room too: an ID of 8 characters takes a buffer of 9. Nothing is written if
        // it does not fit.
        if (length < id.size() + 1) return CR_BUFFER_SMALL;
        std::memcpy(buffer, id.c_str(), id.size() + 1);
        return CR_SUCCESS;
    });
}

// Gives the length without the closing NUL, so the buffer for CM_Get_Device_IDA must be one
// longer. Numbers stay valid after their set is destroyed, as g.ids only grows.
QORWIN_API CONFIGRET WINAPI CM_Get_Device_ID_Size(PULONG length, DEVINST device, ULONG flags) {
    return guarded<CONFIGRET>(CR_FAILURE, [&]() -> CONFIGRET {
        if (!length) return CR_INVALID_POINTER;
        *length = 0;
        if (flags) return CR_INVALID_FLAG;
        std::lock_guard lock(g.lock);
        if (device < 1 || device > g.ids.size()) return CR_INVALID_DEVNODE;
        *length = ULONG(g.ids[device - 1].size());
        return CR_SUCCESS;
    });
}
