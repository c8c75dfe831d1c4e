// The table in the trigger state driver and the named mutex that makes each operation's read,
// change and store one step for every process.
#include "discovery.h"

namespace qor::pxie {

DeviceTableStore::DeviceTableStore(const HANDLE* device) : device_(device) {
    mutex_ = CreateMutexA(nullptr, FALSE, PXIE_TABLE_MUTEX);
}

DeviceTableStore::~DeviceTableStore() {
    if (held_) ReleaseMutex(mutex_);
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
    return DeviceIoControl(device, IOCTL_TRIGMGR_WRITE_CHASSIS, &table, sizeof table, &table, sizeof table,
                           &returned, nullptr) != FALSE;
}

void DeviceTableStore::lock() {
    if (!mutex_) return;
    // An owner that died mid-operation stored at most one whole record; the table is still sound.
    DWORD result = WaitForSingleObject(mutex_, INFINITE);
    held_ = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
}

void DeviceTableStore::unlock() {
    if (held_) ReleaseMutex(mutex_);
    held_ = false;
}

}  // namespace qor::pxie
