#include "registers_channel.h"

#include <stdio.h>

#include <new>

#include "qorpxi/qorpxi_ioctl.h"

namespace qor::visa_plugin {
namespace {

// The instrument driver's registers channel class.
const GUID kRegistersClass = QORPXI_CLASS_REGISTERS;

// The set spans every present interface class; callers narrow it by passing kRegistersClass when
// enumerating. Whoever receives the set must destroy it.
HDEVINFO present_interfaces() {
    return SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES | DIGCF_DEVICEINTERFACE);
}

// Fetches the detail of the registers interface at index into buffer (zero-filled, of the size
// the system asks for).
bool interface_detail(HDEVINFO set, DWORD index, std::vector<char>& buffer) {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &kRegistersClass, index, &data)) return false;
    DWORD size = 0;
    // The sizing call has no buffer, so the expected outcome is failure with
    // ERROR_INSUFFICIENT_BUFFER and the needed size; anything else is treated as an error.
    if (SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &size, nullptr) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER || size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A))
        return false;
    try {
        buffer.assign(size, '\0');
    } catch (const std::bad_alloc&) {
        return false;
    }
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
    // cbSize holds the size of the fixed structure, not of the whole buffer with its path;
    // SetupAPI rejects the call otherwise.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    return SetupDiGetDeviceInterfaceDetailA(set, &data, detail, size, nullptr, nullptr);
}

// Opens the interface just long enough for one query; an answer of any size but the full structure
// counts as failure.
bool bus_info(const char* path, QORPXI_BUS_INFO& info) {
    HANDLE channel = CreateFileA(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (channel == INVALID_HANDLE_VALUE) return false;
    DWORD returned = 0;
    const BOOL ok =
        DeviceIoControl(channel, IOCTL_QORPXI_GET_BUS_INFO, nullptr, 0, &info, sizeof info, &returned, nullptr);
    CloseHandle(channel);
    return ok && returned == sizeof info;
}

}  // namespace

std::vector<DeviceRecord> discover_instruments() {
    std::vector<DeviceRecord> found;
    HDEVINFO set = present_interfaces();
    if (set == INVALID_HANDLE_VALUE) return found;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    DWORD count = 0;
    while (SetupDiEnumDeviceInterfaces(set, nullptr, &kRegistersClass, count, &data)) ++count;
    std::vector<char> detail;
    // The first interface that fails ends the list: if 1 of 0, 1 and 2 fails, only 0 is reported.
    // A record's place in the list therefore equals its interface_index.
    for (DWORD index = 0; index < count; ++index) {
        QORPXI_BUS_INFO info{};
        if (!interface_detail(set, index, detail) ||
            !bus_info(reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(detail.data())->DevicePath, info))
            break;
        DeviceRecord record;
        record.part[1] = uint16_t(info.bus);
        record.interface_index = uint16_t(index);
        record.slot = uint16_t(info.slot);
        found.push_back(record);
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

// Both members are tested, so a channel whose open stopped halfway releases just what it obtained.
RegistersChannel::~RegistersChannel() {
    if (set_ != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set_);
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

// Reports no failure itself. window_ is filled in only after every step has succeeded, and
// check_map and check_block refuse a window that is not present.
void RegistersChannel::open(const DeviceRecord& record) {
    set_ = present_interfaces();
    // The interface lookup is a precondition only: the path opened below is built from the bus
    // number, not taken from detail_.
    if (set_ == INVALID_HANDLE_VALUE || !interface_detail(set_, record.interface_index, detail_)) return;
    char path[64];
    snprintf(path, sizeof path, QORPXI_USER_PATH_REGISTERS, int(record.part[1]));
    path_ = path;
    handle_ = CreateFileA(path_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) return;
    QORPXI_REGISTER_INFO info{};
    DWORD returned = 0;
    if (!DeviceIoControl(handle_, IOCTL_QORPXI_GET_REGISTER_INFO, nullptr, 0, &info, sizeof info, &returned, nullptr) ||
        returned != sizeof info)
        return;
    window_ = {info.present == 1, info.length, info.physical};
}

// The driver picks the address and returns it as a 64-bit number; the caller's pointer is left
// alone on failure.
bool RegistersChannel::map(void*& address) {
    QORPXI_MAPPING64 mapping{};
    DWORD returned = 0;
    if (!DeviceIoControl(handle_, IOCTL_QORPXI_MAP_BAR, nullptr, 0, &mapping, sizeof mapping, &returned, nullptr) ||
        returned != sizeof mapping)
        return false;
    address = reinterpret_cast<void*>(uintptr_t(mapping.address));
    return true;
}

// The address itself is the request's input, and the driver's verdict is the result.
bool RegistersChannel::unmap(void* address) {
    uint64_t value = uint64_t(reinterpret_cast<uintptr_t>(address));
    DWORD returned = 0;
    return DeviceIoControl(handle_, IOCTL_QORPXI_UNMAP_BAR, &value, sizeof value, nullptr, 0, &returned, nullptr);
}

// Offsets above 32 bits would be cut here; check_block has already kept them within the window's
// 32-bit length.
bool RegistersChannel::seek(uint64_t offset) {
    // The low 32 bits as an unsigned distance: the high word keeps offsets of 2 GiB and more positive.
    LONG high = 0;
    // INVALID_SET_FILE_POINTER can also be a valid low word when a high word is passed, so the
    // last error decides, and a stale one must be cleared first.
    SetLastError(NO_ERROR);
    const DWORD at = SetFilePointer(handle_, LONG(uint32_t(offset)), &high, FILE_BEGIN);
    return !(at == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR);
}

// Moves one 32-bit element at the current position; fewer than four bytes is a failure, as in
// write.
bool RegistersChannel::read(uint32_t& value) {
    DWORD moved = 0;
    return ReadFile(handle_, &value, sizeof value, &moved, nullptr) && moved == sizeof value;
}

bool RegistersChannel::write(uint32_t value) {
    DWORD moved = 0;
    return WriteFile(handle_, &value, sizeof value, &moved, nullptr) && moved == sizeof value;
}

}  // namespace qor::visa_plugin
