// The library's open handles: slots holding the service session and the client label. Freed slots
// are reused first, so handles stay small. The lock is held only while a slot is read or changed,
// never while a request is on its way to the service.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qor::trigclient {

struct ClientHandle {
    int32_t session = 0;
    std::string label;
    std::string params;  // the request text both make, `[session,"label"`: written once, sent on every call
};

class HandleTable {
public:
    // The handle (slot position) now holding the entry.
    int32_t add(ClientHandle entry);
    // A copy of the entry, or nullopt when the handle names no slot in use.
    std::optional<ClientHandle> find(int32_t handle) const;
    // False when the handle names no slot in use.
    bool remove(int32_t handle);

private:
    mutable std::mutex lock_;
    std::vector<std::optional<ClientHandle>> slots_;
};

}  // namespace qor::trigclient
