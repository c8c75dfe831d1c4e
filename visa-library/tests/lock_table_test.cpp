// The lock table's rules, without the platform.
#include <gtest/gtest.h>

#include "lock_table.h"

namespace qor::visa {
namespace {

const std::string kR = "PXI0::10-0.0::INSTR";

// Each test builds its own Locks, so no holder carries over from one test to the next.
struct Locks {
    LockTable t;
    std::string key;
    // The session number goes into the key offered for a new shared lock, so a granted key tells
    // whose offer it was: session 1 offers "new-1". A requested key, when given, is passed beside
    // that offer.
    ViStatus take(unsigned long pid, ViSession s, ViAccessMode type, const char* requested = nullptr) {
        return t.acquire(kR, {pid, s, type, 0, {}}, requested, "new-" + std::to_string(s), key);
    }
};

TEST(LockTable, ExclusiveKeepsEveryOtherSessionOut) {
    Locks l;
    EXPECT_EQ(l.take(1, 1, VI_EXCLUSIVE_LOCK), VI_SUCCESS);
    EXPECT_EQ(l.t.state(kR), ViAccessMode(VI_EXCLUSIVE_LOCK));
    EXPECT_EQ(l.take(1, 2, VI_EXCLUSIVE_LOCK), VI_ERROR_RSRC_LOCKED);  // same process, other session
    EXPECT_EQ(l.take(2, 1, VI_SHARED_LOCK), VI_ERROR_RSRC_LOCKED);     // same number, other process
    EXPECT_TRUE(l.t.allowed(kR, 1, 1));
    EXPECT_FALSE(l.t.allowed(kR, 1, 2));
    EXPECT_TRUE(l.t.allowed("PXI0::8-0.0::INSTR", 1, 2));
    // Taking the lock again nests it. Two grants need two releases, so the first release still
    // reports a nested lock, the second frees the resource and a third finds nothing to release.
    EXPECT_EQ(l.take(1, 1, VI_EXCLUSIVE_LOCK), VI_SUCCESS_NESTED_EXCLUSIVE);
    EXPECT_EQ(l.t.release(kR, 1, 1), VI_SUCCESS_NESTED_EXCLUSIVE);
    EXPECT_EQ(l.t.release(kR, 1, 1), VI_SUCCESS);
    EXPECT_EQ(l.t.release(kR, 1, 1), VI_ERROR_SESN_NLOCKED);
    EXPECT_EQ(l.t.state(kR), ViAccessMode(VI_NO_LOCK));
    EXPECT_EQ(l.take(1, 2, VI_EXCLUSIVE_LOCK), VI_SUCCESS);
}

TEST(LockTable, SharedLocksAdmitTheirKeyOnly) {
    Locks l;
    EXPECT_EQ(l.take(1, 1, VI_SHARED_LOCK), VI_SUCCESS);
    EXPECT_EQ(l.key, "new-1");
    // Session 5 offers "new-5" but names "new-1", and the key of the existing group is what it
    // gets back.
    EXPECT_EQ(l.take(2, 5, VI_SHARED_LOCK, "new-1"), VI_SUCCESS);
    EXPECT_EQ(l.key, "new-1");
    EXPECT_EQ(l.take(3, 6, VI_SHARED_LOCK, "other"), VI_ERROR_RSRC_LOCKED);
    EXPECT_EQ(l.take(3, 6, VI_SHARED_LOCK), VI_ERROR_RSRC_LOCKED);  // a new key is another group
    EXPECT_EQ(l.take(3, 6, VI_EXCLUSIVE_LOCK), VI_ERROR_RSRC_LOCKED);
    EXPECT_FALSE(l.t.allowed(kR, 3, 6));
    EXPECT_TRUE(l.t.allowed(kR, 2, 5));
    // A holder of the shared lock may take the exclusive one only when it shares with nobody.
    EXPECT_EQ(l.take(1, 1, VI_EXCLUSIVE_LOCK), VI_ERROR_RSRC_LOCKED);
    l.t.release_session(2, 5);
    EXPECT_EQ(l.take(1, 1, VI_EXCLUSIVE_LOCK), VI_SUCCESS);
    EXPECT_EQ(l.t.release(kR, 1, 1), VI_SUCCESS_NESTED_SHARED);  // the exclusive one went first
    EXPECT_EQ(l.t.state(kR), ViAccessMode(VI_SHARED_LOCK));
    // A malformed key is reported as such even though the resource is held under another key. Tabs
    // separate fields in the table's text, so one inside a key would break the record.
    EXPECT_EQ(l.take(1, 7, VI_SHARED_LOCK, "bad\tkey"), VI_ERROR_INV_ACCESS_KEY);
    EXPECT_EQ(l.take(1, 7, VI_SHARED_LOCK, std::string(300, 'k').c_str()), VI_ERROR_INV_ACCESS_KEY);
}

TEST(LockTable, TextRoundTripAndHoldersOfGoneProcesses) {
    Locks l;
    ASSERT_EQ(l.take(10, 1, VI_EXCLUSIVE_LOCK), VI_SUCCESS);
    ASSERT_EQ(l.take(10, 1, VI_EXCLUSIVE_LOCK), VI_SUCCESS_NESTED_EXCLUSIVE);
    ASSERT_EQ(l.t.acquire("PXI0::1::BACKPLANE", {11, 3, VI_SHARED_LOCK, 0, {}}, "a key", "", l.key), VI_SUCCESS);
    // Lines that are no valid record are dropped on reading: the two appended ones must leave no
    // trace in back.text().
    LockTable back = LockTable::parse(l.t.text() + "garbage line\nPXI0::2::BACKPLANE\t1 2 9 1\t\n");
    EXPECT_EQ(back.text(), l.t.text());
    EXPECT_EQ(back.state("PXI0::1::BACKPLANE"), ViAccessMode(VI_SHARED_LOCK));
    EXPECT_EQ(back.release(kR, 10, 1), VI_SUCCESS_NESTED_EXCLUSIVE);  // the nesting survived
    // The predicate says which processes still run. Process 10 is reported gone, so its remaining
    // exclusive lock goes, while the shared lock of process 11 stays.
    back.prune([](unsigned long pid) { return pid != 10; });
    EXPECT_EQ(back.state(kR), ViAccessMode(VI_NO_LOCK));
    EXPECT_EQ(back.state("PXI0::1::BACKPLANE"), ViAccessMode(VI_SHARED_LOCK));
}

}  // namespace
}  // namespace qor::visa
