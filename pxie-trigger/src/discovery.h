// The machine behind the trigger operations in a real process: the description files in the
// Windows folder, the system module driver named in the registry, and the bridge registers reached
// over its SMBus; and the table in the trigger state driver, guarded by a named mutex.
#pragma once

#include <windows.h>

#include "qorpxi/pxisa_sysmodule.h"
#include "sessions_core.h"

namespace qor::pxie {

class SystemChassisHardware : public ChassisHardware {
public:
    explicit SystemChassisHardware(bool wow6432node) : wow6432node_(wow6432node) {}
    void read_chassis_description(int32_t chassis, TrigChassisInfo& record) override;
    void read_controller_description(int32_t chassis, TrigChassisInfo& record) override;
    void bind(const TrigChassisInfo& record) override;
    void forget() override;
    BusAccess read_register(const TrigChassisInfo& record, uint8_t reg, uint8_t bytes[2]) override;
    BusAccess write_register(const TrigChassisInfo& record, uint8_t reg, const uint8_t bytes[2]) override;

    HMODULE module() const { return module_; }

private:
    bool wow6432node_;
    HMODULE module_ = nullptr;
    PFN_PXISA_SystemModule_GetCount get_count_ = nullptr;
    PFN_PXISA_SystemModule_GetName get_name_ = nullptr;
    PFN_PXISA_SystemModule_SMBusOperation smbus_ = nullptr;
};

// The "Library" value of the system module key for vendor and model, in the view the flag picks.
// False when the key or value is missing, not a string, or longer than `size` - 1 bytes.
bool SystemModuleLibrary(bool wow6432node, const char* vendor, const char* model, char* path, DWORD size);

// Machine-wide, and open to every account: processes of all users share the one table.
#define PXIE_TABLE_MUTEX "Global\\QORPXIeTMDu.TriggerTable"

class DeviceTableStore : public TableStore {
public:
    // Reads the handle at every transfer: it is opened at process attach and closed at detach. An
    // invalid handle fails every transfer and the caller keeps its copy.
    explicit DeviceTableStore(const HANDLE* device);
    ~DeviceTableStore() override;
    DeviceTableStore(const DeviceTableStore&) = delete;
    DeviceTableStore& operator=(const DeviceTableStore&) = delete;
    bool read(TrigMgrInfo& table) override;
    bool write(TrigMgrInfo& table) override;
    // False when the mutex could not be created or waited for.
    bool lock() override;
    void unlock() override;

private:
    const HANDLE* device_;
    HANDLE mutex_ = nullptr;
};

}  // namespace qor::pxie
