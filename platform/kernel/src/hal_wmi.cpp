// The WMI data blocks the kernel serves to drivers: the SMBIOS tables of the machine, as
// MSSmBios_RawSMBiosTables, one instance.
#include <ntddk.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "internal.h"
#include "qorkrnl/hardware.h"

namespace {

// Lets a driver open a WMI data block by GUID and read it as a single WNODE_ALL_DATA.
// IoWMIOpenBlock hands out a small heap object that holds just a magic number and the GUID;
// IoWMIQueryAllData checks that object and has all_data_node build the node afresh from the
// machine's tables at each call. The object lives until release_wmi_block deletes it.
constexpr GUID kSmbiosGuid = SMBIOS_DATA_GUID_INIT;
constexpr ULONG kBlockMagic = 0x424d4957;  // 'WIMB'

struct WmiBlock {
    ULONG magic;
    GUID guid;
};

bool same_guid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

const char16_t kInstanceName[] = u"SMBiosData_0";

size_t align_up(size_t v, size_t a) { return (v + a - 1) / a * a; }

// The WNODE_ALL_DATA of the block: header, the data at an 8-byte boundary, then the offset of
// the instance name and the name itself (a counted UTF-16 string).
std::vector<uint8_t> all_data_node(const GUID& guid, const std::vector<uint8_t>& data) {
    // Suppose data_at is 72 and the data has 101 bytes: they end at 173, so offsets_at becomes 176
    // and name_at 180; with 2 bytes of count and 24 of name, total rounds up from 206 to 208. The
    // gaps stay zero.
    size_t data_at = align_up(sizeof(WNODE_ALL_DATA), 8);
    size_t offsets_at = align_up(data_at + data.size(), 4);
    size_t name_at = align_up(offsets_at + sizeof(ULONG), 2);
    // The name is counted, so its terminating zero is left out: 12 characters give 24 bytes.
    USHORT name_bytes = USHORT(sizeof(kInstanceName) - sizeof(char16_t));
    size_t total = align_up(name_at + sizeof(USHORT) + name_bytes, 8);
    std::vector<uint8_t> out(total, 0);
    WNODE_ALL_DATA node{};
    node.WnodeHeader.BufferSize = ULONG(total);
    node.WnodeHeader.Guid = guid;
    node.WnodeHeader.Flags = WNODE_FLAG_ALL_DATA | WNODE_FLAG_FIXED_INSTANCE_SIZE;
    node.DataBlockOffset = ULONG(data_at);
    node.InstanceCount = 1;
    node.OffsetInstanceNameOffsets = ULONG(offsets_at);
    node.FixedInstanceSize = ULONG(data.size());
    std::memcpy(out.data(), &node, sizeof(node));
    if (!data.empty()) std::memcpy(out.data() + data_at, data.data(), data.size());
    ULONG name_offset = ULONG(name_at);
    std::memcpy(out.data() + offsets_at, &name_offset, sizeof(name_offset));
    std::memcpy(out.data() + name_at, &name_bytes, sizeof(name_bytes));
    std::memcpy(out.data() + name_at + sizeof(USHORT), kInstanceName, name_bytes);
    return out;
}

}  // namespace

NTSTATUS NTAPI IoWMIOpenBlock(LPCGUID guid, ULONG access, PVOID* block) {
    if (!guid || !block) return STATUS_INVALID_PARAMETER;
    *block = nullptr;
    if (access & ~ULONG(WMIGUID_QUERY)) return STATUS_ACCESS_DENIED;
    auto* m = qor::kernel::hardware();
    if (!same_guid(*guid, kSmbiosGuid) || !m || m->smbios_table().empty()) return STATUS_WMI_GUID_NOT_FOUND;
    auto* b = new (std::nothrow) WmiBlock{kBlockMagic, *guid};
    if (!b) return STATUS_INSUFFICIENT_RESOURCES;
    *block = b;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI IoWMIQueryAllData(PVOID block, PULONG size, PVOID buffer) {
    auto* b = static_cast<WmiBlock*>(block);
    if (!b || b->magic != kBlockMagic || !size) return STATUS_INVALID_PARAMETER;
    auto* m = qor::kernel::hardware();
    if (!m) return STATUS_WMI_GUID_NOT_FOUND;
    std::vector<uint8_t> node;
    try {
        node = all_data_node(b->guid, m->smbios_wmi_data());
    } catch (...) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!buffer || *size < node.size()) {
        if (buffer && *size >= sizeof(WNODE_TOO_SMALL)) {
            WNODE_TOO_SMALL small{};
            small.WnodeHeader.BufferSize = sizeof(WNODE_TOO_SMALL);
            small.WnodeHeader.Guid = b->guid;
            small.WnodeHeader.Flags = WNODE_FLAG_TOO_SMALL;
            small.SizeNeeded = ULONG(node.size());
            std::memcpy(buffer, &small, sizeof(small));
        }
        *size = ULONG(node.size());
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, node.data(), node.size());
    *size = ULONG(node.size());
    return STATUS_SUCCESS;
}

// Returns false for an object without the block magic and leaves it untouched, so the caller can
// tell that it was not a WMI block.
bool qor::kernel::release_wmi_block(PVOID object) {
    auto* b = static_cast<WmiBlock*>(object);
    if (!b || b->magic != kBlockMagic) return false;
    b->magic = 0;
    delete b;
    return true;
}
