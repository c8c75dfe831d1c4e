// RtlQueryRegistryValues over the registry qorsys links: the form in which drivers read the
// values of their service's Parameters key.
#include <atomic>
#include <cctype>

#include "internal.h"
#include "qorkrnl/registry_link.h"

namespace qor::kernel {
namespace {

std::atomic<RegistryReader> g_reader{nullptr};

// "\Registry\Machine\X" as the registry names it: "HKEY_LOCAL_MACHINE\X"; empty for any other hive.
std::string machine_key(const std::string& path) {
    static const std::string kMachine = "\\registry\\machine\\";
    if (path.size() <= kMachine.size()) return {};
    for (size_t i = 0; i < kMachine.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(path[i])) != kMachine[i]) return {};
    return "HKEY_LOCAL_MACHINE\\" + path.substr(kMachine.size());
}

// One direct, type-checked DWORD entry.
NTSTATUS query_entry(const std::string& key, const RTL_QUERY_REGISTRY_TABLE& entry, RegistryReader reader) {
    const ULONG wanted = entry.DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;
    const ULONG known = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK | RTL_QUERY_REGISTRY_REQUIRED;
    if (entry.QueryRoutine || (entry.Flags & ~known) || !(entry.Flags & RTL_QUERY_REGISTRY_DIRECT) ||
        !(entry.Flags & RTL_QUERY_REGISTRY_TYPECHECK) || wanted != REG_DWORD || !entry.Name || !entry.EntryContext)
        return STATUS_NOT_SUPPORTED;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    const std::string name = to_utf8(entry.Name, wcslen16(entry.Name));
    if (!reader || !reader(key, name, &type, &data))
        return (entry.Flags & RTL_QUERY_REGISTRY_REQUIRED) ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_SUCCESS;
    if (type != REG_DWORD || data.size() != sizeof(ULONG)) return STATUS_OBJECT_TYPE_MISMATCH;
    std::memcpy(entry.EntryContext, data.data(), sizeof(ULONG));
    return STATUS_SUCCESS;
}

}  // namespace

void set_registry_reader(RegistryReader reader) { g_reader.store(reader); }

}  // namespace qor::kernel

using namespace qor::kernel;

NTSTATUS NTAPI RtlQueryRegistryValues(ULONG relative_to, PCWSTR path, PRTL_QUERY_REGISTRY_TABLE table, PVOID, PVOID) {
    if ((relative_to & ~RTL_REGISTRY_OPTIONAL) != RTL_REGISTRY_ABSOLUTE || !path || !table) return STATUS_NOT_SUPPORTED;
    try {
        const std::string key = machine_key(to_utf8(path, wcslen16(path)));
        if (key.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
        const RegistryReader reader = g_reader.load();
        for (PRTL_QUERY_REGISTRY_TABLE entry = table; entry->QueryRoutine || entry->Name; ++entry) {
            const NTSTATUS st = query_entry(key, *entry, reader);
            if (!NT_SUCCESS(st)) return st;
        }
        return STATUS_SUCCESS;
    } catch (...) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
}
