// QORPXIeVISA.dll: the VISA PXI plug-in entry points over the process-wide device list and
// session table. Every entry point holds the one process-wide lock for its whole call, block
// transfers included, since a session's transfers share its handle's file position.
#include "qorvisa/ppi.h"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "plugin_rules.h"
#include "qorpxi/qorpxi_ioctl.h"
#include "registers_channel.h"

namespace {

using namespace qor::visa_plugin;

// The maker's PCI vendor ID.
constexpr uint16_t kVendorId = QORPXI_VENDOR_ID;

struct Session {
    DeviceRecord record;       // a copy of the matched device record
    RegistersChannel channel;  // handle, window and the set and detail obtained at open
    bool mapped = false;       // set while the window is mapped through this session
};

// Guarded by lock: the device list, the session table, the initialization count.
struct ProcessState {
    std::mutex lock;
    std::vector<DeviceRecord> devices;
    std::map<uint64_t, std::unique_ptr<Session>> sessions;
    // Handles only grow, so none is ever handed out twice.
    uint64_t last_handle = 0;
    int64_t init_count = 0;

    void discover() { devices = discover_instruments(); }
    // Every entry point but initialize and finalize rediscovers while the count is 0.
    void lazy_init() {
        if (init_count == 0) discover();
    }
    Session* find(uint64_t handle) {
        auto it = sessions.find(handle);
        return it == sessions.end() ? nullptr : it->second.get();
    }
};

ProcessState& state() {
    static ProcessState s;
    return s;
}

// Runs body under the lock with the lazy initialization done; no exception leaves an entry point.
template <typename Body>
ViStatus locked(Body body) {
    try {
        ProcessState& s = state();
        std::lock_guard guard(s.lock);
        s.lazy_init();
        return body(s);
    } catch (...) {
        return VI_ERROR_SYSTEM_ERROR;
    }
}

template <typename Body>
ViStatus with_session(uint64_t handle, Body body) {
    return locked([&](ProcessState& s) {
        Session* session = s.find(handle);
        return session ? body(s, *session) : VI_ERROR_INV_OBJECT;
    });
}

}  // namespace

extern "C" {

__declspec(dllexport) ViStatus PpiInitializePlugin(void) {
    try {
        ProcessState& s = state();
        std::lock_guard guard(s.lock);
        if (s.init_count == 0) s.discover();
        ++s.init_count;
        return VI_SUCCESS;
    } catch (...) {
        return VI_ERROR_SYSTEM_ERROR;
    }
}

__declspec(dllexport) ViStatus PpiFinalizePlugin(void) {
    try {
        ProcessState& s = state();
        std::lock_guard guard(s.lock);
        --s.init_count;
        return VI_SUCCESS;
    } catch (...) {
        return VI_ERROR_SYSTEM_ERROR;
    }
}

__declspec(dllexport) ViStatus
    PpiGetDeviceIDs(void*, ViUInt32 max_count, ViUInt64* ids, ViUInt16* flags, ViUInt32* count) {
    return locked([&](ProcessState& s) {
        s.discover();
        if (!count) return VI_ERROR_USER_BUF;
        *count = ViUInt32(s.devices.size());
        if (max_count < s.devices.size()) return VI_ERROR_INV_LENGTH;
        if (!ids && !s.devices.empty()) return VI_ERROR_USER_BUF;
        for (size_t i = 0; i < s.devices.size(); ++i) {
            ids[i] = identifier(s.devices[i]);
            if (flags) flags[i] = 1;
        }
        return VI_SUCCESS;
    });
}

__declspec(dllexport) ViStatus
    PpiOpen(ViUInt32 part0, ViUInt32 part1, ViUInt32 part2, ViUInt32 part3, ViUInt64* session_out) {
    if (!session_out) return VI_ERROR_USER_BUF;
    *session_out = 0;
    return locked([&](ProcessState& s) {
        const DeviceRecord* record = nullptr;
        for (const DeviceRecord& r : s.devices)
            if (matches(r, part0, part1, part2, part3)) {
                record = &r;
                break;
            }
        if (!record) return VI_ERROR_INV_PARAMETER;
        auto session = std::make_unique<Session>();
        session->record = *record;
        session->channel.open(session->record);
        const uint64_t handle = ++s.last_handle;
        s.sessions.emplace(handle, std::move(session));
        *session_out = handle;
        return VI_SUCCESS;
    });
}

__declspec(dllexport) ViStatus
    PpiGetSpaceInfo(ViUInt64 handle, ViUInt32 space, ViUInt16* present, ViUInt64* base, ViUInt64* size) {
    if (!present || !base || !size) return VI_ERROR_USER_BUF;
    *present = 0;
    *base = 0;
    *size = 0;
    return with_session(handle, [&](ProcessState&, Session& session) {
        if (space == kInvalidSpace) return VI_ERROR_INV_SPACE;
        const Window& w = session.channel.window();
        if (space == kRegistersSpace && w.present) {
            *present = 1;
            *base = w.physical;
            *size = w.length;
        }
        return VI_SUCCESS;
    });
}

__declspec(dllexport) ViStatus PpiGetDeviceAttribute(ViUInt64 handle, ViUInt32 attribute, void* value) {
    return with_session(handle, [&](ProcessState&, Session& session) {
        if (!value) return VI_ERROR_USER_BUF;
        return device_attribute(session.record, attribute, kVendorId, value);
    });
}

__declspec(dllexport) ViStatus
    PpiMapMemory(ViUInt64 handle, ViUInt32 space, ViUInt64 offset, ViUInt64 size, void** address) {
    if (!address) return VI_ERROR_USER_BUF;
    *address = nullptr;
    return with_session(handle, [&](ProcessState&, Session& session) {
        const ViStatus checked = check_map(space, session.channel.window(), offset, size, session.mapped);
        if (checked != VI_SUCCESS) return checked;
        // The whole window is mapped; the offset and size were only checked against it.
        void* start = nullptr;
        if (!session.channel.map(start)) return VI_ERROR_SYSTEM_ERROR;
        session.mapped = true;
        *address = start;
        return VI_SUCCESS;
    });
}

__declspec(dllexport) ViStatus PpiUnmapMemory(ViUInt64 handle, void* address) {
    return with_session(handle, [&](ProcessState&, Session& session) {
        if (!session.mapped) return VI_ERROR_WINDOW_NMAPPED;
        if (!session.channel.unmap(address)) return VI_ERROR_SYSTEM_ERROR;
        session.mapped = false;
        return VI_SUCCESS;
    });
}

}  // extern "C"

