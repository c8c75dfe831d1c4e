// Resources claimed by drivers that find their hardware without Plug and Play: who holds which
// I/O port and memory ranges, so two drivers never both drive one register block.
#include <ntddk.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal.h"

namespace {

// Covers start up to, but not including, start + length. Ports and memory are separate address
// spaces, so equal numbers in the two do not collide.
struct Range {
    bool io = false;
    uint64_t start = 0, length = 0;
};

std::mutex g_lock;
std::map<std::string, std::vector<Range>> g_claims;  // by driver name: a reloaded driver is the same

// Ranges that only touch do not overlap: ports 0x300 and 0x308, 8 long each, can go to two
// drivers. The sums cannot wrap, because parse refuses negative starts and lengths are 32 bits.
bool overlap(const Range& a, const Range& b) {
    return a.io == b.io && a.start < b.start + b.length && b.start < a.start + a.length;
}

// Reads the port and memory ranges of a resource list, checking every descriptor lies inside size.
bool parse(const CM_RESOURCE_LIST* list, ULONG size, std::vector<Range>& out) {
    // No list means no ranges, not an error. Ranges are appended to out, so the caller can gather
    // two lists in one vector; after a failure out may hold part of them.
    if (!list || size == 0) return true;
    const auto* base = reinterpret_cast<const uint8_t*>(list);
    size_t at = offsetof(CM_RESOURCE_LIST, List);
    if (size < at) return false;
    for (ULONG i = 0; i < list->Count; ++i) {
        size_t head = offsetof(CM_FULL_RESOURCE_DESCRIPTOR, PartialResourceList.PartialDescriptors);
        // at never passes size, so this subtraction cannot wrap. Each step checks what is left
        // before it reads and moves on.
        if (size - at < head) return false;
        CM_FULL_RESOURCE_DESCRIPTOR full;
        std::memcpy(&full, base + at, head);
        at += head;
        for (ULONG j = 0; j < full.PartialResourceList.Count; ++j) {
            if (size - at < sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR)) return false;
            CM_PARTIAL_RESOURCE_DESCRIPTOR d;
            // Copied out rather than read in place, since device-specific data of any length may
            // come before it and leave it unaligned.
            std::memcpy(&d, base + at, sizeof(d));
            at += sizeof(d);
            if (d.Type == CmResourceTypePort || d.Type == CmResourceTypeMemory) {
                if (d.u.Generic.Start.QuadPart < 0) return false;
                // A port resource without the I/O flag is mapped in memory, so it is compared with
                // memory ranges.
                bool io = d.Type == CmResourceTypePort && (d.Flags & CM_RESOURCE_PORT_IO);
                if (d.u.Generic.Length) out.push_back({io, uint64_t(d.u.Generic.Start.QuadPart), d.u.Generic.Length});
            } else if (d.Type == CmResourceTypeDeviceSpecific) {
                if (size - at < d.u.DeviceSpecificData.DataSize) return false;
                at += d.u.DeviceSpecificData.DataSize;
            }
        }
    }
    return true;
}

}  // namespace

NTSTATUS NTAPI IoReportResourceForDetection(PDRIVER_OBJECT driver, PCM_RESOURCE_LIST driver_list,
                                            ULONG driver_list_size, PDEVICE_OBJECT device,
                                            PCM_RESOURCE_LIST device_list, ULONG device_list_size, BOOLEAN* conflict) {
    if (!driver || !conflict) return STATUS_INVALID_PARAMETER;
    *conflict = FALSE;
    if ((device_list && !device) || (!driver_list) != (driver_list_size == 0) ||
        (!device_list) != (device_list_size == 0))
        return STATUS_INVALID_PARAMETER;
    try {
        std::vector<Range> wanted;
        if (!parse(driver_list, driver_list_size, wanted) || !parse(device_list, device_list_size, wanted))
            return STATUS_INVALID_PARAMETER;
        std::string name = qor::kernel::to_utf8(&driver->DriverName);
        std::lock_guard lock(g_lock);
        for (const auto& [holder, ranges] : g_claims) {
            // A driver never conflicts with its own earlier claim, so it can report again with
            // changed ranges.
            if (holder == name) continue;
            for (const auto& r : ranges)
                for (const auto& w : wanted)
                    if (overlap(r, w)) {
                        *conflict = TRUE;
                        // Nothing has been stored yet, so the driver keeps the claim it had before
                        // this call.
                        return STATUS_CONFLICTING_ADDRESSES;
                    }
        }
        // The new ranges replace the driver's earlier claim as a whole; a report without any
        // ranges gives everything back.
        if (wanted.empty())
            g_claims.erase(name);
        else
            g_claims[name] = std::move(wanted);
        return STATUS_SUCCESS;
    } catch (...) {
        // Running out of memory in the containers becomes a status here, so no C++ exception
        // reaches the calling driver.
        return STATUS_INSUFFICIENT_RESOURCES;
    }
}
