// The VISA locks of every process of a system root, as one table of holders per resource, without
// the platform: who may take which lock, and the table's text form (one holder a line), which the
// library keeps in a file that every process reads and changes under one named mutex.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qorvisa/visa.h"

namespace qor::visa {

struct LockHolder {
    unsigned long pid = 0;
    ViSession session = 0;
    ViAccessMode type = VI_NO_LOCK;  // VI_EXCLUSIVE_LOCK or VI_SHARED_LOCK
    unsigned count = 0;              // nested locks of this type
    std::string key;                 // the shared lock's access key; empty for an exclusive one
};

class LockTable {
public:
    static LockTable parse(const std::string& text);
    std::string text() const;

    // VI_SUCCESS, VI_SUCCESS_NESTED_EXCLUSIVE or _SHARED when granted (the table changed, key_out
    // holds the shared lock's key); VI_ERROR_RSRC_LOCKED while another session's lock stands in
    // the way; VI_ERROR_INV_ACCESS_KEY for a key that cannot be kept. A shared lock without a
    // requested key gets new_key.
    ViStatus acquire(const std::string& resource, const LockHolder& who, const char* requested_key,
                     const std::string& new_key, std::string& key_out);
    // Gives back one lock of the session: VI_SUCCESS, VI_SUCCESS_NESTED_* while it holds more,
    // VI_ERROR_SESN_NLOCKED when it holds none.
    ViStatus release(const std::string& resource, unsigned long pid, ViSession session);
    // Every lock of a closed session, on every resource; false when it held none.
    bool release_session(unsigned long pid, ViSession session);
    // Drops the holders whose process is gone.
    void prune(const std::function<bool(unsigned long pid)>& alive);

    // Whether the session may use the resource: it is not locked, or the session holds a lock on it.
    bool allowed(const std::string& resource, unsigned long pid, ViSession session) const;
    // Whether a session of the process holds any lock.
    bool holds_any(unsigned long pid) const;
    // VI_NO_LOCK, VI_EXCLUSIVE_LOCK or VI_SHARED_LOCK.
    ViAccessMode state(const std::string& resource) const;

private:
    // Whether any holder was dropped.
    bool drop_if(const std::function<bool(const LockHolder&)>& gone);
    std::map<std::string, std::vector<LockHolder>> holders_;
};

}  // namespace qor::visa
