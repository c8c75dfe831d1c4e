// Transport: each operation is one buffered device control whose input and output share a block.
#define SMDU_UNIT "klnsmufun"
#include "klnsmufun.h"

#include <stdlib.h>
#include <string.h>

#include "qorpxi/pxisa_sysmodule.h"

namespace {

// The range test comes first, so a bad index never reaches the table. Null and
// INVALID_HANDLE_VALUE both mean no opened device.
bool has_device(int index) {
    return index >= 0 && index < qor::smdu::kMaxModules && card_Info[index].hDev &&
           card_Info[index].hDev != INVALID_HANDLE_VALUE;
}

// One block serves as both buffers, so a reply overwrites the request. The byte-count variable
// must be supplied because no OVERLAPPED is passed; its value is dropped and callers learn just
// success or failure.
BOOL device_control(HANDLE device, DWORD code, void* block, DWORD size) {
    DWORD returned = 0;
    return DeviceIoControl(device, code, block, size, block, size, &returned, nullptr);
}

// The SMBIOS product name, or false when the host driver does not give it.
bool read_product_name(SMBHOST_PLATFORM_STRINGS& strings) {
    memset(&strings, 0, sizeof(strings));
    return device_control(card_Info[0].hDev, IOCTL_SMBHOST_GET_PLATFORM_STRINGS, &strings, sizeof(strings));
}

}  // namespace

// An unlisted Win32 code still yields SM_ERROR_INTERNAL; the flag from error_status lets that
// fallback be logged.
int32_t ErrorMapping(DWORD error) {
    bool mapped = false;
    const int32_t status = qor::smdu::error_status(error, &mapped);
    if (!mapped)
        SMLOG(2, "   ErrorMapping(%u) could not map to SM error code, returning INTERNAL[%d] error instead.",
              unsigned(error), SM_ERROR_INTERNAL);
    return status;
}

bool QueryIoBase(HANDLE device, uint32_t* reply) {
    uint32_t value = 0;
    if (!device_control(device, IOCTL_SMBHOST_GET_IO_BASE, &value, sizeof(value))) return false;
    *reply = value;
    return true;
}

// Passes three gates before listing hosts: the model text, an open device in entry 0, and the
// product name. A readable name of some other product is a success with zero modules, not an
// error.
int32_t GetSystemModuleCount(const char* model, int32_t* count) {
    g_nModelNumber = qor::smdu::model_number(model);
    if (g_nModelNumber == qor::smdu::kModelNone) return SM_ERROR_INVALID_PARAMETER;
    if (!has_device(0)) return SM_ERROR_INVALID_PARAMETER;

    SMBHOST_PLATFORM_STRINGS strings;
    // A failed name query is logged and passed over, so the host list alone then decides the
    // count.
    if (!read_product_name(strings)) {
        SMLOG(2, "get model name failed.");
    } else {
        // Termination must precede the %s log line. Logging comes before the product test because
        // that test upper-cases the buffer in place.
        strings.productName[sizeof(strings.productName) - 1] = '\0';
        SMLOG(7, "modelname: %s", strings.productName);
        if (!qor::smdu::product_is_controller(strings.productName, sizeof(strings.productName))) {
            *count = 0;
            return SM_SUCCESS;
        }
    }

    SMBHOST_CONTROLLER_TABLE hosts;
    memset(&hosts, 0, sizeof(hosts));
    hosts.selectorOrCount = 1;  // list mode, the hosts that follow Intel device 0x2448
    // selectorOrCount changes meaning across this call: it goes in as the selector and comes back
    // as the number of hosts.
    if (!device_control(card_Info[0].hDev, IOCTL_SMBHOST_GET_CONTROLLERS, &hosts, sizeof(hosts)))
        return SM_ERROR_INVALID_PARAMETER;
    *count = int32_t(hosts.selectorOrCount);
    g_nModuleCount = int32_t(hosts.selectorOrCount);
    for (uint32_t i = 0; i < hosts.selectorOrCount && i < SMBHOST_TABLE_ENTRIES; ++i) {
        card_Info[i].bus = hosts.entries[i].bus;
        card_Info[i].device = hosts.entries[i].device;
        card_Info[i].function = hosts.entries[i].function;
    }
    return SM_SUCCESS;
}

// Clears *count first, so every early return, success or failure, leaves it at zero. Only entry 0
// receives a location.
int32_t QueryHostLocation(int32_t* count) {
    *count = 0;
    if (!has_device(0)) return SM_ERROR_INVALID_PARAMETER;

    SMBHOST_PLATFORM_STRINGS strings;
    if (read_product_name(strings)) {
        char* product = strings.productName;
        product[sizeof(strings.productName) - 1] = '\0';
        qor::smdu::to_upper(product, sizeof(strings.productName));
        // Here the name must begin with the model text, whereas GetSystemModuleCount also accepts
        // it further into the name. A mismatch is success with a zero count.
        if (!qor::smdu::prefix_nocase(product, qor::smdu::kModelText, qor::smdu::kModelLength)) return SM_SUCCESS;
        g_nModelNumber = 0;
        const char* first = strchr(product, qor::smdu::kModelText[0]);
        SMLOG(2, "modelname: %s %s", product, first ? first : "");
        if (!first || !qor::smdu::prefix_nocase(first, qor::smdu::kModelText, qor::smdu::kModelLength))
            return SM_SUCCESS;
    }

    SMBHOST_CONTROLLER_TABLE hosts;
    memset(&hosts, 0, sizeof(hosts));
    hosts.selectorOrCount = SMBHOST_SELECT_LOCATION | 1;
    if (!device_control(card_Info[0].hDev, IOCTL_SMBHOST_GET_CONTROLLERS, &hosts, sizeof(hosts)))
        return SM_ERROR_INVALID_PARAMETER;
    *count = int32_t(hosts.selectorOrCount);
    card_Info[0].bus = hosts.entries[0].bus;
    card_Info[0].device = hosts.entries[0].device;
    card_Info[0].function = hosts.entries[0].function;
    return SM_SUCCESS;
}

