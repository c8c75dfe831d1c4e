// Mutexes (unnamed and named), ReleaseMutex, and the security descriptor calls that go with them.
#include <errno.h>
#include <strings.h>
#include <time.h>

#include <typeinfo>
#include <unordered_map>

#include <stdio.h>
#include <unistd.h>

#include "qorbase/fd.h"
#include "lock_free_lookup.h"
#include "named_mutex.h"
#include "qorsys/protocol.h"
#include "qorsys/wire.h"
#include "sync_objects.h"

namespace qor::win {
namespace {

// Whether process `pid` has ended (gone, or a zombie not yet reaped).
bool process_ended(pid_t pid) {
    char path[32];
    snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    FILE* f = fopen(path, "re");
    if (!f) return true;
    char state = 0;
    int matched = fscanf(f, "%*d (%*[^)]) %c", &state);
    fclose(f);
    return matched == 1 && (state == 'Z' || state == 'X');
}

// On Windows a mutex is abandoned only once its owner's threads have left the kernel, so the
// dead owner's last device request completes before anyone else takes over. qorsys runs those
// requests; it answers once none of that process is in flight. Without qorsys there is none.
void wait_for_requests_of(pid_t dead) {
    if (dead <= 0 || dead == ::getpid() || !process_ended(dead)) return;
    qor::base::UniqueFd conn(qor::sys::connect_qorsys());
    if (!conn) return;
    int fd = conn.get();
    qor::sys::Hello hello{uint32_t(qor::sys::ConnKind::Control), uint32_t(::getpid()), uint32_t(::gettid()),
                          uint32_t(sizeof(void*) * 8)};
    uint32_t pid = uint32_t(dead);
    qor::sys::Frame reply;
    if (qor::sys::send_frame(fd, qor::sys::kMsgHello, &hello, sizeof hello) &&
        qor::sys::send_frame(fd, qor::sys::kMsgControlProcessGone, &pid, sizeof pid))
        qor::sys::recv_frame(fd, reply);
}

// One Mutex object per named mutex in this process, so that every handle to a name shares the
// owner and recursion count, as handles to one Windows object do.
struct NamedTable {
    std::mutex lock;                                                // guards objects; held while a segment is opened
    std::unordered_map<std::string, std::weak_ptr<Mutex>> objects;  // by shm name
};

NamedTable& named_table() {
    static NamedTable* t = new NamedTable;  // never destroyed: handles may close at exit
    return *t;
}

}  // namespace

bool normalize_object_name(const char* name, std::string* out, DWORD* error) {
    std::string_view n(name);
    for (std::string_view prefix : {std::string_view("Global\\"), std::string_view("Local\\")}) {
        if (n.size() >= prefix.size() && strncasecmp(n.data(), prefix.data(), prefix.size()) == 0) {
            n.remove_prefix(prefix.size());
            break;
        }
    }
    if (n.size() > MAX_PATH) {
        *error = ERROR_FILENAME_EXCED_RANGE;
        return false;
    }
    if (n.empty()) {
        *error = ERROR_INVALID_NAME;
        return false;
    }
    if (n.find('\\') != std::string_view::npos) {
        *error = ERROR_PATH_NOT_FOUND;  // no other object directories exist
        return false;
    }
    *out = std::string(n);
    return true;
}

Mutex::Mutex(pthread_mutex_t* lock, bool robust, std::shared_ptr<SharedSegment> segment)
    : lock_(lock),
      robust_(robust),
      segment_(std::move(segment)),
      owner_pid_(segment_ ? segment_->owner_pid() : nullptr) {}

std::shared_ptr<Mutex> Mutex::create_private() {
    auto storage = std::make_unique<pthread_mutex_t>();
    bool robust = false;
    if (!init_private_lock(storage.get(), &robust)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto m = std::make_shared<Mutex>(storage.get(), robust, nullptr);
    m->private_lock_ = std::move(storage);
    return m;
}

std::shared_ptr<Mutex> Mutex::open_named(const std::string& name, bool create, bool initial_owner, bool* created) {
    auto& t = named_table();
    std::lock_guard guard(t.lock);
    std::string key = shm_name_for(name);
    auto it = t.objects.find(key);
    if (it != t.objects.end()) {
        if (auto existing = it->second.lock()) {
            *created = false;
            return existing;
        }
        t.objects.erase(it);
    }
    SegmentRequest req{kSharedMutex, create, initial_owner, false, false};
    auto seg = SharedSegment::open(name, req, created);
    if (!seg) return nullptr;
    pthread_mutex_t* lock = seg->lock();
    bool robust = seg->robust();
    auto m = std::make_shared<Mutex>(lock, robust, std::move(seg));
    if (*created && initial_owner) m->take(current_thread_id());
    t.objects[key] = m;
    return m;
}

Mutex::~Mutex() {
    if (owner_.load() == 0) {
        if (private_lock_) pthread_mutex_destroy(lock_);
        return;
    }
    // Still held by a thread of ours that can no longer release it: it stays held (and becomes
    // abandoned when that thread ends), so the lock's memory must outlive us.
    if (segment_) SharedSegment::keep_until_exit(std::move(segment_));
    (void)private_lock_.release();
}

void Mutex::take(DWORD self) {
    owner_.store(self, std::memory_order_relaxed);
    count_ = 1;
    if (owner_pid_) __atomic_store_n(owner_pid_, int32_t(current_process_id()), __ATOMIC_RELAXED);
}

DWORD Mutex::acquired(int rc, DWORD self) {
    switch (rc) {
    case 0: take(self); return WAIT_OBJECT_0;
    case EOWNERDEAD:
        // The owner died holding it: the waiter gets it, told so by WAIT_ABANDONED, once the dead
        // owner's requests have finished.
        if (owner_pid_) wait_for_requests_of(pid_t(__atomic_load_n(owner_pid_, __ATOMIC_RELAXED)));
        pthread_mutex_consistent(lock_);
        take(self);
        return WAIT_ABANDONED;
    case EBUSY:
    case ETIMEDOUT: return WAIT_TIMEOUT;
    default: SetLastError(ERROR_INVALID_HANDLE); return WAIT_FAILED;
    }
}

bool Mutex::try_wait(DWORD ms, DWORD* result) {
    DWORD self = current_thread_id();
    if (owner_.load(std::memory_order_relaxed) == self) return false;  // wait() counts the recursion
    int rc = pthread_mutex_trylock(lock_);
    switch (rc) {
    case 0: *result = acquired(0, self); return true;
    case EOWNERDEAD:
        // Taken, but making it consistent may wait for the dead owner's requests: not here.
        abandoned_to_.store(self, std::memory_order_relaxed);
        return false;
    case EBUSY:
        if (ms != 0) return false;
        *result = WAIT_TIMEOUT;
        return true;
    default: return false;
    }
}

DWORD Mutex::wait(DWORD ms) {
    const DWORD self = current_thread_id();
    if (abandoned_to_.load(std::memory_order_relaxed) == self) {
        abandoned_to_.store(0, std::memory_order_relaxed);
        return acquired(EOWNERDEAD, self);
    }
    if (owner_.load(std::memory_order_relaxed) == self) {
        if (count_ == 0x7fffffffu) {
            SetLastError(ERROR_TOO_MANY_POSTS);
            return WAIT_FAILED;
        }
        ++count_;
        return WAIT_OBJECT_0;
    }
    if (ms == INFINITE) return acquired(pthread_mutex_lock(lock_), self);
    int rc = pthread_mutex_trylock(lock_);
    if (rc == EBUSY && ms != 0) {
        timespec deadline = monotonic_deadline(ms);
        rc = pthread_mutex_clocklock(lock_, CLOCK_MONOTONIC, &deadline);
    }
    return acquired(rc, self);
}

bool Mutex::release() {
    if (owner_.load(std::memory_order_relaxed) != current_thread_id()) {
        SetLastError(ERROR_NOT_OWNER);
        return false;
    }
    if (--count_ == 0) {
        owner_.store(0, std::memory_order_relaxed);
        if (owner_pid_) __atomic_store_n(owner_pid_, 0, __ATOMIC_RELAXED);
        pthread_mutex_unlock(lock_);
    }
    return true;
}

}  // namespace qor::win

namespace {

using qor::win::Mutex;

HANDLE open_or_create(LPSECURITY_ATTRIBUTES sa, BOOL initial_owner, LPCSTR name, bool create) {
    try {
        DWORD error = ERROR_SUCCESS;
        if (!qor::win::security_attributes_valid(sa, &error)) {
            SetLastError(error);
            return nullptr;
        }
        std::shared_ptr<Mutex> m;
        bool created = true;
        if (!name || !*name) {
            if (!create) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return nullptr;
            }
            m = Mutex::create_private();
            if (m && initial_owner) m->wait(0);
        } else {
            std::string object;
            if (!qor::win::normalize_object_name(name, &object, &error)) {
                SetLastError(error);
                return nullptr;
            }
            m = Mutex::open_named(object, create, create && initial_owner, &created);
        }
        if (!m) return nullptr;
        HANDLE h = qor::win::insert_handle(std::move(m));
        if (h) SetLastError(created || !create ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
        return h;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

}  // namespace

QORWIN_API HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCSTR lpName) {
    return open_or_create(lpMutexAttributes, bInitialOwner, lpName, true);
}

QORWIN_API HANDLE WINAPI OpenMutexA(DWORD, BOOL, LPCSTR lpName) {
    return open_or_create(nullptr, FALSE, lpName, false);
}

QORWIN_API BOOL WINAPI ReleaseMutex(HANDLE hMutex) {
    // Releasing never blocks: done without taking a reference, on the lock-free path when it can.
    auto release = [](qor::win::Object* obj) {
        if (!obj || typeid(*obj) != typeid(Mutex)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        return static_cast<Mutex*>(obj)->release() ? TRUE : FALSE;
    };
    if (qor::win::LockFreeRef fast(hMutex); fast.object()) return release(fast.object());
    return qor::win::with_handle(hMutex, [&](const std::shared_ptr<qor::win::Object>* entry) {
        return release(entry ? entry->get() : nullptr);
    });
}

QORWIN_API BOOL WINAPI InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor, DWORD dwRevision) {
    if (!pSecurityDescriptor) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (dwRevision != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);  // "unknown revision" on Windows
        return FALSE;
    }
    *static_cast<SECURITY_DESCRIPTOR*>(pSecurityDescriptor) = SECURITY_DESCRIPTOR{};
    static_cast<SECURITY_DESCRIPTOR*>(pSecurityDescriptor)->Revision = SECURITY_DESCRIPTOR_REVISION;
    return TRUE;
}

QORWIN_API BOOL WINAPI SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, BOOL bDaclPresent,
                                                 PACL pDacl, BOOL bDaclDefaulted) {
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(pSecurityDescriptor);
    if (!sd) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return FALSE;
    }
    sd->Control &= ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED);
    if (bDaclPresent) {
        sd->Control |= SE_DACL_PRESENT;
        if (bDaclDefaulted) sd->Control |= SE_DACL_DEFAULTED;
        sd->Dacl = pDacl;
    } else {
        sd->Dacl = nullptr;
    }
    return TRUE;
}
