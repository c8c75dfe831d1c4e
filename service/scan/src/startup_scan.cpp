#include <windows.h>

#include <string>

#include "qorsvc/pci_scan.h"

namespace qor::svc::scan {
namespace {

// Runs a command line to completion with its output discarded; its outcome does not matter.
void run_to_completion(const char* command) {
    std::string line = command;
    STARTUPINFOA si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
        return;
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

}  // namespace

ScanReport startup_scan() {
    ScanReport report;
    // Serialises the DirectIO driver's housekeeping and the port-I/O library's lifetime with other
    // processes; without the mutex the scan still runs.
    HANDLE lock = CreateMutexA(nullptr, FALSE, "Local\\PXITrigMgrSvc_DIO.lck");
    if (lock != nullptr) WaitForSingleObject(lock, INFINITE);

    run_to_completion("sc stop DirectIO");
    run_to_completion("sc delete DirectIO");

    if (const PciAccessMethod* method = choose_access_method()) {
        report.method = method->name;
        const std::vector<PciDevice> devices = scan_buses(*method);
        report.devices = devices.size();
        dispatch_devices(*method, devices);
        method->cleanup();
    }

    if (lock != nullptr) ReleaseMutex(lock);
    run_scan_complete_handlers();
    if (lock != nullptr) CloseHandle(lock);
    return report;
}

}  // namespace qor::svc::scan
