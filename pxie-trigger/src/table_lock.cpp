// The table in the trigger state driver and the named mutex that makes each operation's read,
// change and store one step for every process.
#include "discovery.h"

namespace qor::pxie {

DeviceTableStore::DeviceTableStore(const HANDLE* device) : device_(device) {
    // A present but null access list: every account may open and wait for the mutex, as for the
    // system module driver's SMBus mutexes.
    SECURITY_DESCRIPTOR descriptor;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, TRUE};
    bool everyone = InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
                    SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE);
    mutex_ = CreateMutexA(everyone ? &attributes : nullptr, FALSE, PXIE_TABLE_MUTEX);
}

DeviceTableStore::~DeviceTableStore() {
    if (mutex_) CloseHandle(mutex_);
}

bool DeviceTableStore::read(TrigMgrInfo& table) {
    HANDLE device = *device_;
    if (device == nullptr || device == INVALID_HANDLE_VALUE) return false;
    DWORD returned = 0;
    if (!DeviceIoControl(device, IOCTL_TRIGMGR_READ_INFO, &table, sizeof table, &table, sizeof table, &returned,
                         nullptr))
        return false;
    // The driver keeps records only; the header words are this process's working values.
    table.nTotalClient = 0;
    table.gs_vtChassiSize = 0;
    table.nWriteIndex = 0;
    return true;
}

bool DeviceTableStore::write(TrigMgrInfo& table) {
    HANDLE device = *device_;
    if (device == nullptr || device == INVALID_HANDLE_VALUE) return false;
    DWORD returned = 0;
    return DeviceIoControl(device, IOCTL_TRIGMGR_WRITE_CHASSIS, &table, sizeof table, &table, sizeof table, &returned,
                           nullptr) != FALSE;
}

bool DeviceTableStore::lock() {
    if (!mutex_) return false;
    // An owner that died mid-operation stored at most one whole record; the table is still sound.
    DWORD result = WaitForSingleObject(mutex_, INFINITE);
    return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
}

void DeviceTableStore::unlock() { ReleaseMutex(mutex_); }

}  // namespace qor::pxie
