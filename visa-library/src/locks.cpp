#include "locks.h"

#include <signal.h>
#include <windows.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "lock_table.h"

namespace qor::visa {
namespace {

constexpr const char* kFolder = "C:\\Temp";
constexpr const char* kFile = "C:\\Temp\\qorvisa.locks";
constexpr const char* kMutex = "Local\\qorvisa.locks";
// Exists while some process holds a lock: each such process keeps a handle to it open (the object
// goes with the last handle, a dying process' included), so a session on an unlocked root learns
// there is nothing to read without touching the file.
constexpr const char* kHeldFlag = "Local\\qorvisa.locks.held";
constexpr auto kPollInterval = std::chrono::milliseconds(5);

unsigned long self() { return GetCurrentProcessId(); }

// A process whose id no longer answers holds nothing.
bool alive(unsigned long pid) { return ::kill(pid_t(pid), 0) == 0 || errno != ESRCH; }

LockTable read_table() {
    HANDLE file = CreateFileA(kFile, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    std::string text;
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) text.append(chunk, got);
    CloseHandle(file);
    return LockTable::parse(text);
}

// Written whole beside the table and moved over it, so a reader sees the old table or the new one.
bool write_table(const LockTable& table) {
    CreateDirectoryA(kFolder, nullptr);
    char next[MAX_PATH];
    snprintf(next, sizeof next, "%s.%lu", kFile, self());
    HANDLE file = CreateFileA(next, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const std::string text = table.text();
    DWORD wrote = 0;
    const bool ok = WriteFile(file, text.data(), DWORD(text.size()), &wrote, nullptr) && wrote == text.size();
    CloseHandle(file);
    return ok && MoveFileExA(next, kFile, MOVEFILE_REPLACE_EXISTING);
}

// Keeps this process' handle to the flag open exactly while it holds a lock (under the mutex).
void mark_held(const LockTable& table) {
    static HANDLE flag = nullptr;
    const bool holds = table.holds_any(self());
    if (holds && !flag) flag = CreateMutexA(nullptr, FALSE, kHeldFlag);
    if (!holds && flag) {
        CloseHandle(flag);
        flag = nullptr;
    }
}

bool any_lock_held() {
    HANDLE flag = OpenMutexA(SYNCHRONIZE, FALSE, kHeldFlag);
    if (!flag) return false;
    CloseHandle(flag);
    return true;
}

// Runs change on the table under the named mutex and stores what it made of it when it says so.
// VI_ERROR_SYSTEM_ERROR when the mutex or the file cannot be had.
template <typename Change>
ViStatus with_table(Change change) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, kMutex);
    if (!mutex) return VI_ERROR_SYSTEM_ERROR;
    const DWORD w = WaitForSingleObject(mutex, 10000);
    // An abandoned mutex is ours all the same: the table it guarded is whole (written by a move).
    if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) {
        CloseHandle(mutex);
        return VI_ERROR_SYSTEM_ERROR;
    }
    LockTable table = read_table();
    table.prune(alive);
    bool store = false;
    ViStatus st = change(table, store);
    if (store && !write_table(table)) st = VI_ERROR_SYSTEM_ERROR;
    mark_held(table);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    return st;
}

}  // namespace

ViStatus lock_resource(const std::string& resource, ViSession session, ViAccessMode type, ViUInt32 timeout,
                       const char* requested_key, ViChar* access_key) {
    if (type != VI_EXCLUSIVE_LOCK && type != VI_SHARED_LOCK) return VI_ERROR_INV_LOCK_TYPE;
    static unsigned long counter = 0;
    char new_key[64];
    snprintf(new_key, sizeof new_key, "qorvisa:%lu.%u.%lu", self(), unsigned(session), ++counter);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    for (;;) {
        std::string key;
        const ViStatus st = with_table([&](LockTable& t, bool& store) {
            const ViStatus s = t.acquire(resource, {self(), session, type, 0, {}}, requested_key, new_key, key);
            store = s >= VI_SUCCESS;
            return s;
        });
        if (st >= VI_SUCCESS) {
            if (access_key) snprintf(access_key, VI_FIND_BUFLEN, "%s", type == VI_SHARED_LOCK ? key.c_str() : "");
            return st;
        }
        if (st != VI_ERROR_RSRC_LOCKED) return st;
        if (timeout == VI_TMO_IMMEDIATE) return VI_ERROR_RSRC_LOCKED;
        if (timeout != VI_TMO_INFINITE && std::chrono::steady_clock::now() >= deadline) return VI_ERROR_TMO;
        std::this_thread::sleep_for(kPollInterval);
    }
}

ViStatus unlock_resource(const std::string& resource, ViSession session) {
    return with_table([&](LockTable& t, bool& store) {
        const ViStatus s = t.release(resource, self(), session);
        store = s >= VI_SUCCESS;
        return s;
    });
}

void release_session_locks(ViSession session) {
    with_table([&](LockTable& t, bool& store) {
        store = t.release_session(self(), session);
        return VI_SUCCESS;
    });
}

bool may_use(const std::string& resource, ViSession session) {
    if (!any_lock_held()) return true;
    LockTable t = read_table();
    t.prune(alive);
    return t.allowed(resource, self(), session);
}

ViAccessMode lock_state(const std::string& resource) {
    if (!any_lock_held()) return VI_NO_LOCK;
    LockTable t = read_table();
    t.prune(alive);
    return t.state(resource);
}

}  // namespace qor::visa
