// Threads: CreateThread, thread ids, the pseudo handles, GetExitCodeThread.
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "errno_table.h"
#include "sync_objects.h"

namespace qor::win {

namespace {

// Starts threads and answers questions about process and thread identity. CreateThread fills a
// StartBlock and passes it to thread_main through a heap-allocated shared_ptr; the new thread
// records its id there and sets `started`, which the creator awaits before it builds the handle.
// The exit code takes another path: thread_main stores it in the Completion that StartBlock and
// ThreadObject share, so GetExitCodeThread can read it after the block is gone.
std::atomic<pid_t> g_pid{0};

// Runs in the child after a fork; the zero makes the next current_process_id call ask the kernel
// again.
void forget_pid() { g_pid.store(0, std::memory_order_relaxed); }

}  // namespace

pid_t current_process_id() {
    // Zero means nothing is cached. Relaxed order is enough: the id guards no other data, and
    // racing first callers store the same value.
    pid_t pid = g_pid.load(std::memory_order_relaxed);
    if (pid) return pid;
    // glibc no longer caches getpid; a forked child must not keep its parent's id.
    static const int registered = ::pthread_atfork(nullptr, nullptr, forget_pid);
    (void)registered;
    pid = ::getpid();
    g_pid.store(pid, std::memory_order_relaxed);
    return pid;
}

namespace {

struct StartBlock {
    LPTHREAD_START_ROUTINE routine;
    LPVOID parameter;
    std::shared_ptr<Completion> completion;
    Event started{true, false};
    // Written by the new thread before it sets `started` and read by the creator after the wait,
    // so it needs no lock.
    DWORD tid = 0;
};

void* thread_main(void* p) {
    // The block is shared with the creator, which waits for `started` to learn our id.
    std::shared_ptr<StartBlock> block = std::move(*static_cast<std::shared_ptr<StartBlock>*>(p));
    // Frees just the heap holder; the reference moved into `block` keeps the StartBlock alive even
    // after the creator has returned.
    delete static_cast<std::shared_ptr<StartBlock>*>(p);
    block->tid = current_thread_id();
    block->started.set();
    DWORD code = block->routine(block->parameter);
    block->completion->finish(code);
    return nullptr;
}

}  // namespace
}  // namespace qor::win

using qor::win::Completion;
using qor::win::ThreadObject;

QORWIN_API HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                                      LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId) {
    if (!lpStartAddress) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (dwCreationFlags & ~DWORD(STACK_SIZE_PARAM_IS_A_RESERVATION)) {
        SetLastError(ERROR_NOT_SUPPORTED);  // no suspended threads here
        return nullptr;
    }
    try {
        auto block = std::make_shared<qor::win::StartBlock>();
        block->routine = lpStartAddress;
        block->parameter = lpParameter;
        block->completion = std::make_shared<Completion>();

        pthread_attr_t attr;
        pthread_attr_init(&attr);
        // Nothing joins these threads: their result travels through the Completion, so the pthread
        // can free itself.
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        if (dwStackSize) {
            size_t page = size_t(sysconf(_SC_PAGESIZE));
            // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192. The minimum is
            // enforced next because pthread_attr_setstacksize rejects a smaller size.
            size_t size = (size_t(dwStackSize) + page - 1) / page * page;
            if (size < size_t(PTHREAD_STACK_MIN)) size = PTHREAD_STACK_MIN;
            pthread_attr_setstacksize(&attr, size);
        }
        pthread_t thread;
        // pthread_create carries one plain pointer, so the reference travels in a heap object.
        // thread_main owns it once the thread starts; on failure it is deleted here.
        auto* arg = new std::shared_ptr<qor::win::StartBlock>(block);
        int rc = pthread_create(&thread, &attr, qor::win::thread_main, arg);
        pthread_attr_destroy(&attr);
        if (rc != 0) {
            delete arg;
            SetLastError(qor::win::win32_from_errno(rc));
            return nullptr;
        }
        block->started.wait(INFINITE);
        HANDLE h = qor::win::insert_handle(std::make_shared<ThreadObject>(block->completion, block->tid));
        if (!h) return nullptr;  // the thread runs on, as it would with its handle closed
        if (lpThreadId) *lpThreadId = block->tid;
        return h;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

QORWIN_API BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
    if (!lpExitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A thread that asks about itself is still running, so no lookup is needed.
    if (hThread == qor::win::current_thread_pseudo()) {
        *lpExitCode = STILL_ACTIVE;
        return TRUE;
    }
    auto t = qor::win::lookup_handle_as<ThreadObject>(hThread);
    if (!t) return FALSE;
    *lpExitCode = t->completion->exit_code();
    return TRUE;
}

QORWIN_API HANDLE WINAPI GetCurrentThread(void) { return qor::win::current_thread_pseudo(); }

QORWIN_API DWORD WINAPI GetCurrentThreadId(void) { return qor::win::current_thread_id(); }