// The caller's buffer is itself the control block, so it must hold SMBHOST_EEPROM_SIZE bytes, and
// its old contents go in as input.
int32_t _ReadPxiEpromViaSMBus(int index, uint8_t* eeprom) {
    if (!has_device(index)) {
        SMLOG(5,
              "    ERROR: KeLrin_ReadPxiEpromViaSMBus() card_Info[%d].hDev  doesn't exist, returning INVALID "
              "PARAMETER.",
              index);
        return SM_ERROR_INVALID_PARAMETER;
    }
    if (!device_control(card_Info[index].hDev, IOCTL_SMBHOST_READ_EEPROM, eeprom, SMBHOST_EEPROM_SIZE)) {
        // Saved before logging, because calls made while logging could replace the thread's last
        // error.
        const DWORD error = GetLastError();
        SMLOG(3, "   DeviceIoControl() call failed with GetLastError[%u].", unsigned(error));
        return ErrorMapping(error);
    }
    return SM_SUCCESS;
}

// A failed query gives the same status as a missing device, without ErrorMapping. By then the
// caller's table has already been zeroed.
int32_t _ReadLinkTable(int index, SMBHOST_LINK_TABLE* table) {
    if (!has_device(index)) return SM_ERROR_INVALID_PARAMETER;
    memset(table, 0, sizeof(*table));
    if (!device_control(card_Info[index].hDev, IOCTL_SMBHOST_GET_LINKS, table, sizeof(*table)))
        return SM_ERROR_INVALID_PARAMETER;
    return SM_SUCCESS;
}

// Packs the request, runs the transfer, then unpacks the same block. The output parameters are
// written after the transfer succeeds, so an error leaves them untouched.
int32_t Klr_SMBusOperation(int index, int32_t protocol, int32_t address, int32_t command, int32_t pec,
                           int32_t wrBufCount, const uint8_t* wrBuf, int32_t* rdBufCount, uint8_t* rdBuf) {
    if (!has_device(index)) return SM_ERROR_INVALID_PARAMETER;
    SMBHOST_REQUEST block;
    const int32_t status =
        qor::smdu::build_request(protocol, address, command, pec, wrBufCount, wrBuf, rdBuf != nullptr, block);
    if (status != SM_SUCCESS) return status;
    if (!device_control(card_Info[index].hDev, IOCTL_SMBHOST_TRANSFER, &block, sizeof(block))) {
        const DWORD error = GetLastError();
        SMLOG(3, "   DeviceIoControl() call failed with GetLastError[%u].", unsigned(error));
        return ErrorMapping(error);
    }
    qor::smdu::copy_reply(protocol, block, rdBufCount, rdBuf);
    return SM_SUCCESS;
}

// Reads the version resource of the driver file on disk instead of asking the driver, so no opened
// device is needed. Failures return -1 and leave the three outputs unset.
int32_t Klr_GetVersionOfKernelDriver(int* major, int* minor, int* build) {
    // A 64-bit process runs on a 64-bit system, whose driver is smbhost64.sys; a 32-bit process
    // asks whether it runs under WOW64 (a system without IsWow64Process has no WOW64).
    bool wow64 = sizeof(void*) == 8;
    if (!wow64) {
        typedef BOOL(WINAPI * IsWow64ProcessFn)(HANDLE, PBOOL);
        HMODULE kernel32 = GetModuleHandleA("kernel32");
        auto fn = kernel32 ? reinterpret_cast<IsWow64ProcessFn>(
                                 reinterpret_cast<void*>(GetProcAddress(kernel32, "IsWow64Process")))
                           : nullptr;
        BOOL is = FALSE;
        wow64 = fn && fn(GetCurrentProcess(), &is) && is;
    }
    char path[MAX_PATH];
    const UINT n = GetWindowsDirectoryA(path, sizeof(path));
    if (n == 0 || n >= sizeof(path)) return -1;
    const char* file = wow64 ? "\\system32\\drivers\\smbhost64.sys" : "\\system32\\drivers\\smbhost.sys";
    // Equality is refused too, leaving room for the terminator: a 260-byte buffer takes at most
    // 259 characters of joined path.
    if (strlen(path) + strlen(file) >= sizeof(path)) return -1;
    strcat(path, file);

    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeA(path, &handle);
    if (size == 0) return -1;
    void* data = malloc(size);
    if (!data) return -1;
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixedSize = 0;
    int32_t status = -1;
    // fixed points into data, so its fields must be read before the free. Each version DWORD packs
    // two 16-bit parts: a dwFileVersionMS of 0x00020005 gives major 2 and minor 5.
    if (GetFileVersionInfoA(path, 0, size, data) &&
        VerQueryValueA(data, "\\", reinterpret_cast<LPVOID*>(&fixed), &fixedSize) && fixed &&
        fixedSize >= sizeof(VS_FIXEDFILEINFO)) {
        *major = int(HIWORD(fixed->dwFileVersionMS));
        *minor = int(LOWORD(fixed->dwFileVersionMS));
        *build = int(HIWORD(fixed->dwFileVersionLS));
        status = SM_SUCCESS;
    }
    free(data);
    return status;
}
