/*
 * Keeps lock holders per resource in memory and decides who may lock, unlock or use it; loading,
 * storing and mutual exclusion are the caller's part. A change runs as parse, prune, acquire or
 * release, then text, and the whole cycle has to be under one mutex or another process' change is
 * lost. A session has at most one entry per lock type on a resource, with nesting held in its
 * count. While an exclusive lock stands, its session is the sole holder of the resource, which is
 * why acquire looks at the other sessions before its own entries.
 */
#include "lock_table.h"

#include <algorithm>
#include <sstream>

namespace qor::visa {
namespace {

// Leaves room for the terminating null in a caller's buffer of VI_FIND_BUFLEN characters.
constexpr size_t kMaxKey = VI_FIND_BUFLEN - 1;

// A key is kept one holder a line, its fields split by tabs: no control characters.
bool keepable(const std::string& text) {
    // The cast matters where char is signed: without it, bytes from 0x80 up would be negative and
    // count as control characters.
    return text.size() <= kMaxKey &&
           std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

bool same_session(const LockHolder& h, unsigned long pid, ViSession session) {
    return h.pid == pid && h.session == session;
}

}  // namespace

LockTable LockTable::parse(const std::string& text) {
    LockTable t;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string resource, key;
        LockHolder h;
        // A line that does not yield a resource and four numbers is skipped, so one damaged line
        // costs one holder and not the table.
        if (!std::getline(fields, resource, '\t') || !(fields >> h.pid >> h.session >> h.type >> h.count)) continue;
        // An exclusive lock's line ends right after this tab; getline then finds nothing and the
        // key stays empty.
        if (fields.get() == '\t') std::getline(fields, key);
        h.key = key;
        if ((h.type != VI_EXCLUSIVE_LOCK && h.type != VI_SHARED_LOCK) || h.count == 0) continue;
        t.holders_[resource].push_back(h);
    }
    return t;
}

std::string LockTable::text() const {
    std::ostringstream out;
    for (const auto& [resource, holders] : holders_)
        for (const LockHolder& h : holders)
            out << resource << '\t' << h.pid << ' ' << h.session << ' ' << h.type << ' ' << h.count << '\t' << h.key
                << '\n';
    return out.str();
}

ViStatus LockTable::acquire(const std::string& resource, const LockHolder& who, const char* requested_key,
                            const std::string& new_key, std::string& key_out) {
    const bool shared = who.type == VI_SHARED_LOCK;
    std::string key;
    if (shared) {
        key = requested_key && *requested_key ? requested_key : new_key;
        if (!keepable(key)) return VI_ERROR_INV_ACCESS_KEY;
    }
    // This may create an empty entry, but it does not outlive the call: a refusal below needs an
    // existing holder, and otherwise one is added.
    auto& holders = holders_[resource];
    for (const LockHolder& h : holders) {
        if (same_session(h, who.pid, who.session)) continue;
        // Another session's exclusive lock excludes everything; a shared group admits its key only.
        if (h.type == VI_EXCLUSIVE_LOCK || !shared || h.key != key) return VI_ERROR_RSRC_LOCKED;
    }
    // The type must match too, so a session holding the exclusive lock that asks for a shared one
    // gets a second entry with its own count.
    for (LockHolder& h : holders) {
        if (!same_session(h, who.pid, who.session) || h.type != who.type) continue;
        if (shared && h.key != key) return VI_ERROR_INV_ACCESS_KEY;
        ++h.count;
        key_out = h.key;
        return shared ? VI_SUCCESS_NESTED_SHARED : VI_SUCCESS_NESTED_EXCLUSIVE;
    }
    // The count in who is ignored; a new entry starts at one.
    LockHolder h = who;
    h.count = 1;
    h.key = key;
    holders.push_back(h);
    key_out = key;
    return VI_SUCCESS;
}

// With one exclusive and two shared locks held, the first call removes the exclusive entry and
// returns VI_SUCCESS_NESTED_SHARED, the second returns the same with one shared lock left, and the
// third returns VI_SUCCESS.
ViStatus LockTable::release(const std::string& resource, unsigned long pid, ViSession session) {
    auto it = holders_.find(resource);
    if (it == holders_.end()) return VI_ERROR_SESN_NLOCKED;
    auto& holders = it->second;
    // The exclusive lock goes first: it is the one that keeps the others out.
    auto mine = holders.end();
    for (auto h = holders.begin(); h != holders.end(); ++h)
        if (same_session(*h, pid, session) && (mine == holders.end() || h->type == VI_EXCLUSIVE_LOCK)) mine = h;
    if (mine == holders.end()) return VI_ERROR_SESN_NLOCKED;
    if (--mine->count == 0) holders.erase(mine);
    ViStatus st = VI_SUCCESS;
    for (const LockHolder& h : holders)
        if (same_session(h, pid, session))
            st = h.type == VI_EXCLUSIVE_LOCK ? VI_SUCCESS_NESTED_EXCLUSIVE
                                             : (st == VI_SUCCESS ? VI_SUCCESS_NESTED_SHARED : st);
    // Done last because holders refers into this map entry.
    if (holders.empty()) holders_.erase(it);
    return st;
}

bool LockTable::drop_if(const std::function<bool(const LockHolder&)>& gone) {
    bool dropped = false;
    for (auto it = holders_.begin(); it != holders_.end();) {
        auto& holders = it->second;
        const auto end = std::remove_if(holders.begin(), holders.end(), gone);
        dropped = dropped || end != holders.end();
        holders.erase(end, holders.end());
        // erase returns the next entry, so the walk stays valid while emptied resources disappear.
        it = holders.empty() ? holders_.erase(it) : std::next(it);
    }
    return dropped;
}

bool LockTable::release_session(unsigned long pid, ViSession session) {
    return drop_if([&](const LockHolder& h) { return same_session(h, pid, session); });
}

void LockTable::prune(const std::function<bool(unsigned long pid)>& alive) {
    drop_if([&](const LockHolder& h) { return !alive(h.pid); });
}

// Holding either type is enough, since acquire lets no session in beside another's exclusive lock.
bool LockTable::allowed(const std::string& resource, unsigned long pid, ViSession session) const {
    auto it = holders_.find(resource);
    if (it == holders_.end()) return true;
    for (const LockHolder& h : it->second)
        if (same_session(h, pid, session)) return true;
    return it->second.empty();
}

bool LockTable::holds_any(unsigned long pid) const {
    for (const auto& [resource, holders] : holders_)
        for (const LockHolder& h : holders)
            if (h.pid == pid) return true;
    return false;
}

ViAccessMode LockTable::state(const std::string& resource) const {
    auto it = holders_.find(resource);
    if (it == holders_.end() || it->second.empty()) return VI_NO_LOCK;
    for (const LockHolder& h : it->second)
        if (h.type == VI_EXCLUSIVE_LOCK) return VI_EXCLUSIVE_LOCK;
    return VI_SHARED_LOCK;
}

}  // namespace qor::visa
