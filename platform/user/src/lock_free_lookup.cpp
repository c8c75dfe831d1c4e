// Lock-free handle lookups. A reader names the object it is about to use in its thread's hazard
// record and checks the mirror again, with only a compiler fence in between; a closer takes the
// object out of the mirror, makes every thread of the process pass a full memory barrier
// (membarrier), and waits until no record names the object before it lets the object go. The hot
// path so costs no atomic read-modify-write; closing costs a system call. Where membarrier is
// missing (qemu-user), nothing is mirrored and every lookup takes the table lock.
#include "lock_free_lookup.h"

#include <linux/membarrier.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <new>

namespace qor::win {

struct Hazard {
    std::atomic<Object*> object{nullptr};  // what the owning thread uses now
    std::atomic<bool> taken{false};        // a live thread owns the record
    Hazard* next = nullptr;                // records are never freed, only reused
};

namespace {

std::atomic<Object*> g_mirror[kLockFreeSlots];
std::atomic<Hazard*> g_hazards{nullptr};
thread_local Hazard* t_hazard = nullptr;
pthread_key_t g_hazard_key;  // its destructor gives the record back when the thread ends

int membarrier(int cmd) { return int(syscall(SYS_membarrier, cmd, 0, 0)); }

void free_record(Hazard* h) {
    h->object.store(nullptr, std::memory_order_relaxed);
    h->taken.store(false, std::memory_order_release);
}

void give_back(void* record) {
    free_record(static_cast<Hazard*>(record));
    t_hazard = nullptr;
}

// A forked child has only the forking thread: the others' records name nothing any more.
void after_fork_in_child() {
    for (Hazard* h = g_hazards.load(std::memory_order_acquire); h; h = h->next)
        if (h != t_hazard) free_record(h);
}

bool supported() {
    static const bool ok = membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0 &&
                           pthread_key_create(&g_hazard_key, give_back) == 0 &&
                           pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;
    return ok;
}

Hazard* own_hazard() {
    if (Hazard* h = t_hazard) return h;
    Hazard* h = g_hazards.load(std::memory_order_acquire);
    for (; h; h = h->next)
        if (!h->taken.load(std::memory_order_relaxed) && !h->taken.exchange(true, std::memory_order_acquire)) break;
    if (!h) {
        h = new (std::nothrow) Hazard;
        if (!h) return nullptr;
        h->taken.store(true, std::memory_order_relaxed);
        h->next = g_hazards.load(std::memory_order_relaxed);
        while (!g_hazards.compare_exchange_weak(h->next, h, std::memory_order_release, std::memory_order_relaxed)) {
        }
    }
    if (pthread_setspecific(g_hazard_key, h) != 0) {
        h->taken.store(false, std::memory_order_release);
        return nullptr;
    }
    t_hazard = h;
    return h;
}

// Every running thread of the process executes a full barrier before this returns.
void barrier_on_every_thread() {
    if (membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return;
    // A forked child is not registered yet.
    if (membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0 && membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0)
        return;
    std::atomic_thread_fence(std::memory_order_seq_cst);  // not expected once registered
}

}  // namespace

void publish_lock_free(size_t index, Object* obj) {
    if (index < kLockFreeSlots && obj->lock_free_lookup() && supported())
        g_mirror[index].store(obj, std::memory_order_release);
}

Object* unpublish_lock_free(size_t index) {
    if (index >= kLockFreeSlots) return nullptr;
    return g_mirror[index].exchange(nullptr, std::memory_order_relaxed);
}

void wait_for_lock_free_readers(Object* obj) {
    barrier_on_every_thread();
    for (Hazard* h = g_hazards.load(std::memory_order_acquire); h; h = h->next)
        while (h->object.load(std::memory_order_acquire) == obj) sched_yield();
}

LockFreeRef::LockFreeRef(HANDLE h) {
    size_t index = 0;
    if (!handle_index(h, &index) || index >= kLockFreeSlots) return;
    Object* obj = g_mirror[index].load(std::memory_order_acquire);
    if (!obj) return;
    Hazard* hazard = own_hazard();
    if (!hazard) return;
    hazard->object.store(obj, std::memory_order_relaxed);
    // The closer's membarrier stands in for a CPU fence here: either it sees our hazard, or we
    // see its unpublish.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (g_mirror[index].load(std::memory_order_acquire) != obj) {
        hazard->object.store(nullptr, std::memory_order_release);
        return;
    }
    object_ = obj;
    hazard_ = &hazard->object;
}

}  // namespace qor::win