namespace {

// The transfer loop shared by block read and write; move(i) transfers element i.
template <typename Move>
ViStatus block_transfer(ViUInt64 handle, ViUInt32 flags, ViUInt32 space, ViUInt64 offset, ViUInt32 width,
                        ViUInt16 increment, const void* buffer, ViUInt64 count, Move move) {
    return with_session(handle, [&](ProcessState&, Session& session) {
        RegistersChannel& channel = session.channel;
        ViStatus result = check_block(flags, space, channel.window(), offset, width, increment, count);
        if (result != VI_SUCCESS) return result;
        if (count != 0 && !buffer) return VI_ERROR_USER_BUF;
        if (!channel.seek(offset)) return VI_ERROR_BERR;
        for (uint64_t i = 0; i < count; ++i) {
            if (increment != 0) {
                // Consecutive registers: the driver advances the position; the first failure ends it.
                if (result != VI_SUCCESS) break;
                if (!move(channel, i)) result = VI_ERROR_BERR;
            } else {
                // One register: every element goes back to it, and the last element decides.
                if (!channel.seek(offset)) return VI_ERROR_BERR;
                result = move(channel, i) ? VI_SUCCESS : VI_ERROR_BERR;
            }
        }
        return result;
    });
}

}  // namespace

extern "C" {

__declspec(dllexport) ViStatus PpiBlockRead(ViUInt64 handle, ViUInt32 flags, ViUInt32 space, ViUInt64 offset,
                                            ViUInt32 width, ViUInt16 increment, ViUInt32* buffer, ViUInt64 count) {
    return block_transfer(handle, flags, space, offset, width, increment, buffer, count,
                          [&](RegistersChannel& c, uint64_t i) { return c.read(buffer[i]); });
}

__declspec(dllexport) ViStatus
    PpiBlockWrite(ViUInt64 handle, ViUInt32 flags, ViUInt32 space, ViUInt64 offset, ViUInt32 width, ViUInt16 increment,
                  const ViUInt32* buffer, ViUInt64 count) {
    return block_transfer(handle, flags, space, offset, width, increment, buffer, count,
                          [&](RegistersChannel& c, uint64_t i) { return c.write(buffer[i]); });
}

// The three interrupt entry points are this one routine.
__declspec(dllexport) ViStatus PpiWaitInterrupt(ViUInt64) noexcept { return VI_ERROR_NSUP_OPER; }
__declspec(dllexport) ViStatus PpiEnableInterrupts(ViUInt64) noexcept __attribute__((alias("PpiWaitInterrupt")));
__declspec(dllexport) ViStatus PpiDisableAndAbortWaitInterrupt(ViUInt64) noexcept
    __attribute__((alias("PpiWaitInterrupt")));

__declspec(dllexport) ViStatus PpiTerminateIO(ViUInt64) { return VI_ERROR_NIMPL_OPER; }

__declspec(dllexport) ViStatus PpiClose(ViUInt64 handle) {
    return with_session(handle, [&](ProcessState& s, Session&) {
        // Closing the channel's handle also has the driver unmap a window still mapped.
        s.sessions.erase(handle);
        return VI_SUCCESS;
    });
}

}  // extern "C"
