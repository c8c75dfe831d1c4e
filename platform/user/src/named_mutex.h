// Named objects' shared memory segments (one per name and system root).
#pragma once

#include <pthread.h>
#include <windows.h>

#include <memory>
#include <string>

#include "qorbase/fd.h"

namespace qor::win {

enum : uint32_t { kSharedMutex = 1, kSharedEvent = 2 };

struct SegmentRequest {
    uint32_t kind;
    bool create;        // make it when it does not exist
    bool lock_if_new;   // mutex: a new one is owned by the caller at once
    bool manual_reset;  // event: type and first state of a new one
    bool initially_set;
};

class SharedSegment {
public:
    // Opens, or makes, the segment of `name` (already normalized) in the current root. A segment
    // whose users all died counts as absent. nullptr with the last error set on failure
    // (ERROR_INVALID_HANDLE when the name belongs to another kind of object).
    static std::shared_ptr<SharedSegment> open(const std::string& name, const SegmentRequest& req, bool* created);
    ~SharedSegment();
    SharedSegment(const SharedSegment&) = delete;
    SharedSegment& operator=(const SharedSegment&) = delete;

    pthread_mutex_t* lock() const;
    // Mutex: the process holding the lock, kept beside it so a waiter that inherits it from a
    // dead owner knows whose requests must end first.
    int32_t* owner_pid() const;
    bool robust() const;  // the lock reports a dead owner
    bool manual_reset() const;
    uint32_t* event_word() const;
    const std::string& shm_name() const { return shm_name_; }
    // Keeps the segment mapped for the life of the process (closed by the exit handler): a thread
    // of ours still holds the lock, and its robust list points into the mapping.
    static void keep_until_exit(std::shared_ptr<SharedSegment> seg);
    // Gives up our user entry and the file (removing the segment when we were its last user);
    // the mapping stays.
    void detach();

private:
    SharedSegment(std::string shm, qor::base::UniqueFd fd, void* base)
        : shm_name_(std::move(shm)), fd_(std::move(fd)), base_(base) {}

    std::string shm_name_;
    qor::base::UniqueFd fd_;
    void* base_;
};

// The shared memory object name for a named object of the current root.
std::string shm_name_for(const std::string& object_name);

// The object name without its "Global\" or "Local\" prefix (both are one namespace here); false
// with *error set when the name is not valid.
bool normalize_object_name(const char* name, std::string* out, DWORD* error);

// Checks a caller's security attributes; false with *error set for a descriptor that was never
// initialized. A null DACL ("every account") and the default DACL mean the same here: every
// process of the root may open the object, for they all run as the root's owner, and the segment
// stays owner-only either way.
bool security_attributes_valid(const SECURITY_ATTRIBUTES* sa, DWORD* error);

// Initializes an unnamed (process-private) mutex the way named ones are made.
bool init_private_lock(pthread_mutex_t* m, bool* robust);

}  // namespace qor::win
