// VISA locks between the sessions of every process of the root: the lock table kept in one file,
// "C:\Temp\qorvisa.locks", read by anyone and changed under the named mutex "Local\qorvisa.locks".
// A lock of a process that is gone no longer counts.
#pragma once

#include <string>

#include "qorvisa/visa.h"

namespace qor::visa {

// viLock: waits up to timeout milliseconds (VI_TMO_INFINITE: for ever) for the lock. access_key
// (may be null) receives the shared lock's key.
ViStatus lock_resource(const std::string& resource, ViSession session, ViAccessMode type, ViUInt32 timeout,
                       const char* requested_key, ViChar* access_key);
ViStatus unlock_resource(const std::string& resource, ViSession session);
// At close: every lock the session holds.
void release_session_locks(ViSession session);

// Whether the session may use the resource (VI_ERROR_RSRC_LOCKED otherwise), and its lock state.
bool may_use(const std::string& resource, ViSession session);
ViAccessMode lock_state(const std::string& resource);

}  // namespace qor::visa
