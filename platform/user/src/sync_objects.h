// Kernel objects of the sync family as qorwin keeps them: events, mutexes, and the "signalled once
// done" state that threads and processes share.
#pragma once

#include <pthread.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "handle_table.h"

namespace qor::win {

// The calling thread's id (the kernel thread id), cached per thread. Inline: every mutex wait and
// release asks for it.
inline thread_local DWORD t_thread_id = 0;
inline DWORD current_thread_id() {
    DWORD tid = t_thread_id;
    if (tid == 0) tid = t_thread_id = DWORD(syscall(SYS_gettid));
    return tid;
}
// The process id, without a system call: a named mutex stamps it on every acquisition.
pid_t current_process_id();

// CLOCK_MONOTONIC time `ms` milliseconds from now, for absolute-deadline waits.
timespec monotonic_deadline(DWORD ms);

// Pseudo handles, as Windows defines them.
inline HANDLE current_process_pseudo() { return reinterpret_cast<HANDLE>(intptr_t(-1)); }
inline HANDLE current_thread_pseudo() { return reinterpret_cast<HANDLE>(intptr_t(-2)); }

// Returned by Event::wait_or_cancel when the cancel flag ended the wait.
constexpr DWORD kWaitCancelled = 0xFFFFFFFEu;

class Event : public Object {
public:
    Event(bool manual_reset, bool initially_set) : manual_(manual_reset), set_(initially_set) {}
    DWORD wait(DWORD ms) override;
    // Also ends (kWaitCancelled) once `cancel` is true and interrupt() has been called.
    DWORD wait_or_cancel(DWORD ms, const std::atomic<bool>& cancel);
    void set();
    void reset();
    void interrupt();  // wakes every waiter so it re-checks its cancel flag
    bool is_set();

private:
    std::mutex lock_;  // guards set_
    std::condition_variable cv_;
    const bool manual_;
    bool set_;
};

// Objects whose waitable state is an event (threads, processes) expose it, so that registered
// waits on them can be cancelled at once.
class EventBacked {
public:
    virtual ~EventBacked() = default;
    virtual Event& signal() = 0;
};

// The end state of something that runs: a thread or a process. Signalled when it ends.
class Completion {
public:
    void finish(DWORD code) {
        exit_code_.store(code);
        done_.set();
    }
    DWORD exit_code() const { return exit_code_.load(); }
    bool finished() { return done_.is_set(); }
    Event& done() { return done_; }

private:
    Event done_{true, false};
    std::atomic<DWORD> exit_code_{STILL_ACTIVE};
};

// A thread handle's object (also the primary thread of a child process).
class ThreadObject : public Object, public EventBacked {
public:
    ThreadObject(std::shared_ptr<Completion> c, DWORD tid) : completion(std::move(c)), id(tid) {}
    DWORD wait(DWORD ms) override { return completion->done().wait(ms); }
    Event& signal() override { return completion->done(); }

    const std::shared_ptr<Completion> completion;
    const DWORD id;
};

class SharedSegment;

// A Windows mutex: owned by one thread, recursive for that thread, abandoned when the owner dies.
// The lock itself is a robust pthread mutex, private to the process for an unnamed mutex and in a
// POSIX shared memory segment of the system root for a named one. Owner and recursion count are
// per process: only a thread of this process can own the lock through this object.
class Mutex final : public Object {
public:
    // Unnamed. Returns nullptr (last error set) when the lock cannot be made.
    static std::shared_ptr<Mutex> create_private();
    // Named: opens the root's object of that name, creating it when `create` (owned by the
    // caller when `initial_owner`). `created` tells which happened. nullptr with the last error
    // set on failure (ERROR_FILE_NOT_FOUND when !create and it does not exist).
    static std::shared_ptr<Mutex> open_named(const std::string& name, bool create, bool initial_owner, bool* created);
    ~Mutex() override;

    DWORD wait(DWORD ms) override;
    bool try_wait(DWORD ms, DWORD* result) override;
    // Taken and released in tight loops by whole processes that share it.
    bool lock_free_lookup() const override { return true; }
    // false with ERROR_NOT_OWNER when the calling thread does not own it.
    bool release();
    // Whether the lock detects a dead owner on this system (robust futexes available).
    bool robust() const { return robust_; }

    Mutex(pthread_mutex_t* lock, bool robust, std::shared_ptr<SharedSegment> segment);

private:
    DWORD acquired(int rc, DWORD self);
    void take(DWORD self);  // records the calling thread as the owner, once

    pthread_mutex_t* lock_;  // in private_lock_ or in the shared segment
    bool robust_;
    std::shared_ptr<SharedSegment> segment_;  // null for an unnamed mutex
    int32_t* owner_pid_;                      // in the segment; null for an unnamed mutex
    std::unique_ptr<pthread_mutex_t> private_lock_;
    std::atomic<DWORD> owner_{0};  // thread id of the owner in this process, 0 when none here
    DWORD count_ = 0;              // recursion depth; touched by the owner only
    // The thread whose try_wait took the lock from a dead owner; its wait() finishes the taking.
    std::atomic<DWORD> abandoned_to_{0};
};

// Waits on any object; event-backed objects stop at once when `cancel` is set and interrupted,
// others are polled in short slices.
DWORD wait_cancellable(Object& obj, DWORD ms, const std::atomic<bool>& cancel);

// Wakes the waiters of an event-backed object (no effect on others).
void interrupt_waiters(Object& obj);

}  // namespace qor::win
