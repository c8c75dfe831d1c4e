// System threads, the kernel handles that name them and the references that keep their objects.
// A thread object is a dispatcher object, signalled when the thread ends.
#include <pthread.h>

#include <map>
#include <set>

#include "devices.h"
#include "internal.h"

namespace qor::kernel {
namespace {

constexpr UCHAR kThreadObject = 6;

struct ThreadObject {
    DISPATCHER_HEADER Header;  // first: waits treat the object as a dispatcher object
    int refs = 0;              // guarded by g_objects
    PKSTART_ROUTINE start = nullptr;
    PVOID context = nullptr;
};

// Guards both containers, the handle counter and every refs count. SignalState belongs to the
// dispatcher lock instead. Where both are needed, this one is taken first, as in
// system_threads_of.
std::mutex g_objects;
std::set<ThreadObject*> g_threads;             // live thread objects
std::map<uintptr_t, ThreadObject*> g_handles;  // kernel handle -> object (one reference each)
uintptr_t g_next_handle = 0x80000004u;
// Set by run for the length of a system thread and null on other threads, which is how
// PsTerminateSystemThread tells them apart.
thread_local ThreadObject* t_self = nullptr;

// The count drops and the object leaves g_threads under one lock, so a lookup in the set never
// meets an object whose count is already zero. The caller must not hold g_objects.
void release(ThreadObject* t) {
    bool last;
    {
        std::lock_guard lock(g_objects);
        last = --t->refs == 0;
        if (last) g_threads.erase(t);
    }
    if (last) delete t;
}

void* run(void* arg) {
    auto* t = static_cast<ThreadObject*>(arg);
    t_self = t;
    // Runs on return and on PsTerminateSystemThread's unwind alike.
    struct End {
        ThreadObject* t;
        ~End() {
            if (KeGetCurrentIrql() != PASSIVE_LEVEL)
                report_bug_check("IRQL_NOT_LESS_OR_EQUAL", "a system thread ended above PASSIVE_LEVEL");
            {
                // This lock is let go before release takes g_objects. Nesting them here would
                // reverse the order of system_threads_of and could deadlock.
                std::lock_guard lock(dispatcher_lock());
                t->Header.SignalState = 1;
                signal_waiters(&t->Header);
            }
            t_self = nullptr;
            // Comes after the signal, since without the thread's own reference the object may be
            // deleted here.
            release(t);
        }
    } end{t};
    t->start(t->context);
    return nullptr;
}

}  // namespace

// Drops a reference to a thread object; false when the pointer is no thread object.
bool release_thread_object(PVOID object) {
    // The pointer is only compared by address until it is found in the set, so ObDereferenceObject
    // can try any object here first.
    auto* t = static_cast<ThreadObject*>(object);
    {
        std::lock_guard lock(g_objects);
        if (!g_threads.count(t)) return false;
    }
    release(t);
    return true;
}

// Counts threads still running whose start routine lies in the module. One that has ended but is
// kept by an open handle is signalled, so it is left out.
size_t system_threads_of(void* module) {
    std::lock_guard lock(g_objects);
    size_t n = 0;
    std::lock_guard dispatcher(dispatcher_lock());
    for (ThreadObject* t : g_threads)
        if (t->Header.SignalState == 0 && in_module(reinterpret_cast<const void*>(t->start), module)) n++;
    return n;
}

}  // namespace qor::kernel

using namespace qor::kernel;

namespace {
// Object types are compared by address only.
struct {
    int unused;
} g_thread_type;
POBJECT_TYPE g_thread_type_ptr = reinterpret_cast<POBJECT_TYPE>(&g_thread_type);
}  // namespace

extern "C" {

POBJECT_TYPE* PsThreadType = &g_thread_type_ptr;

NTSTATUS NTAPI PsCreateSystemThread(PHANDLE handle, ULONG, POBJECT_ATTRIBUTES, HANDLE, PCLIENT_ID client_id,
                                    PKSTART_ROUTINE start, PVOID context) {
    if (!handle || !start) return STATUS_INVALID_PARAMETER;
    *handle = nullptr;
    auto* t = new (std::nothrow) ThreadObject;
    if (!t) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(&t->Header, 0, sizeof(t->Header));
    t->Header.Type = kThreadObject;
    InitializeListHead(&t->Header.WaitListHead);
    t->start = start;
    t->context = context;
    // Set before the thread exists, so either side may finish first: a thread that ends at once
    // leaves 1, and ZwClose then takes it to 0 and deletes the object.
    t->refs = 2;  // the handle and the running thread
    uintptr_t h;
    {
        std::lock_guard lock(g_objects);
        g_threads.insert(t);
        h = g_next_handle;
        g_next_handle += 4;
        g_handles[h] = t;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    // The thread may run and even end before this call returns, so the object is registered
    // beforehand, and the start routine cannot count on *handle being filled in.
    int err = pthread_create(&tid, &attr, run, t);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        {
            std::lock_guard lock(g_objects);
            g_handles.erase(h);
            g_threads.erase(t);
        }
        // run never started, so neither reference will be released and the object is deleted
        // directly.
        delete t;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *handle = reinterpret_cast<HANDLE>(h);
    if (client_id) {
        client_id->UniqueProcess = reinterpret_cast<HANDLE>(uintptr_t(4));  // the System process
        client_id->UniqueThread = reinterpret_cast<HANDLE>(h);
    }
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI PsTerminateSystemThread(NTSTATUS) {
    if (!t_self) return STATUS_INVALID_PARAMETER;  // not a system thread
    // Unwinds the stack back to run, whose End signals the object and drops the thread's
    // reference. The exit status is ignored.
    pthread_exit(nullptr);
}

NTSTATUS NTAPI ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK, POBJECT_TYPE type, KPROCESSOR_MODE mode,
                                         PVOID* object, PVOID) {
    if (!object) return STATUS_INVALID_PARAMETER;
    *object = nullptr;
    if (mode != KernelMode) return STATUS_ACCESS_DENIED;  // kernel handles only
    if (type && type != *PsThreadType) return STATUS_OBJECT_TYPE_MISMATCH;
    std::lock_guard lock(g_objects);
    auto it = g_handles.find(reinterpret_cast<uintptr_t>(handle));
    if (it == g_handles.end()) return STATUS_INVALID_HANDLE;
    // Counted under the same lock as the lookup, so a ZwClose on another thread cannot free the
    // object in between. The caller gives it back with ObDereferenceObject.
    it->second->refs++;
    *object = it->second;
    return STATUS_SUCCESS;
}

VOID NTAPI ObfReferenceObject(PVOID object) {
    std::lock_guard lock(g_objects);
    auto* t = static_cast<ThreadObject*>(object);
    if (g_threads.count(t))
        t->refs++;
    else
        debug_line("*** ObReferenceObject: not an object of the kernel host");
}

VOID NTAPI ObDereferenceObject(PVOID object) {
    if (!object || release_thread_object(object) || release_wmi_block(object)) return;
    debug_line("*** ObDereferenceObject: not an object of the kernel host");
}

NTSTATUS NTAPI ZwClose(HANDLE handle) {
    ThreadObject* t;
    {
        std::lock_guard lock(g_objects);
        auto it = g_handles.find(reinterpret_cast<uintptr_t>(handle));
        if (it == g_handles.end()) return STATUS_INVALID_HANDLE;
        t = it->second;
        // A second close of the same value finds nothing and fails. A running thread is not
        // stopped, as it holds its own reference.
        g_handles.erase(it);
    }
    release(t);
    return STATUS_SUCCESS;
}

}  // extern "C"
