// Lock-free handle lookups. A reader names the object it is about to use in its thread's hazard
// record and checks the mirror again, with only a compiler fence in between; a closer takes the
// object out of the mirror, makes every thread of the process pass a full memory barrier
// (membarrier), and waits until no record names the object before it lets the object go. The hot
// path so costs no atomic read-modify-write; closing costs a system call. Where membarrier is
// missing (qemu-user), nothing is mirrored and every lookup takes the table lock. A record is its
// thread's own thread-local (no pointer to chase on the hot path); the key destructor takes it off
// the closers' list before the thread's memory goes.
#include "lock_free_lookup.h"

#include <linux/membarrier.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace qor::win {

constinit thread_local Hazard t_hazard;
std::atomic<Object*> g_lock_free_mirror[kLockFreeSlots];

namespace {

pthread_mutex_t g_records_lock = PTHREAD_MUTEX_INITIALIZER;
Hazard* g_records = nullptr;
pthread_key_t g_record_key;  // its destructor takes the record off the list when the thread ends

int membarrier(int cmd) { return int(syscall(SYS_membarrier, cmd, 0, 0)); }

void unlink_locked(Hazard* h) {
    if (h->prev)
        h->prev->next = h->next;
    else
        g_records = h->next;
    if (h->next) h->next->prev = h->prev;
    h->prev = h->next = nullptr;
    h->listed = false;
}

void retire(void* record) {
    auto* h = static_cast<Hazard*>(record);
    pthread_mutex_lock(&g_records_lock);
    unlink_locked(h);
    h->retired = true;
    pthread_mutex_unlock(&g_records_lock);
}

// A forked child has only the forking thread: the others' records are gone with them, and the
// list's lock may have been held by one of them.
void after_fork_in_child() {
    pthread_mutex_init(&g_records_lock, nullptr);
    Hazard* own = t_hazard.listed ? &t_hazard : nullptr;
    g_records = own;
    if (own) own->prev = own->next = nullptr;
}

bool supported() {
    static const bool ok = membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0 &&
                           pthread_key_create(&g_record_key, retire) == 0 &&
                           pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;
    return ok;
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
        g_lock_free_mirror[index].store(obj, std::memory_order_release);
}

Object* unpublish_lock_free(size_t index) {
    if (index >= kLockFreeSlots) return nullptr;
    return g_lock_free_mirror[index].exchange(nullptr, std::memory_order_relaxed);
}

void wait_for_lock_free_readers(Object* obj) {
    barrier_on_every_thread();
    // A reader never takes the list's lock while its record names an object, so holding it here
    // cannot keep the awaited reader from finishing; it keeps an ending thread's record in place.
    pthread_mutex_lock(&g_records_lock);
    for (Hazard* h = g_records; h; h = h->next)
        while (h->object.load(std::memory_order_acquire) == obj) sched_yield();
    pthread_mutex_unlock(&g_records_lock);
}

bool list_own_hazard() {
    Hazard* h = &t_hazard;
    if (h->retired) return false;
    pthread_mutex_lock(&g_records_lock);
    h->next = g_records;
    if (g_records) g_records->prev = h;
    g_records = h;
    h->listed = true;
    pthread_mutex_unlock(&g_records_lock);
    if (pthread_setspecific(g_record_key, h) != 0) {
        retire(h);
        return false;
    }
    return true;
}

}  // namespace qor::win
