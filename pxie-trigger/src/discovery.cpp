// Chassis discovery: the description files and the system module driver of a chassis' controller.
#include "discovery.h"

#include <shlobj.h>
#include <stdio.h>

#include "sessions_detail.h"

namespace qor::pxie {

namespace {

// Reads a chassis' description from two ini files in the Windows folder, looks up its controller's
// library in the registry, and passes bridge register reads and writes to that library. The
// description calls fill the record first, since bind takes the controller vendor and model from
// it. bind keeps the library's entry points in the object, which therefore serves one chassis at a
// time. Register reads fail and writes do nothing until a bind has found the SMBus entry, and
// again after forget.
constexpr int32_t kBridgeAddress = trig::kBridgeAddress;
// The most modules a system module driver of this system keeps (the controller driver's module
// table); a larger count from a driver is not believed, since the GetName calls it bounds run
// while every other process waits for the table.
constexpr int32_t kMaxSystemModules = 32;

// False when Windows gives no folder or the path would be cut: snprintf returns the length it
// wanted, so n equal to size already means the last character was lost.
bool WindowsFile(const char* name, char* path, size_t size) {
    char folder[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathA(nullptr, CSIDL_WINDOWS, nullptr, 0, folder))) return false;
    int n = snprintf(path, size, "%s\\%s", folder, name);
    return n > 0 && static_cast<size_t>(n) < size;
}

// A missing file, section or key leaves the value empty, because the default passed is "". Taking
// the array by reference makes sizeof the whole field and not a pointer.
void ReadKey(const char* file, const char* section, const char* key, char (&value)[TRIGMGR_TEXT]) {
    memset(value, 0, sizeof value);
    GetPrivateProfileStringA(section, key, "", value, sizeof value, file);
    value[TRIGMGR_TEXT - 1] = '\0';
}

}  // namespace

void SystemChassisHardware::read_chassis_description(int32_t chassis, TrigChassisInfo& record) {
    char section[32];
    snprintf(section, sizeof section, "Chassis%d", chassis);
    char pxisys[MAX_PATH * 2], pxiesys[MAX_PATH * 2];
    // Both paths are built before any key is read, so a failure here leaves the record untouched.
    if (!WindowsFile("pxisys.ini", pxisys, sizeof pxisys) || !WindowsFile("pxiesys.ini", pxiesys, sizeof pxiesys))
        return;
    ReadKey(pxisys, section, "Vendor", record.szVendor);
    ReadKey(pxisys, section, "Model", record.szModel);
    ReadKey(pxiesys, section, "SerialNumber", record.szSerialNumber);
}

void SystemChassisHardware::read_controller_description(int32_t chassis, TrigChassisInfo& record) {
    char section[48];
    snprintf(section, sizeof section, "Chassis%dSlot1", chassis);
    char pxiesys[MAX_PATH * 2];
    if (!WindowsFile("pxiesys.ini", pxiesys, sizeof pxiesys)) return;
    ReadKey(pxiesys, section, "Vendor", record.szContVendor);
    ReadKey(pxiesys, section, "Model", record.szContModel);
    ReadKey(pxiesys, section, "InstanceName", record.szInstName);
    ReadKey(pxiesys, section, "AddressInfo", record.szAddress);
}

bool SystemModuleLibrary(bool wow6432node, const char* vendor, const char* model, char* path, DWORD size) {
    char key_path[512];
    int n = snprintf(key_path, sizeof key_path, "%s\\%s\\%s",
                     wow6432node ? "SOFTWARE\\Wow6432Node\\PXISA\\Services\\System Modules"
                                 : "SOFTWARE\\PXISA\\Services\\System Modules",
                     vendor, model);
    // A cut key path could name some other key, so it is refused. The size test keeps path[size -
    // 1] below in range.
    if (n < 0 || static_cast<size_t>(n) >= sizeof key_path || size == 0) return false;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key_path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    DWORD type = 0;
    DWORD bytes = size;
    // bytes goes in as the room in path and comes back as the length of the value, with its
    // terminator if one was stored.
    LSTATUS status = RegQueryValueExA(key, "Library", nullptr, &type, reinterpret_cast<BYTE*>(path), &bytes);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
    // A value that fills the buffer without its terminator is refused rather than cut.
    if (bytes == 0 || bytes > size || (bytes == size && path[size - 1] != '\0')) return false;
    // Registry strings may lack a terminator. With size 260, an unterminated value of 20 bytes
    // gets its zero at path[20]; one of 260 bytes already ends in zero.
    path[bytes < size ? bytes : size - 1] = '\0';
    return path[0] != '\0';
}

