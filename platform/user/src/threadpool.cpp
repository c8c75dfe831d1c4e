// RegisterWaitForSingleObject: each registration waits on its own pool thread and runs its
// callback there; UnregisterWait(Ex) cancels the wait at once and can wait for a running callback.
#include <thread>

#include "sync_objects.h"

namespace qor::win {
namespace {

// Keeps registered waits going until they fire for the last time or are cancelled.
// RegisterWaitForSingleObject puts a Registration in the handle table and starts a detached thread
// in run(), which holds its own reference and so outlives the handle. run() alternates between
// waiting on the target and calling the callback. It meets cancel() under lock_: either the worker
// sees cancelled_ before it starts the callback, or cancel() sees running_ and leaves the
// completion event for the worker to set.
class Registration : public Object {
public:
    Registration(std::shared_ptr<Object> target, WAITORTIMERCALLBACK cb, PVOID ctx, DWORD ms, bool once)
        : target_(std::move(target)), callback_(cb), context_(ctx), timeout_(ms), once_(once) {}

    void run() {
        // Stored before the first callback, so that on_worker() can recognise a callback that
        // unregisters itself.
        worker_ = current_thread_id();
        for (;;) {
            DWORD r = wait_cancellable(*target_, timeout_, cancelled_);
            // An abandoned mutex counts as signalled; a result outside these three ends the worker
            // without a callback.
            if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED && r != WAIT_TIMEOUT) break;
            {
                std::lock_guard lock(lock_);
                if (cancelled_) {
                    // Unregistered while the wait succeeded: a mutex taken for nobody goes back.
                    if (r != WAIT_TIMEOUT)
                        if (auto* m = dynamic_cast<Mutex*>(target_.get())) m->release();
                    break;
                }
                // Set under the same lock as the check of cancelled_, so cancel() cannot slip in
                // between and report that nothing runs.
                running_ = true;
            }
            // Called without lock_, because the callback may unregister its own wait, and cancel()
            // takes that lock.
            callback_(context_, r == WAIT_TIMEOUT ? TRUE : FALSE);
            std::shared_ptr<Event> completion;
            {
                std::lock_guard lock(lock_);
                running_ = false;
                completion = std::move(completion_);
            }
            cv_.notify_all();
            if (completion) completion->set();
            // A timeout uses up a one-shot registration too. Without once_, the wait starts over:
            // with a timeout of 1000 and a target that stays unsignalled, the callback runs about
            // once a second.
            if (once_) break;
        }
        {
            std::lock_guard lock(lock_);
            exited_ = true;
        }
        cv_.notify_all();
    }

    // Stops further callbacks. With a completion event, it is set once no callback runs.
    // Returns whether a callback was still running.
    bool cancel(std::shared_ptr<Event> completion) {
        bool running;
        {
            std::lock_guard lock(lock_);
            cancelled_ = true;
            running = running_;
            // Kept for the worker only while a callback runs; otherwise the event is set below,
            // straight away.
            if (running) completion_ = completion;
        }
        // Comes after cancelled_ is set, so a worker woken by this finds the flag already true.
        interrupt_waiters(*target_);
        if (!running && completion) completion->set();
        return running;
    }

    // Until no callback runs and the worker has left its wait for good.
    void wait_for_worker() {
        std::unique_lock lock(lock_);
        cv_.wait(lock, [&] { return !running_ && exited_; });
    }

    bool on_worker() const { return worker_.load() == current_thread_id(); }

    void on_close() override { cancel(nullptr); }

private:
    const std::shared_ptr<Object> target_;
    const WAITORTIMERCALLBACK callback_;
    const PVOID context_;
    const DWORD timeout_;
    const bool once_;
    // Written under lock_, but atomic because wait_cancellable receives it while the lock is not
    // held.
    std::atomic<bool> cancelled_{false};
    std::atomic<DWORD> worker_{0};
    std::mutex lock_;  // guards running_, exited_ and completion_
    std::condition_variable cv_;
    bool running_ = false;
    bool exited_ = false;
    std::shared_ptr<Event> completion_;
};

}  // namespace
}  // namespace qor::win

using qor::win::Registration;

QORWIN_API BOOL WINAPI RegisterWaitForSingleObject(PHANDLE phNewWaitObject, HANDLE hObject,
                                                   WAITORTIMERCALLBACK Callback, PVOID Context, ULONG dwMilliseconds,
                                                   ULONG dwFlags) {
    if (!phNewWaitObject || !Callback) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    try {
        auto target = qor::win::lookup_handle(hObject);
        if (!target) return FALSE;
        auto reg = std::make_shared<Registration>(std::move(target), Callback, Context, dwMilliseconds,
                                                  (dwFlags & WT_EXECUTEONLYONCE) != 0);
        // Inserted before the thread starts, so a failed insert leaves no worker to stop.
        HANDLE h = qor::win::insert_handle(reg);
        if (!h) return FALSE;
        try {
            std::thread([reg] { reg->run(); }).detach();
        } catch (...) {
            // Without a worker the registration could never fire, so its handle is withdrawn
            // again.
            qor::win::remove_handle(h);
            SetLastError(ERROR_NO_SYSTEM_RESOURCES);
            return FALSE;
        }
        *phNewWaitObject = h;
        return TRUE;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

// CompletionEvent picks the mode: null returns at once, INVALID_HANDLE_VALUE blocks until the
// worker is done, and an event handle returns at once and has that event set when no callback
// runs.
QORWIN_API BOOL WINAPI UnregisterWaitEx(HANDLE WaitHandle, HANDLE CompletionEvent) {
    try {
        auto reg = qor::win::lookup_handle_as<Registration>(WaitHandle);
        if (!reg) return FALSE;
        std::shared_ptr<qor::win::Event> completion;
        if (CompletionEvent && CompletionEvent != INVALID_HANDLE_VALUE) {
            // Resolved before anything is removed, so a bad event handle leaves the registration
            // working.
            completion = qor::win::lookup_handle_as<qor::win::Event>(CompletionEvent);
            if (!completion) return FALSE;
        }
        qor::win::remove_handle(WaitHandle);
        bool running = reg->cancel(completion);
        if (CompletionEvent == INVALID_HANDLE_VALUE) {
            if (!reg->on_worker()) {
                reg->wait_for_worker();
                return TRUE;
            }
            // Called from its own callback: waiting would never end.
            running = true;
        } else if (completion) {
            return TRUE;
        }
        if (running) {
            SetLastError(ERROR_IO_PENDING);  // unregistered; the running callback finishes alone
            return FALSE;
        }
        return TRUE;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

QORWIN_API BOOL WINAPI UnregisterWait(HANDLE WaitHandle) { return UnregisterWaitEx(WaitHandle, nullptr); }
