// Shared memory segments that hold the robust mutexes of named objects.
//
// One segment per object name and system root, "/qorpxi.<root hash>.<name hash>". Whoever opens or
// closes a segment holds an flock on it, so creation, the user list and removal never race. The
// segment is removed when its last user process closes it; users that died are pruned, so a
// segment left behind by crashed processes is taken over as a fresh object.
#include "named_mutex.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <unordered_set>
#include <vector>

#include "errno_table.h"
#include "qorbase/root.h"

namespace qor::win {
namespace {

constexpr uint32_t kMagic = 0x58544d51;  // "QMTX"
// The pthread mutex layout differs between 32-bit and 64-bit processes.
constexpr uint32_t kAbi = sizeof(void*) * 8;
constexpr size_t kSegmentSize = 4096;
constexpr int kMaxUsers = 200;

struct Layout {
    uint32_t magic;  // written last: a segment without it was never finished
    uint32_t abi;
    uint32_t kind;
    uint32_t sticky;       // the user list overflowed: never remove the segment
    uint32_t robust;       // the lock reports a dead owner
    uint32_t manual;       // event: manual reset
    uint32_t event_state;  // event: 1 set, 0 clear; waiters sleep on it as a futex
    char name[MAX_PATH + 4];
    int32_t user_pid[kMaxUsers];
    uint32_t user_refs[kMaxUsers];
    int32_t owner_pid;  // mutex: the process whose thread holds the lock, 0 when none
    alignas(64) pthread_mutex_t lock;
};
static_assert(sizeof(Layout) <= kSegmentSize, "segment layout outgrew its page");

uint64_t fnv1a(const std::string& s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

std::string canonical_root() {
    auto r = qor::base::root();
    if (!r) return {};
    char buf[PATH_MAX];
    if (realpath(r->c_str(), buf)) return buf;
    return *r;
}

bool process_alive(int32_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// Drops users that died without closing. Returns the number still alive.
int prune_users(Layout* l) {
    int live = 0;
    for (int i = 0; i < kMaxUsers; ++i) {
        if (l->user_pid[i] == 0) continue;
        if (process_alive(l->user_pid[i])) {
            ++live;
        } else {
            l->user_pid[i] = 0;
            l->user_refs[i] = 0;
        }
    }
    return live;
}

void add_user(Layout* l) {
    int32_t self = getpid();
    int free_slot = -1;
    for (int i = 0; i < kMaxUsers; ++i) {
        if (l->user_pid[i] == self) {
            ++l->user_refs[i];
            return;
        }
        if (l->user_pid[i] == 0 && free_slot < 0) free_slot = i;
    }
    if (free_slot < 0) {
        l->sticky = 1;
        return;
    }
    l->user_pid[free_slot] = self;
    l->user_refs[free_slot] = 1;
}

void remove_user(Layout* l) {
    int32_t self = getpid();
    for (int i = 0; i < kMaxUsers; ++i) {
        if (l->user_pid[i] == self) {
            if (--l->user_refs[i] == 0) l->user_pid[i] = 0;
            return;
        }
    }
}

void lock_file(int fd, int op) {
    while (flock(fd, op) != 0 && errno == EINTR) {
    }
}

// Shared memory that runs out is memory, not a full disk.
DWORD error_from_errno(int e) { return e == ENOSPC ? ERROR_NOT_ENOUGH_MEMORY : win32_from_errno(e); }

// Whether the kernel walks our threads' robust lists when they die. qemu-user does not, though
// glibc still makes robust mutexes there.
bool kernel_tracks_robust_lists() {
    static const bool tracked = [] {
        void* head = nullptr;
        size_t len = 0;
        return syscall(SYS_get_robust_list, 0, &head, &len) == 0;
    }();
    return tracked;
}

// Robust when the system supports it; process-shared; errors on misuse.
bool init_lock(pthread_mutex_t* m, bool shared, bool* robust) {
    for (bool want_robust : {true, false}) {
        pthread_mutexattr_t a;
        pthread_mutexattr_init(&a);
        pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ERRORCHECK);
        if (shared) pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
        if (want_robust) pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
        int rc = pthread_mutex_init(m, &a);
        pthread_mutexattr_destroy(&a);
        if (rc == 0) {
            *robust = want_robust && kernel_tracks_robust_lists();
            return true;
        }
    }
    return false;
}

// Segments this process has open. At exit they are closed as Windows closes a dying process's
// handles, so a process that never called CloseHandle leaves nothing behind.
struct OpenSegments {
    std::mutex lock;  // guards all
    std::unordered_set<SharedSegment*> all;
};

OpenSegments& open_segments() {
    static OpenSegments* s = new OpenSegments;  // never destroyed: used by the exit handler
    return *s;
}

void close_segments_at_exit() {
    auto& s = open_segments();
    std::lock_guard guard(s.lock);
    for (SharedSegment* seg : s.all) seg->detach();
    s.all.clear();
}

}  // namespace

std::string shm_name_for(const std::string& object_name) {
    char buf[64];
    snprintf(buf, sizeof buf, "/qorpxi.%016llx.%016llx", static_cast<unsigned long long>(fnv1a(canonical_root())),
             static_cast<unsigned long long>(fnv1a(object_name)));
    return buf;
}

bool security_attributes_valid(const SECURITY_ATTRIBUTES* sa, DWORD* error) {
    if (!sa || !sa->lpSecurityDescriptor) return true;
    auto* sd = static_cast<const SECURITY_DESCRIPTOR*>(sa->lpSecurityDescriptor);
    if (sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
        *error = ERROR_INVALID_SECURITY_DESCR;
        return false;
    }
    return true;
}

bool init_private_lock(pthread_mutex_t* m, bool* robust) { return init_lock(m, false, robust); }

SharedSegment::~SharedSegment() {
    {
        auto& s = open_segments();
        std::lock_guard guard(s.lock);
        if (!s.all.erase(this)) return;  // already detached at exit
    }
    detach();
    munmap(base_, kSegmentSize);
}

void SharedSegment::keep_until_exit(std::shared_ptr<SharedSegment> seg) {
    static auto* kept = new std::vector<std::shared_ptr<SharedSegment>>;  // never destroyed
    auto& segs = open_segments();
    std::lock_guard guard(segs.lock);
    try {
        kept->push_back(std::move(seg));
    } catch (...) {
        // Out of memory: keeping the segment matters more than this one allocation.
        new std::shared_ptr<SharedSegment>(std::move(seg));
    }
}

void SharedSegment::detach() {
    auto* l = static_cast<Layout*>(base_);
    lock_file(fd_.get(), LOCK_EX);
    remove_user(l);
    if (prune_users(l) == 0 && !l->sticky) shm_unlink(shm_name_.c_str());
    lock_file(fd_.get(), LOCK_UN);
    fd_.reset();
}

pthread_mutex_t* SharedSegment::lock() const { return &static_cast<Layout*>(base_)->lock; }

int32_t* SharedSegment::owner_pid() const { return &static_cast<Layout*>(base_)->owner_pid; }

bool SharedSegment::robust() const { return static_cast<Layout*>(base_)->robust != 0; }

bool SharedSegment::manual_reset() const { return static_cast<Layout*>(base_)->manual != 0; }

uint32_t* SharedSegment::event_word() const { return &static_cast<Layout*>(base_)->event_state; }

std::shared_ptr<SharedSegment> SharedSegment::open(const std::string& name, const SegmentRequest& req, bool* created) {
    const bool create = req.create;
    std::string shm = shm_name_for(name);
    // A closer may remove the segment between our open and our lock; then we try again.
    for (int attempt = 0; attempt < 16; ++attempt) {
        qor::base::UniqueFd owned(
            shm_open(shm.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), qor::base::kOwnerFileMode));
        const int fd = owned.get();
        if (!owned) {
            SetLastError(error_from_errno(errno));
            return nullptr;
        }
        lock_file(fd, LOCK_EX);
        struct stat st;
        if (fstat(fd, &st) != 0 || st.st_nlink == 0) continue;
        auto fail = [&](DWORD err, bool remove) {
            if (remove) shm_unlink(shm.c_str());
            lock_file(fd, LOCK_UN);
            owned.reset();
            SetLastError(err);
            return nullptr;
        };
        if (static_cast<size_t>(st.st_size) < kSegmentSize) {
            if (!create) return fail(ERROR_FILE_NOT_FOUND, false);
            if (ftruncate(fd, kSegmentSize) != 0) return fail(error_from_errno(errno), false);
        }
        void* base = mmap(nullptr, kSegmentSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (base == MAP_FAILED) return fail(error_from_errno(errno), false);
        auto* l = static_cast<Layout*>(base);
        bool fresh = l->magic != kMagic || (prune_users(l) == 0 && !l->sticky);
        if (fresh && !create) {
            munmap(base, kSegmentSize);
            return fail(ERROR_FILE_NOT_FOUND, true);
        }
        if (fresh) {
            memset(base, 0, kSegmentSize);
            l->abi = kAbi;
            l->kind = req.kind;
            memcpy(l->name, name.data(), std::min(name.size(), sizeof l->name - 1));
            if (req.kind == kSharedMutex) {
                bool is_robust = false;
                if (!init_lock(&l->lock, true, &is_robust)) {
                    munmap(base, kSegmentSize);
                    return fail(ERROR_GEN_FAILURE, true);
                }
                l->robust = is_robust;
                if (req.lock_if_new) pthread_mutex_lock(&l->lock);
            } else {
                l->manual = req.manual_reset;
                l->event_state = req.initially_set;
            }
            __atomic_store_n(&l->magic, kMagic, __ATOMIC_RELEASE);
        } else {
            DWORD err = ERROR_SUCCESS;
            if (l->kind != req.kind || strncmp(l->name, name.c_str(), sizeof l->name) != 0)
                err = ERROR_INVALID_HANDLE;  // another kind of object has this name
            else if (req.kind == kSharedMutex && l->abi != kAbi)
                err = ERROR_NOT_SUPPORTED;  // a 32-bit and a 64-bit process cannot share the lock
            if (err != ERROR_SUCCESS) {
                munmap(base, kSegmentSize);
                return fail(err, false);
            }
        }
        add_user(l);
        lock_file(fd, LOCK_UN);
        std::shared_ptr<SharedSegment> seg;
        try {
            seg = std::shared_ptr<SharedSegment>(new SharedSegment(shm, std::move(owned), base));
        } catch (...) {
            lock_file(fd, LOCK_EX);
            remove_user(l);
            lock_file(fd, LOCK_UN);
            owned.reset();
            munmap(base, kSegmentSize);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        {
            static std::once_flag exit_hook;
            std::call_once(exit_hook, [] { atexit(close_segments_at_exit); });
            auto& segs = open_segments();
            std::lock_guard guard(segs.lock);
            segs.all.insert(seg.get());
        }
        *created = fresh;
        return seg;
    }
    SetLastError(ERROR_GEN_FAILURE);
    return nullptr;
}

}  // namespace qor::win