void SystemChassisHardware::bind(const TrigChassisInfo& record) {
    // The library gets these copies, so nothing it does to the buffers reaches the record.
    char vendor[TRIGMGR_TEXT], model[TRIGMGR_TEXT];
    CopyText(vendor, record.szContVendor);
    CopyText(model, record.szContModel);
    // The old pointers go first: if a later step fails, no entry point of the previous chassis
    // stays in use for this one.
    module_ = nullptr;
    get_count_ = nullptr;
    get_name_ = nullptr;
    smbus_ = nullptr;
    char library[MAX_PATH + 1] = {};
    if (!SystemModuleLibrary(wow6432node_, vendor, model, library, MAX_PATH)) return;
    module_ = LoadLibraryA(library);
    if (!module_) return;
    get_count_ = reinterpret_cast<PFN_PXISA_SystemModule_GetCount>(
        reinterpret_cast<void*>(GetProcAddress(module_, "PXISA_SystemModule_GetCount")));
    get_name_ = reinterpret_cast<PFN_PXISA_SystemModule_GetName>(
        reinterpret_cast<void*>(GetProcAddress(module_, "PXISA_SystemModule_GetName")));
    smbus_ = reinterpret_cast<PFN_PXISA_SystemModule_SMBusOperation>(
        reinterpret_cast<void*>(GetProcAddress(module_, "PXISA_SystemModule_SMBusOperation")));
    // smbus_ is set by now, so a library without GetCount or GetName still serves the registers.
    if (!get_count_) return;
    int32_t count = 0;
    get_count_(vendor, model, &count);
    if (!get_name_) return;
    if (count > kMaxSystemModules) count = kMaxSystemModules;
    // Modules are numbered from 1, and a count of zero or less makes no call.
    for (int32_t i = 1; i <= count; ++i) {
        char name[MAX_PATH] = {}, address[MAX_PATH] = {};
        get_name_(vendor, model, i, name, address);
    }
}

void SystemChassisHardware::forget() {
    module_ = nullptr;
    get_count_ = nullptr;
    get_name_ = nullptr;
    smbus_ = nullptr;
}

BusAccess SystemChassisHardware::read_register(const TrigChassisInfo& record, uint8_t reg, uint8_t bytes[2]) {
    if (!smbus_) return BusAccess::no_driver;
    char model[TRIGMGR_TEXT], address[TRIGMGR_TEXT];
    CopyText(model, record.szContModel);
    CopyText(address, record.szAddress);
    int32_t count = 2;
    uint8_t read[2] = {};
    if (smbus_(model, address, SMBUS_READ_WORD, kBridgeAddress, reg, 0, 0, nullptr, &count, read) != 0)
        return BusAccess::failed;
    bytes[0] = read[0];
    bytes[1] = read[1];
    return BusAccess::done;
}

BusAccess SystemChassisHardware::write_register(const TrigChassisInfo& record, uint8_t reg, const uint8_t bytes[2]) {
    if (!smbus_) return BusAccess::no_driver;
    char model[TRIGMGR_TEXT], address[TRIGMGR_TEXT];
    CopyText(model, record.szContModel);
    CopyText(address, record.szAddress);
    int32_t count = 2;
    // The bridge device latches a word only from a whole, acknowledged transaction: a failed write
    // changed nothing.
    if (smbus_(model, address, SMBUS_WRITE_WORD, kBridgeAddress, reg, 0, 2, bytes, &count, nullptr) != 0)
        return BusAccess::failed;
    return BusAccess::done;
}

}  // namespace qor::pxie
