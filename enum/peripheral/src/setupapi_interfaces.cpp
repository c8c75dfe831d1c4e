/*
 * Finds the instruments' message interfaces through SetupAPI and reads each one's bus information
 * from its driver. The constructor takes one device information set that exists() and bus_info()
 * both index, so an index means the same interface to both. bus_info() goes from index to device
 * path to a briefly opened channel and one control request.
 */
#include "setupapi_interfaces.h"

#include <cstring>
#include <new>
#include <vector>

#include "qorpxi/qorpxi_ioctl.h"

namespace qor::peripheral_enum {
namespace {

// The instrument driver's message channel class.
const GUID kMessageClass = QORPXI_CLASS_MESSAGE;

}  // namespace

// The set holds present interfaces of every class; kMessageClass narrows it at each enumeration,
// so indexes count message interfaces only.
SetupApiMessageInterfaces::SetupApiMessageInterfaces()
    : set_(SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES | DIGCF_DEVICEINTERFACE)) {}

SetupApiMessageInterfaces::~SetupApiMessageInterfaces() {
    if (set_ != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set_);
}

bool SetupApiMessageInterfaces::exists(uint32_t index) {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    return set_ != INVALID_HANDLE_VALUE && SetupDiEnumDeviceInterfaces(set_, nullptr, &kMessageClass, index, &data);
}

MessageInterfaces::Reply SetupApiMessageInterfaces::bus_info(uint32_t index, ModuleEntry& reply) {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (set_ == INVALID_HANDLE_VALUE || !SetupDiEnumDeviceInterfaces(set_, nullptr, &kMessageClass, index, &data))
        return Reply::stop;
    DWORD size = 0;
    // This sizing call has no buffer, so the expected outcome is failure with
    // ERROR_INSUFFICIENT_BUFFER and the needed size; anything else ends the scan.
    if (SetupDiGetDeviceInterfaceDetailA(set_, &data, nullptr, 0, &size, nullptr) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER || size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A))
        return Reply::stop;
    std::vector<char> buffer;
    try {
        buffer.assign(size, '\0');
    } catch (const std::bad_alloc&) {
        return Reply::stop;
    }
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
    // SetupAPI wants the fixed structure's size here, not that of the whole buffer with the path.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (!SetupDiGetDeviceInterfaceDetailA(set_, &data, detail, size, nullptr, nullptr)) return Reply::stop;
    HANDLE channel =
        CreateFileA(detail->DevicePath, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (channel == INVALID_HANDLE_VALUE) return Reply::failed;
    QORPXI_BUS_INFO info{};
    DWORD returned = 0;
    const BOOL ok =
        DeviceIoControl(channel, IOCTL_QORPXI_GET_BUS_INFO, nullptr, 0, &info, sizeof info, &returned, nullptr);
    // Closed before the result is tested, so a failed request leaks no handle.
    CloseHandle(channel);
    // A reply shorter than the layout is no reply.
    if (!ok || returned != sizeof info) return Reply::failed;
    // The only write to reply: every earlier return leaves the caller's entry as it was.
    reply = {info.bus, info.slot, info.one_a, info.one_b};
    return Reply::ok;
}

}  // namespace qor::peripheral_enum
